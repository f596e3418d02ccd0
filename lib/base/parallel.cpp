/*
 * Spreads indexes over threads that draw them from one shared counter, with the calling thread
 * working too, so 4 workers start 3 threads. firstFailure builds on this and guards its result
 * with a mutex.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  workers = std::min(n, std::max<size_t>(workers, 1));
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

Error firstFailure(size_t n, size_t workers, const std::function<Error(size_t)>& fn) {
  std::mutex mu;
  size_t firstIndex = n;
  Error first;
  parallelFor(n, workers, [&](size_t i) {
    Error err = fn(i);
    if (!err) return;
    std::lock_guard lock(mu);
    // Steps finish in any order: if 5 fails first, 2 replaces it and 7 does not.
    if (i < firstIndex) {
      firstIndex = i;
      first = err;
    }
  });
  return first;
}

}  // namespace base
