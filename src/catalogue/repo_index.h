// The listing index: what the model and dataset lists show of the custom
// repositories, kept in a few shard objects per type instead of being read
// from every repository record on every request (10,000 records cost a list
// 10,000 store reads, 2.6 s on the local store).
//
// Shard NN of a type (layout::Keys::indexShard) holds, for the ids that
// hash to it, the record as RepoRecords::list() gives it: a repository's
// record (its own or one of an earlier version naming the type), or the
// record of an earlier version naming no type (then only its visibility
// counts), plus a tombstone for each id whose record went (a hash of the
// id, so no deleted name stays in the bucket; kept for kTombstoneAge, so a
// rebuild that read the records before the removal cannot bring the id
// back). Every record write brings the shard in line
// with the records as the store holds them after the write, by
// compare-and-swap, and checks the records again after its shard write: of
// writers that race, the last to write the shard read the last records, so
// the shards end as the records are.
//
// A type without its completion object (a bucket of an earlier version, or
// one whose shards were damaged) is rebuilt from the records by the first
// server that lists it, on a thread of its own (the listings meanwhile are
// made from the records, so a listing never writes: a store that hangs
// writes leaves the lists alone): entries are only added for ids a shard
// knows nothing of, so a rebuild racing with writers, or with another
// rebuild, never takes back what a writer wrote.
//
// A listing reads the shards (kShards reads, whatever the number of
// repositories) and keeps them per process for `freshFor` when they take no
// more than `maxCachedBytes`; a change this process makes is seen here at
// once, one made on another server within freshFor.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "catalogue/records.h"
#include "catalogue/resource_infos.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace catalogue {

struct RepoIndexOptions {
  std::chrono::milliseconds freshFor{1000};
  size_t maxCachedBytes = size_t{64} << 20;
  // Whether a listing that finds the index incomplete rebuilds it on a
  // thread of its own (and is itself made from the records, reading only),
  // or before it answers.
  bool rebuildInBackground = true;
};

class RepoIndex : public std::enable_shared_from_this<RepoIndex> {
 public:
  // 10,000 repositories make shards of about 50 KiB; a record write
  // rewrites one of them.
  static constexpr unsigned kShards = 64;
  // The format of the shards; a completion object of another (earlier)
  // format makes the type rebuilt.
  static constexpr int kFormat = 1;
  static constexpr auto kTombstoneAge = std::chrono::hours(1);

  RepoIndex(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, RepoIndexOptions opts = {});

  // The shard of an id.
  static unsigned shardOf(std::string_view id);

  using Records = std::vector<RepoRecord>;
  // The records of a type that the lists use, as RepoRecords::list() gives
  // them (type set: a repository of the type; type "": a record of an
  // earlier version naming no type), in id order. Rebuilt from the records
  // first when the type's index is not complete. A failing store fails it.
  base::Result<std::shared_ptr<const Records>> records(const std::string& type);
  // The same as the lists show them (made once per load of the shards).
  base::Result<std::shared_ptr<const CustomListing>> listing(const std::string& type);

  // Brings the index entries of a repository in line with its stored
  // records (and those of the id's other type when a record of an earlier
  // version names no type). Called after each record write.
  base::Error refresh(const layout::RepoRef& repo);

  // Rebuilds the type's shards from the records (added where a shard knows
  // nothing of an id) and marks the type complete.
  base::Error rebuild(const std::string& type);

 private:
  struct Shard;
  base::Error refreshOne(const layout::RepoRef& repo, bool& untypedLegacy);
  // What the index should hold for the repository (nullopt: nothing).
  base::Result<std::optional<RepoRecord>> summarize(const layout::RepoRef& repo, bool& untypedLegacy);
  // Changes one shard by compare-and-swap; `edit` answers whether it
  // changed anything.
  base::Error editShard(const std::string& type, unsigned shard, const std::function<bool(Shard&)>& edit);
  void forget(const std::string& type);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  RepoIndexOptions opts_;

  struct Loaded {
    Records records;
    CustomListing listing;
  };
  base::Result<std::shared_ptr<const Loaded>> load(const std::string& type);

  struct Cached {
    std::shared_ptr<const Loaded> records;
    std::chrono::steady_clock::time_point until;
    // Bumped by every change this process makes, so that a load that
    // began before it is not kept.
    uint64_t generation = 0;
  };
  std::mutex mu_;
  std::map<std::string, Cached> cache_;
  // One load of a type at a time in this process.
  std::mutex loadMu_;
  // The types a background rebuild runs for.
  std::map<std::string, bool> rebuilding_;
};

}  // namespace catalogue
