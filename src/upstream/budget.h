// The size budget of mirrored content (TESSARY_MIRROR_MAX_BYTES): beyond
// it, the least recently downloaded revisions that are not pinned lose
// their copied files, which are copied again on their next download.
//
// The budget knows only what the mirror copied: each copy records its
// revision (layout::Keys::mirrorUsed, body the Unix second of the last
// download), so a custom repository's content is never a candidate; a
// revision whose id has a repository record or upload records (custom, of
// this or an earlier version) is skipped as well. A revision is pinned when
// its pin exists (Keys::mirrorPin, written by prefetch jobs) and is never
// evicted. Downloads refresh their revision's time at most every
// BudgetOptions::touchEvery, so a download costs no store write.
//
// Eviction is by revision: its files go together, least recently
// downloaded revision first, until the held bytes are within the budget.
// A pass runs after a copy pushed the held bytes beyond the budget, and
// every scanEvery (which also counts copies of other servers on the
// bucket); without a budget no pass runs and the bucket is counted only
// when usage() is asked. Held, pinned and evicted bytes show in /metrics.
//
// Thread-safe: one Budget is shared by the mirror, the downloads and the
// admin routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace upstream {

struct BudgetOptions {
  // Bytes mirrored copies may take; 0: no budget (nothing is evicted, the
  // usage is still counted).
  int64_t maxBytes = 0;
  // How often a pass runs without a copy asking for one.
  std::chrono::seconds scanEvery{300};
  // Least time between two writes of a revision's download time.
  std::chrono::seconds touchEvery{600};
};

// "500G", "1.5T", "1048576": bytes, with an optional K, M, G or T (powers
// of 1024, an optional "iB" or "B" after it).
base::Result<int64_t> parseByteSize(std::string_view text);

struct RevisionUsage {
  layout::RepoRef repo;
  std::string commit;
  int64_t bytes = 0;
  bool pinned = false;
  int64_t lastDownload = 0;  // Unix seconds
};

struct MirrorUsage {
  int64_t maxBytes = 0;
  int64_t heldBytes = 0;
  int64_t pinnedBytes = 0;
  int64_t evictedBytes = 0;  // since this process started
  int64_t evictedRevisions = 0;
  std::vector<RevisionUsage> revisions;  // least recently downloaded first
};

class Budget {
 public:
  Budget(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, BudgetOptions opts);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Called with the key prefix of an evicted revision (to drop cached
  // answers about its files). Set before start().
  void onEvicted(std::function<void(const std::string& prefix)> hook) { evicted_ = std::move(hook); }
  // Starts the background passes.
  void start();

  // A copy of `bytes` stored under the revision.
  void noteCopied(const layout::RepoRef& repo, const std::string& commit, int64_t bytes);
  // A download served from the revision's copies.
  void noteDownloaded(const layout::RepoRef& repo, const std::string& commit);

  // What the bucket holds now (a scan; the gauges follow it).
  base::Result<MirrorUsage> usage();
  // One pass now: the scan, then evictions while beyond the budget.
  base::Result<MirrorUsage> enforce();

 private:
  void run();
  base::Error touch(const layout::RepoRef& repo, const std::string& commit, int64_t when);
  // Whether the id holds custom content (a record, or upload records).
  base::Result<bool> custom(const layout::RepoRef& repo);
  base::Error evict(const RevisionUsage& rev);
  void publish(const MirrorUsage& u);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  BudgetOptions opts_;
  std::function<void(const std::string&)> evicted_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::chrono::steady_clock::time_point> touched_;  // used key -> last write
  int64_t heldEstimate_ = 0;  // the last scan plus copies since
  int64_t sinceScan_ = 0;     // bytes copied since the last scan began
  int64_t evictedBytes_ = 0;
  int64_t evictedRevisions_ = 0;
  bool passWanted_ = false;
  bool stopping_ = false;
  std::mutex passMu_;  // one pass at a time
  std::thread runner_;
};

}  // namespace upstream
