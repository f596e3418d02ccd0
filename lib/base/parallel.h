// Bounded fan-out: runs fn(i) for every i in [0, n) on at most `workers`
// threads and returns when all are done. Results go wherever fn puts them
// (by index, so order is the caller's to keep). fn must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace base
