// What storage a repository holds, and its purged content.
//
// Usage: the bytes of the distinct contents a repository's commits named,
// kept in one small record per repository (layout::Keys::usageRecord)
// that commits and purges change, so that nobody lists the bucket to
// answer. A content is counted once: the first commit that names it
// creates its create-only marker (layout::Keys::counted), and only the
// writer whose creation succeeded adds its size, by compare-and-swap on the
// record; a purge removes the marker and takes the size off again. The
// marker holds its maker's nonce and each record write names its change,
// so a write whose answer was lost is recognised as landed (neither lost
// nor counted twice). Two purges of one content at the same moment may
// both take it off (the record never goes below zero). Both
// live below the repository's prefix, so a deletion removes them and a
// move carries them along.
//
// Purges: content removed for good leaves a marker (layout::Keys::purged)
// so that revisions naming it answer that it was purged instead of a
// broken link. The markers of a repository are read once per freshFor.
//
// Quotas: an owner's limit (layout::Keys::quota), else the default.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commits/model.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

struct Usage {
  int64_t bytes = 0;
  int64_t objects = 0;
};

// The bytes of every repository of an owner, summed from their records.
struct OwnerUsage {
  std::string owner;
  int64_t bytes = 0;
  int64_t objects = 0;
  int64_t quota = 0;  // 0: none
  std::vector<std::pair<layout::RepoRef, Usage>> repos;
};

// "storage quota exceeded" (kTooLarge, answered 413 with the Hub's shape).
const base::Error& errQuotaExceeded();

class Accounting {
 public:
  Accounting(std::shared_ptr<store::Bucket> bucket, layout::Keys keys,
             std::chrono::milliseconds freshFor = std::chrono::seconds(1), int64_t defaultQuota = 0);

  // The repository's record; zero when it has none.
  base::Result<Usage> usage(const layout::RepoRef& repo);
  // Counts contents a commit named for the first time (sha256 -> size).
  base::Error count(const layout::RepoRef& repo, const std::map<std::string, int64_t>& contents);
  // The contents of `next` that `parent` does not hold (what count takes).
  static std::map<std::string, int64_t> added(const Manifest& parent, const Manifest& next);
  // Every content a tree's files name (what a copy of them adds).
  static base::Result<std::map<std::string, int64_t>> contentsOf(const FileTree& files);
  // Takes purged content off the record (nothing when it was not counted).
  base::Error uncount(const layout::RepoRef& repo, std::string_view sha256);
  // Writes the record over (a recount, for repair).
  base::Error setUsage(const layout::RepoRef& repo, Usage usage);

  // Purged content: the markers (sha256 -> when), read once per freshFor.
  base::Result<std::map<std::string, base::TimePoint>> purged(const layout::RepoRef& repo);
  base::Result<bool> isPurged(const layout::RepoRef& repo, std::string_view sha256);
  base::Error markPurged(const layout::RepoRef& repo, std::string_view sha256);

  // An owner's limit in bytes: its own record, else the default; 0 for none.
  base::Result<int64_t> quota(std::string_view owner);
  base::Error setQuota(std::string_view owner, int64_t bytes);
  int64_t defaultQuota() const { return defaultQuota_; }
  // The owner's repositories (of this layout) and their records, found by
  // one listing of one level per type.
  base::Result<OwnerUsage> ownerUsage(std::string_view owner);
  // errQuotaExceeded (its message saying what is used and allowed) when
  // `extra` more bytes would take the owner over its limit.
  base::Error admit(std::string_view owner, int64_t extra);
  // Of `contents`, the bytes not yet counted for the repository.
  base::Result<int64_t> uncounted(const layout::RepoRef& repo, const std::map<std::string, int64_t>& contents);

 private:
  base::Error addToRecord(const layout::RepoRef& repo, int64_t bytes, int64_t objects);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  std::chrono::milliseconds freshFor_;
  int64_t defaultQuota_;
  struct PurgedList {
    std::chrono::steady_clock::time_point read;
    std::map<std::string, base::TimePoint> shas;
  };
  std::mutex mu_;
  std::map<std::string, PurgedList> purged_;
};

}  // namespace commits
