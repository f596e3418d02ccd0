/*
 * Keeps a process-wide set of key prefixes claimed by running deletions and tests keys against it.
 * Marking and the delayed cleanup expand their input the same way, so cleanup erases exactly the
 * strings that marking inserted. A shared mutex lets tests run side by side, while changes to the
 * set are exclusive.
 */
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "object/object.h"

namespace object {

namespace {

// The process-wide set of deletion marks.
struct DeletingPrefixes {
  std::shared_mutex mu;
  std::set<std::string> members;
};

DeletingPrefixes& deletingPrefixes() {
  static DeletingPrefixes set;
  return set;
}

// Each non-empty prefix, and its form without one trailing "/".
std::vector<std::string> expand(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) {
    if (p.empty()) continue;
    out.push_back(p);
    // "a/b/" yields both "a/b/" and "a/b". A lone "/" yields an empty string as its second form,
    // which marking and testing both skip, since an empty prefix would match every key.
    if (p.back() == '/') out.push_back(p.substr(0, p.size() - 1));
  }
  return out;
}

}  // namespace

void MarkPrefixesDeleting(const std::vector<std::string>& prefixes) {
  auto members = expand(prefixes);
  auto& set = deletingPrefixes();
  std::unique_lock lk(set.mu);
  for (auto& m : members)
    if (!m.empty()) set.members.insert(std::move(m));
}

void SchedulePrefixesCleanup(const std::vector<std::string>& prefixes) {
  SchedulePrefixesCleanupAfter(prefixes, std::chrono::seconds(30));
}

void SchedulePrefixesCleanupAfter(const std::vector<std::string>& prefixes, std::chrono::milliseconds delay) {
  // The list is expanded into the closure before the thread starts, because the detached thread
  // may outlive the caller's vector.
  std::thread([members = expand(prefixes), delay] {
    std::this_thread::sleep_for(delay);
    auto& set = deletingPrefixes();
    std::unique_lock lk(set.mu);
    for (const auto& m : members) set.members.erase(m);
  }).detach();
}

bool isPrefixDeleting(const std::string& key) {
  auto& set = deletingPrefixes();
  std::shared_lock lk(set.mu);
  for (const auto& m : set.members)
    if (!m.empty() && base::startsWith(key, m)) return true;
  return false;
}

}  // namespace object
