// The writer's half of the collection protocol: before a write names
// content or a commit that already exists (a commit naming uploaded
// content, the LFS batch answering "stored", a branch or tag made at a
// commit), the writer says so in a keep record (layout::Keys::keptRecord),
// so that a collection running at the same moment on any server keeps them.
//
// The protocol, with the collector's half (collection/collector.h):
//
//   writer:    write the keep record; wait while the repository's
//              collection mark is alive; then check that what it names is
//              still stored (and fail cleanly when it is not).
//   collector: for each batch of removals: write the mark (create-only);
//              list the keep records again (what they name is kept, with
//              all it reaches); check each key's date again; remove; drop
//              the mark.
//
// Why nothing named is lost: a writer that did not see the mark checked
// the mark before the collector wrote it (the store is strongly
// consistent), so its keep record was written before the collector listed
// the records again, and the batch keeps what it names. A writer that saw
// the mark waits until the batch is over, and its check after the wait
// finds anything the batch removed missing: its write then fails as if the
// content had never been uploaded, before anything names it. A batch that
// finished before the writer looked at the mark removed what it removed
// before the writer's check, which then finds it missing too. Commits are
// removed before the trees and files they name (collection/collector.h),
// so a commit that is still there when checked after the wait still has
// everything it names.
//
// A commit of the git layout reuses directory records, git trees and blobs
// that exist (they are content addressed and written only when absent):
// its writer names the directory records it reuses without writing them
// (KeepRecord::dirs; a collection keeps everything below each), as a
// commit of today's layout names the contents it did not upload.
//
// A keep record counts for the collection's grace period from its date, so
// a writer must finish within it (commits retry for seconds; the default
// grace period is two days). Records stay after their write landed (taking
// them back as soon as the ref moved would let a collection that listed the
// refs before miss the write): collections remove them once old, one small
// object per commit, branch or tag made and per LFS batch answering
// "stored". Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

// What a keep record names.
struct KeepRecord {
  std::vector<std::string> contents;  // sha256
  std::vector<std::string> commits;   // commit ids
  // Directory records (XIDs) of the git layout a new commit reuses
  // without writing them (they are written only when absent): a
  // collection keeps each with everything below it.
  std::vector<std::string> dirs;
};

std::string encodeKeep(const KeepRecord& k);
base::Result<KeepRecord> decodeKeep(std::string_view text);

// A keep record written: its key and version (on a versioned bucket), for
// release; an empty key when none was written.
struct Kept {
  std::string key;
  std::string versionId;
};

// The collection mark's user metadata: when it was written (Unix seconds).
inline constexpr const char* kCollectingSince = "since";
// A mark older than this is a collection that died and counts as none;
// a collection drops its mark well before (at half of it).
inline constexpr std::chrono::seconds kCollectingStale{300};

struct KeeperOptions {
  // How long a writer waits for a collection's batch to end (a batch takes
  // seconds) before it gives up with kUnavailable.
  std::chrono::milliseconds wait{60000};
  std::chrono::milliseconds poll{100};
};

class Keeper {
 public:
  Keeper(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, KeeperOptions opts = {});

  // Writes a keep record naming `contents` and `commits` of the repository
  // (nothing when both are empty), waits while a collection of it holds its
  // mark, then checks that each commit is still stored (errors kNotFound
  // for one that is not). The contents are for the caller to check after
  // this returns (its own check that the repository holds them). The
  // record, for release.
  base::Result<Kept> keep(const base::Context& ctx, const layout::RepoRef& repo,
                          const std::vector<std::string>& contents, const std::vector<std::string>& commits);
  // The same for a whole record: its commits and directory records are
  // checked after the wait.
  base::Result<Kept> keep(const base::Context& ctx, const layout::RepoRef& repo, KeepRecord rec);
  // Removes a keep record whose write was given up (nothing names what it
  // names); on a versioned bucket its version goes too. A write that
  // landed leaves its record: a collection that listed the refs before
  // the write's ref moved learns of what the write names only from it (and
  // removes it once older than the grace period).
  void release(const Kept& kept);

  // Whether a collection of the repository holds its mark now.
  base::Result<bool> collecting(const base::Context& ctx, const layout::RepoRef& repo);

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  KeeperOptions opts_;
};

// Whether a collection mark written at `since` (Unix seconds) is alive.
bool markAlive(long long since, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace commits
