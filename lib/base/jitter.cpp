#include "base/jitter.h"

#include <cstdint>
#include <random>

namespace base {

namespace {

// splitmix64: one word of state, every value of it visited.
uint64_t next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::chrono::milliseconds jitterMillis(int bound) {
  if (bound < 1) return std::chrono::milliseconds(1);
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  // Lemire's multiply-shift: within 1 and bound, bias below 2^-32 for
  // bounds this small.
  const uint64_t r = next(state) >> 32;
  return std::chrono::milliseconds(1 + static_cast<int64_t>((r * static_cast<uint64_t>(bound)) >> 32));
}

}  // namespace base
