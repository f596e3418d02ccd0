// The repositories git reaches (commits::GitRepositories) over the bucket:
// a custom repository's git commits and trees at git/objects, its blobs by
// their records at git/blobs (a regular file's bytes at its content key,
// an LFS file's blob its pointer), its branches, tags and pull-request
// heads as refs, HEAD on main. A push's objects are held in memory (up to
// a bound) until the pack and every ref were checked; only then are they
// written (content, blob records, trees, commits), its new commits made
// commits of the repository (commits::Revisions::importGitCommit, oldest
// first) and each ref moved by compare-and-swap, so a push racing a commit
// of the API loses or wins whole on each branch, and a refused push
// leaves nothing. As the Hub does, a regular (non-LFS) file over 10 MiB is
// refused, and an LFS pointer needs its content held by the repository
// (git-lfs uploads it through the batch before it pushes).
//
// Mirrored repositories are not served (kUnimplemented with the reason:
// clone them from the upstream hub). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "catalogue/repos.h"
#include "commits/commit_flow.h"
#include "commits/contents.h"
#include "commits/git_repository.h"
#include "commits/keeper.h"
#include "commits/revisions.h"

namespace commits {

struct GitBackendOptions {
  // A regular file pushed larger than this is refused (use Git LFS).
  uint64_t maxRegularFileBytes = uint64_t{10} << 20;
  // The bytes of one push held until it is applied.
  uint64_t maxHeldBytes = uint64_t{512} << 20;
  // Directories nested deeper are refused.
  size_t maxTreeDepth = 64;
  // Store writes of a push at once.
  size_t writers = 16;
  // Store reads at once ahead of a pack being written.
  size_t readers = 16;
};

class StoredGitRepositories : public GitRepositories {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<Revisions> revisions;
    std::shared_ptr<Contents> contents;
    GitBackendOptions options{};
    // A branch a push moves goes through the commit flow's move (main's
    // summary in the lists follows it). Null: the ref alone moves.
    std::shared_ptr<const CommitFlow> flow{};
    // Collections: a push names the commit it moves a ref to (and the
    // directories below it) first. Null: no collection runs.
    std::shared_ptr<Keeper> keeper{};
  };
  explicit StoredGitRepositories(Deps deps) : d_(std::move(deps)) {}

  base::Result<std::unique_ptr<GitRepository>> open(const layout::RepoRef& repo) override;

 private:
  Deps d_;
};

}  // namespace commits
