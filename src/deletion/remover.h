// Repository deletion: removes everything the bucket holds for one
// repository (its files in every revision, its resource info and upload
// records, its repository info objects), each with every stored version and
// delete marker, so that nothing of it survives in a versioned bucket; then
// the placeholder objects of the levels above it that hold nothing else.
// While a deletion runs, the repository's prefixes carry deletion marks
// (store::DeletionMarks) that hold background copies off.
//
// Xorbs (Xet storage) are shared by every repository that uses them: the
// deletion first ends this repository's use of each of its xorbs
// (cas::Store::releaseRepository), which removes those no other repository
// uses, and only then removes the repository's prefixes.
//
// A deletion that fails part-way answers an error and leaves the rest in
// place, still found by repositoryExists, so repeating it finishes the job.
//
// Thread-safe: a Remover holds only shared services; deletions may run at
// the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cas/store.h"
#include "catalogue/repos.h"
#include "store/bucket.h"
#include "store/deletion_marks.h"

namespace deletion {

// "failed deleting repository": a listing or removal under one of the
// repository's prefixes, or the removal of one of its records, failed.
const base::Error& errFailedDeletingRepository();

// How the listed versions are removed.
enum class Removal {
  kSequential,  // one DELETE at a time, in listing order
  kParallel,    // single DELETEs, `workers` at a time
  kBatch,       // the store's multi-object delete, the page split over `workers` requests at a time
};

struct Options {
  // 1,000 versions on the local store (bench/deletion_bench, same run):
  // 30.6 s by direct DELETEs one at a time, 13.8 s by 16 parallel DELETEs,
  // 13.0 s by 16 parallel multi-object deletes; one multi-object delete of
  // all 1,000 took 50 s, longer than a store timeout. Parallel DELETEs are
  // as fast, keep every request short and work with stores that lack the
  // multi-object delete.
  Removal removal = Removal::kParallel;
  size_t workers = 16;
  // How long the marks of a finished deletion stay.
  std::chrono::milliseconds marksLinger = std::chrono::seconds(30);
  // Told after a deletion removed (or tried to remove) the repository's
  // records: the listing index follows them (catalogue::RepoRecords::reindex).
  std::function<void(const layout::RepoRef&)> recordsRemoved;
};

class Remover {
 public:
  Remover(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<catalogue::Repos> repos,
          std::shared_ptr<store::DeletionMarks> marks, Options opts = {}, std::shared_ptr<cas::Store> xet = {});

  // Deletes a repository ("models" or "datasets", and its id). Errors:
  // kInvalidArgument for an empty type or id; base::errNotFound when the
  // bucket holds nothing of it (nothing is marked); "failed deleting
  // repository: <cause>" when a listing or removal failed (what was removed
  // stays removed, and a repeat finishes the job).
  base::Error deleteRepository(const layout::RepoRef& repo);

  // Removes the repository's own prefixes (repos/type/id/, incoming/type/id/)
  // and ends its use of its xorbs, under deletion marks, leaving its
  // records and the layout of earlier versions alone: what a move leaves
  // behind once the objects are copied to the new id.
  base::Error deleteStorage(const layout::RepoRef& repo);

  // The prefixes a deletion marks and removes (repos/type/id/ among them).
  std::vector<std::string> prefixesOf(const layout::RepoRef& repo) const;
  const std::shared_ptr<store::DeletionMarks>& marks() const { return marks_; }

  // True when the bucket holds the repository's record, anything below its
  // repository prefix, any resource info or upload record, any file, or one
  // of its single metadata objects; the store's error when it cannot tell.
  base::Result<bool> repositoryExists(const layout::RepoRef& repo);

  // Removes every version and delete marker under each non-empty (bucket)
  // prefix, in order; the number removed. Stops at the first failure of a
  // listing or a removal; a version that is already gone is no failure.
  base::Result<size_t> deletePrefixes(const std::vector<std::string>& prefixes);

  // removeAllVersions, with its failure logged.
  base::Error deleteObjectIfExists(const std::string& key);

  // Removes every version and delete marker of exactly `key` (keys that
  // merely begin with it stay). Goes on after failures and returns the
  // last one.
  base::Error removeAllVersions(const std::string& key);

  // For each key, climbs its levels (the key without a trailing "/", then
  // each parent): a level that still holds anything below it stops the
  // climb; otherwise its placeholder objects (the level itself, with and
  // without a trailing "/") are removed with all their versions. Failures
  // are logged and never stop the other keys.
  void pruneAncestors(const std::vector<std::string>& keys);

 private:
  // Removes the listed versions the configured way; a version already gone
  // counts as removed. The first other failure, logged as `caller`'s.
  base::Error removeVersions(const base::Context& ctx, const std::vector<store::Version>& versions,
                             const char* caller);
  base::Error removeOne(const base::Context& ctx, const store::Version& v, const char* caller);
  // One multi-object delete request.
  base::Error removePart(const base::Context& ctx, const std::vector<store::Version>& part, const char* caller);
  // True when anything other than the placeholder level + "/" lies below
  // level + "/".
  bool levelHoldsContent(const std::string& level);
  // Whether the id's repository record of earlier versions
  // (metadata/repo/id.json) is this type's (one naming no type is both
  // types').
  base::Result<bool> recordHolds(const layout::RepoRef& repo);

  std::shared_ptr<store::Bucket> bucket_;
  std::shared_ptr<catalogue::Repos> repos_;
  std::shared_ptr<store::DeletionMarks> marks_;
  Options opts_;
  std::shared_ptr<cas::Store> xet_;
};

}  // namespace deletion
