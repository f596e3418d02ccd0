// Bounded fan-out: runs fn(i) for every i in [0, n) on at most `workers`
// threads and returns when all are done. Results go wherever fn puts them
// (by index, so order is the caller's to keep). fn must not throw.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace base {

void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn);

// parallelFor of a step that can fail: every step runs (none is skipped
// after a failure), and the answer is the failure of the lowest i, the one
// a sequential walk would give; none when every step succeeded.
Error firstFailure(size_t n, size_t workers, const std::function<Error(size_t)>& fn);

}  // namespace base
