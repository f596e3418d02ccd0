/*
 * Hands out indexes from one shared atomic counter, so faster threads take more of them, and the
 * calling thread works as one of the workers.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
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
  // The threads use next and fn by reference, so they must end before this returns.
  for (auto& t : threads) t.join();
}

}  // namespace base
