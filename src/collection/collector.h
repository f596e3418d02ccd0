// Garbage collection of custom repositories: content, commits, file lists,
// git objects, directory records and Xet data that no branch, tag, pull
// request head or pending write reaches are removed, and nothing else.
//
// One run, repository by repository (so what is held in memory is one
// repository's reachable keys, and its unreachable commit and directory
// records while they are ordered for removal, never the bucket's):
//
//   1. The cut-off: the store's clock (the date of an object written for
//      it) minus the grace period. Only keys older than the cut-off are
//      ever removed, whatever the walk says.
//   2. Mark: the roots are every ref (refs/heads, refs/tags, refs/pr), every
//      commit record younger than the cut-off (a commit being written,
//      whose head has not moved yet) and what every keep record younger
//      than the cut-off names (commits::Keeper). From the commits, their
//      parents, and what each names: the file list of today's layout
//      (trees/ID.json), or the git layout's directory records
//      (dirs/XID.json, each directory once however many commits share
//      it), git objects (the commit's and each directory's tree) and git
//      blobs; every file's content (objects/SHA256) and Xet records
//      (xet/sha256/SHA256, xet/claims/SHA256/..., xet/files/XETHASH) and the
//      xorbs those files are made of. Xet files younger than the cut-off
//      (a shard registered for a commit still to come) keep their xorbs,
//      a claim younger than it keeps its file. Shards as uploaded
//      (xet/shards/) only make registering one again a no-op: they go
//      once older than the cut-off.
//   3. Sweep: every key of a kind this walks that is not marked and older
//      than the cut-off, in batches, commits first, then directory records,
//      file lists and git trees, then blobs, content and Xet records, so a
//      commit still stored always has what it names. Commits go children
//      before parents and directory records before their subdirectories
//      (each garbage record is read for what it names), so a commit still
//      stored has its whole history and a directory everything below it. Each batch: write the
//      repository's collection mark (create-only; another live mark means
//      another server collects it now, and this run leaves the repository
//      alone), list the keep records again and mark what new ones name,
//      look at each key's date again, remove what is still old and
//      unmarked (every version of it), drop the mark. A batch whose
//      removals would begin late in the mark's life (half of
//      commits::kCollectingStale) stops the repository's sweep instead.
//   4. Xorbs: each xorb the repository refers to and no marked file needs
//      is released through cas::Store::releaseUnused (the xorb deletion
//      protocol, xet/deleting/H); a xorb no repository refers to goes with
//      its last reference. After the repositories, xorbs no repository
//      refers to at all (left by failed uploads) and older than the cut-off
//      are removed the same way.
//   5. Incoming multipart uploads and unchecked upload objects older than
//      the upload links' validity are removed (commits::Contents).
//   6. Usage: content whose object and Xet record are both gone is taken
//      off the repository's usage record (commits::Accounting::uncount).
//
// Races, and why none loses a named byte (the store is strongly
// consistent: a read after a write's answer sees it):
//   - A commit on another server: its new commit record and file list
//     are younger than the cut-off until long after its head moved (the
//     grace period is far longer than a commit's retries). The content it
//     names that existed before is named in a keep record first, then the
//     commit waits out any collection mark and checks the content is held
//     (commits::Keeper has the argument); content uploaded for it is young.
//   - A branch or tag made at an old commit: the same keep record (the
//     commit), and the commit is checked after the wait; commits are
//     removed before what they name and after their children, so a commit
//     still there is whole, history included.
//   - Keep records stay after their write landed: a collection that listed
//     the refs before the write's ref moved learns of the write only from
//     its record (taking records back early lost a history in a test of
//     writers racing collections).
//   - The LFS batch answering "stored": a keep record for what it answers,
//     so the commit that follows finds it within the grace period.
//   - A Xet upload naming a xorb the repository referred to long ago: the
//     upload writes its reference again (a new date) before it looks at
//     the xorb's deletion mark; a release under the mark sees the date, or
//     the writer sees the mark, waits, and writes its reference again.
//   - Two collections: the repository mark lets one sweep a repository at
//     a time; both apply the same rules, so a key removed twice is no harm.
//   - A server whose clock is off: the cut-off and the dates it is compared
//     with are the store's; a writer's own clock plays no part.
//   - A collection that dies: its mark counts as none after
//     commits::kCollectingStale; what it did not remove waits for the next.
//
// Keys this does not know (and everything outside repos/type/id/ and the
// xorbs) are never removed. Repositories without a record (left over from a
// deletion that failed) are left to their deletion. On a versioned bucket a
// removal removes every version of the key, so the bytes are given back;
// versions that were already non-current (a key an earlier delete left
// behind as a delete marker) are not looked for.
//
// Thread-safe: one run at a time per Collector (a second answers
// errCollectionRunning); runs on several servers coordinate through the
// bucket as above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cas/store.h"
#include "commits/accounting.h"
#include "commits/contents.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace collection {

// "a collection is running" (kFailedPrecondition): this server runs one.
const base::Error& errCollectionRunning();

