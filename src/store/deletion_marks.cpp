/*
 * Keeps a map from key prefix to mark, changed under an exclusive lock and read by covers() under
 * a shared one. A released mark still counts until its linger time passes; after that covers()
 * ignores it, and the next mark() call sweeps it out.
 */
#include "store/deletion_marks.h"

#include <mutex>

namespace store {

void DeletionMarks::mark(const std::vector<std::string>& prefixes) {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  std::erase_if(marks_, [&](const auto& m) { return m.second.holders == 0 && m.second.until <= now; });
  for (const auto& p : prefixes) {
    if (p.empty()) continue;
    Mark& m = marks_[p];
    m.holders = 1;
    m.until = Clock::time_point::max();
  }
}

void DeletionMarks::release(const std::vector<std::string>& prefixes, std::chrono::milliseconds linger) {
  std::unique_lock lock(mu_);
  const auto until = Clock::now() + linger;
  for (const auto& p : prefixes) {
    auto it = marks_.find(p);
    if (it == marks_.end() || it->second.holders == 0) continue;
    it->second.holders = 0;
    it->second.until = until;
  }
}

bool DeletionMarks::covers(std::string_view key) const {
  std::shared_lock lock(mu_);
  const auto now = Clock::now();
  for (const auto& [prefix, m] : marks_) {
    if (m.holders == 0 && m.until <= now) continue;
    // mark() skips empty prefixes, so back() has a character to read.
    const bool hit = prefix.back() == '/' ? key.starts_with(prefix) : key == prefix;
    if (hit) return true;
  }
  return false;
}

}  // namespace store
