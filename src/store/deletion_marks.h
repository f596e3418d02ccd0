// Deletion marks: the key prefixes that repository deletions running in
// this process are removing, so that background copies into the bucket
// hold off instead of putting a file back behind the deletion.
//
// Thread-safe; one value is shared by the deletions and the copies.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class DeletionMarks {
 public:
  // Marks each non-empty prefix until it is released.
  void mark(const std::vector<std::string>& prefixes);
  // Lets the marks go once `linger` has passed (copies that started just
  // before the deletion finish in that time).
  void release(const std::vector<std::string>& prefixes, std::chrono::milliseconds linger);
  // True when a live mark covers the key: the key begins with a marked
  // prefix ending in "/", or equals a marked prefix without one.
  bool covers(std::string_view key) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Mark {
    int holders = 0;  // 1 while marked, 0 once released
    Clock::time_point until = Clock::time_point::max();
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Mark, std::less<>> marks_;
};

}  // namespace store