struct Options {
  // Only what is older than this is removed: longer than any upload link
  // lasts (hub::kUploadLinkValidity, a day), than the caches hold anything
  // and than any write takes. Shorter values are honoured (tests).
  std::chrono::seconds grace{std::chrono::hours(48)};
  // Incoming uploads older than this are removed.
  std::chrono::seconds uploadAge{std::chrono::hours(25)};
  // Keys removed per batch (one mark each), and store calls at once.
  size_t batch = 200;
  size_t concurrency = 16;
  // Called in each batch after its dates were looked at again and before
  // its removals, with the batch's keys (tests pause here to race a
  // commit against the sweep).
  std::function<void(const layout::RepoRef&, const std::vector<std::string>& keys)> beforeRemovals;
};

struct Tally {
  int64_t objects = 0;
  int64_t bytes = 0;
};

// What a run found, kept and removed (a dry run: would remove).
struct Summary {
  bool dryRun = false;
  std::string started, finished;  // RFC 3339
  int64_t graceSeconds = 0;
  int64_t repositories = 0;
  // Repositories left alone this run: another server collected them, or a
  // store error stopped their walk (in errors).
  int64_t skipped = 0;
  Tally found;    // keys of the kinds collected
  Tally kept;     // reachable, young, or kept since
  Tally removed;  // unreachable and old, removed
  int64_t xorbsReleased = 0;  // repository references to xorbs removed
  Tally xorbsRemoved;         // xorbs no repository uses any more
  int64_t uploadsRemoved = 0;
  std::vector<std::string> errors;  // the first few
};

// What a repository's roots reach, as the names below its prefix' kinds.
struct Reach {
  std::unordered_set<std::string> commits;     // commit ids
  std::unordered_set<std::string> dirs;        // XIDs
  std::unordered_set<std::string> gitObjects;  // oids of commits and trees
  std::unordered_set<std::string> blobs;       // git blob oids
  std::unordered_set<std::string> contents;    // sha256
  std::unordered_set<std::string> xetFiles;    // xet file hashes
  std::unordered_set<std::string> xorbs;       // xorb hashes
};

// Walks what commits reach, in both layouts. Each commit, directory and
// Xet file is read once however often it is named; a commit or record
// that is not stored is skipped (nothing below it can be marked, and it
// has nothing to keep).
class Walker {
 public:
  Walker(store::Bucket& bucket, const layout::Keys& keys, layout::RepoRef repo, const base::Context& ctx);

  // Marks the commit and everything it reaches (parents included).
  base::Error commit(const std::string& id);
  // Marks a directory record of the git layout and everything below it.
  base::Error dir(const std::string& xid) { return walkDir(xid); }
  // Marks content, and a Xet file (whose xorbs finish marks).
  void content(const std::string& sha256) { reach_.contents.insert(sha256); }
  base::Error xetFile(const std::string& hash);
  // Reads the Xet files marked since the last call (several at a time) and
  // marks their xorbs.
  base::Error finish();

  const Reach& reach() const { return reach_; }

 private:
  base::Error walkDir(const std::string& xid);
  base::Error walkFileList(const std::string& commit);

  store::Bucket& bucket_;
  const layout::Keys& keys_;
  layout::RepoRef repo_;
  const base::Context& ctx_;
  Reach reach_;
  std::unordered_set<std::string> xetRead_;
  std::vector<std::string> xetPending_;
};

struct Deps {
  std::shared_ptr<store::Bucket> bucket;
  layout::Keys keys;
  std::shared_ptr<cas::Store> xet;               // none: Xet data is left alone
  std::shared_ptr<commits::Accounting> accounting;  // none: usage is not changed
  std::shared_ptr<commits::Contents> contents;      // none: incoming uploads stay
  // Called after commits or content of a repository were removed (the
  // server forgets what it cached of them; commits never change, so caches
  // keep them otherwise).
  std::function<void(const layout::RepoRef&)> removedFrom{};
};

class Collector {
 public:
  Collector(Deps deps, Options opts);

  // One run over every custom repository; a dry run reads only.
  base::Result<Summary> run(const base::Context& ctx, bool dryRun);

  const Options& options() const { return opts_; }

  // Usage as the bucket has it, for repair: the distinct contents the
  // repository's stored commits name and it holds (their objects' sizes,
  // else their Xet records'), written over its usage record, with the
  // counted markers made to match. Every repository when `only` is empty.
  // A commit landing during a recount may be counted twice or not at all
  // until the next one.
  struct Recount {
    layout::RepoRef repo;
    commits::Usage before, after;
  };
  base::Result<std::vector<Recount>> recount(const base::Context& ctx, std::optional<layout::RepoRef> only);

 private:
  base::Error collectRepo(const base::Context& ctx, const layout::RepoRef& repo, base::TimePoint cutoff, bool dryRun,
                          Summary& sum);
  base::Error collectOrphanXorbs(const base::Context& ctx, base::TimePoint cutoff, bool dryRun, Summary& sum);
  base::Result<base::TimePoint> storeNow(const base::Context& ctx);

  Deps d_;
  Options opts_;
  std::mutex running_;
};

// The summary as the administrator route answers it.
std::string summaryJSON(const Summary& s);

}  // namespace collection
