// One commit, whoever makes it: the commit route, a repository's creation
// with files, its duplicate, a super-squash, a pull request's merge (and
// its fast-forward). A writer hands over
// what it parsed (the operations in their order, the bytes of files sent
// inline) and answers what comes back; the flow decides the rest:
//   - the files sent inline are stored as they come, in batches written in
//     parallel (bounded): one write after the other, a commit of 10,000
//     small files took 21 s;
//   - an LFS line that names no size (a copy of content the repository
//     holds) gets the size of that content, from the parent or the bucket;
//   - the contents are checked before the head moves (a Xet file's sha256
//     claim proved by writing its bytes whole: ContentCheck);
//   - the commit itself (Revisions::commit: the owner's quota, every
//     content held, the head's compare-and-swap);
//   - a repository being deleted takes no commit: the deletion marks are
//     checked before the head moves, the marks and the record again after,
//     and a commit that raced the deletion is taken back
//     (errRepositoryGone);
//   - main's new head is noted in the repository's record (the lists).
// A refusal leaves no commit; a store failure in the middle leaves the
// branch where it was (content stored before is named by nothing).
//
// Thread-safe; a Draft belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/accounting.h"
#include "commits/contents.h"
#include "commits/keeper.h"
#include "commits/operations.h"
#include "commits/revisions.h"
#include "store/bucket.h"
#include "store/deletion_marks.h"

namespace commits {

// "the repository is being deleted" (kNotFound): a commit into a repository
// a deletion is removing, refused or taken back.
const base::Error& errRepositoryGone();
// "a commit to keep is gone" (kNotFound): a commit a writer relies on (the
// one a pull request starts from) was removed by a collection.
const base::Error& errKeptCommitGone();

// Checks the contents of a commit's operations before its head moves, by
// the account that commits (its own claims first); an error refuses it.
using ContentCheck = std::function<base::Error(const base::Context& ctx, const layout::RepoRef& repo,
                                               const std::vector<Operation>& ops, std::string_view account)>;

struct CommitFlowOptions {
  // Inline files written at once.
  size_t writers = 32;
  // Inline files held before they are written as one batch, and their
  // bytes: what a commit body holds beyond its current line.
  size_t batchFiles = 256;
  size_t batchBytes = size_t{16} << 20;
};

// What a writer asks of a commit beyond CommitRequest.
struct Landing {
  // The deletion checks above. Off for the first commit of a repository
  // just created (what an earlier one of its id left was removed under
  // marks that linger).
  bool guardDeletion = true;
};

class CommitFlow {
 public:
  struct Deps {
    std::shared_ptr<Revisions> revisions;
    std::shared_ptr<Contents> contents;
    // The record a commit to main is noted in (and whose absence after a
    // commit means the repository went meanwhile). Null: neither.
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<catalogue::RepoRecords> records;
    // The prefixes this process's deletions are removing. Null: none.
    std::shared_ptr<const store::DeletionMarks> marks;
    // Where the head of a commit that raced a deletion is taken back from.
    // Null: left for the deletion's second pass.
    std::shared_ptr<store::Bucket> bucket;
    // The contents' check (Xet files written whole). Null: none.
    ContentCheck checkContents{};
    // A new repository's first commit within its owner's quota. Null: no
    // quota.
    std::shared_ptr<Accounting> accounting{};
    // Collections: what a commit relies on is named first. Null: no
    // collection runs.
    std::shared_ptr<Keeper> keeper{};
  };

  explicit CommitFlow(Deps deps, CommitFlowOptions opts = {});

  // The operations of one commit as a writer reads them, in order; the
  // files sent inline are stored in batches as they come.
  class Draft {
   public:
    // A regular file whose bytes come with the commit. An error is a
    // failed store write of this batch (the commit is then given up).
    base::Error addFile(std::string path, std::string bytes);
    // Any other operation (an LFS file, a deletion).
    void add(Operation op);
    size_t size() const { return ops_.size(); }

   private:
    friend class CommitFlow;
    Draft(const CommitFlow& flow, const base::Context& ctx, layout::RepoRef repo)
        : flow_(&flow), ctx_(&ctx), repo_(std::move(repo)) {}
    // Writes the files held; their operations then name their content.
    base::Error flush();

    const CommitFlow* flow_;
    const base::Context* ctx_;
    layout::RepoRef repo_;
    std::vector<Operation> ops_;
    // Files not written yet: their operation's index and bytes.
    std::vector<std::pair<size_t, std::string>> pending_;
    size_t pendingBytes_ = 0;
  };

  Draft draft(const base::Context& ctx, const layout::RepoRef& repo) const;

  // The draft's operations ready to commit to `branch` (or "refs/pr/N"):
  // every inline file stored, copies sized, the contents checked for
  // `account`. Errors: the store's, errContentMissing (a copy of content
  // the repository does not hold), the content check's.
  // With a keeper (collections run), the contents the operations put and
  // the commits of `keepFrom` are named in a keep record first (see
  // commits/keeper.h); errKeptCommitGone when one of those commits is no
  // longer stored.
  base::Result<std::vector<Operation>> prepare(Draft& draft, const std::string& branch, std::string_view account,
                                               const std::vector<std::string>& keepFrom = {}) const;

  // Makes the commit and notes it (see above). Errors: those of
  // Revisions::commit, errRepositoryGone.
  base::Result<std::shared_ptr<const Commit>> commit(const base::Context& ctx, const layout::RepoRef& repo,
                                                     const CommitRequest& request, Landing landing = {}) const;

  // Moves a branch from `from` to `to` (a merge's fast-forward) as
  // Revisions::advanceBranch, and notes main's new head.
  base::Error advance(const base::Context& ctx, const layout::RepoRef& repo, const std::string& branch,
                      const std::string& from, const std::string& to) const;

  // A new repository's first commit on main: its files (path, bytes) and,
  // unless they bring their own, the Hub's default .gitattributes (which
  // decides the files kept in LFS, commits/lfs_rules.h).
  static std::vector<std::pair<std::string, std::string>> firstFiles(
      const layout::RepoRef& repo, std::vector<std::pair<std::string, std::string>> files);
  // errQuotaExceeded when those files would take the owner over its quota
  // (checked before the repository exists: a refused creation leaves none).
  base::Error admitFirst(const layout::RepoRef& repo,
                         const std::vector<std::pair<std::string, std::string>>& files) const;
  // The first commit ("initial commit" by `author`) of those files.
  base::Result<std::shared_ptr<const Commit>> commitFirst(const base::Context& ctx, const layout::RepoRef& repo,
                                                          std::vector<std::pair<std::string, std::string>> files,
                                                          const std::string& author) const;

 private:
  // Gives the LFS lines that name no size the size of the content held.
  base::Error sizeCopies(const layout::RepoRef& repo, const std::string& branch, std::vector<Operation>& ops) const;
  // Puts a branch head that `c` moved back to its parent, or removes it
  // when the repository is `gone` or `c` made the branch; nothing when
  // another commit moved it since.
  base::Error takeBack(const std::string& head, const Commit& c, bool gone) const;
  void noteMainHead(const base::Context& ctx, const layout::RepoRef& repo, const Commit& head,
                    const std::vector<Operation>& ops) const;

  Deps d_;
  CommitFlowOptions opts_;
};

}  // namespace commits
