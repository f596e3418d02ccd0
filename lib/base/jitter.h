// Random waits for retries ("full jitter"), so that writers that collided
// do not collide again in step. Not for anything secret.
#pragma once

#include <chrono>

namespace base {

// A wait from 1 to `bound` milliseconds (1 when bound < 1), uniformly.
// Thread-safe; the state is eight bytes per thread: a std::mt19937 per
// thread took 5,000 bytes of every thread's TLS, which the system zeroes
// (touches) for each new thread, connection threads included.
std::chrono::milliseconds jitterMillis(int bound);

}  // namespace base
