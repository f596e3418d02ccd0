// The revisions of custom repositories: branches and tags that name
// immutable commits, each commit a full snapshot of the repository's files.
//
// A branch head is one small object (the commit id) replaced only by a
// compare-and-swap against the ETag it was read with, so two commits racing
// on one branch, on one server or on several sharing the bucket, both land
// (the later one applied on top of the earlier) or the later one is told
// the branch moved; none is lost. Commits and their file lists are written
// before the head moves and never change afterwards, so a store failure in
// the middle of a commit leaves the branch at its old head.
//
// Revisions written by earlier versions (upload records) read as commits
// too (Commit::legacy); the first commit on such a branch takes its files
// over, where they are.
//
// Thread-safe. Commits and file lists are cached in memory (bounded),
// since what a commit holds never changes. A file list is read as a stream
// (never held as text or as a document), once however many ask for it at
// the same time, and at most maxFileListReads lists are read at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "commits/dirs.h"
#include "git/objects.h"
#include "commits/legacy_records.h"
#include "commits/model.h"
#include "commits/operations.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

// The error values of this module.
const base::Error& errRevisionNotFound();  // "revision not found" (kNotFound)
const base::Error& errBranchMoved();       // "the branch moved" (kFailedPrecondition)
const base::Error& errContentMissing();    // "content not uploaded" (kInvalidArgument)
// "the branch kept moving" (kUnavailable): other servers' commits to the
// branch won every race within RevisionsOptions::retryFor; worth retrying.
const base::Error& errBranchBusy();

// A branch or tag and the commit it names.
struct Ref {
  std::string name;
  std::string commit;
  // Tags only.
  std::string message;
};

struct Refs {
  std::vector<Ref> branches;  // by name
  std::vector<Ref> tags;      // by name
  // Pull request heads ("refs/pr/N"), by number.
  std::vector<Ref> pullRequests;
};

// The number of a pull request's ref ("refs/pr/7": 7); nullopt for any
// other revision.
std::optional<uint64_t> pullRequestNumber(std::string_view revision);
// "refs/pr/N".
std::string pullRequestRef(uint64_t num);

// What a commit asks for.
struct CommitRequest {
  std::string branch;
  std::vector<Operation> operations;
  std::string title;
  std::string message;
  std::string author;
  // The commit the client based its changes on ("parentCommit"): refused
  // with errBranchMoved when the branch names another one. "" accepts any.
  std::string expectedParent;
  // Creates the branch when it does not exist (a repository's first commit).
  bool createBranch = false;
  // A second parent (the head of a pull request this commit merges).
  std::string mergeParent;
  // A squash: the new commit has no parent and holds the head's files
  // (each then last changed by it), after the operations (none for the
  // Hub's super-squash). The earlier commits stay in the bucket, reachable
  // by id, until a collection removes what nothing names.
  bool squash = false;
};

// One page of a branch's history, newest first.
struct HistoryPage {
  std::vector<std::shared_ptr<const Commit>> commits;
  // The commit the next page starts at; "" on the last page.
  std::string next;
};

struct RevisionsOptions {
  // Commits and file lists kept in memory, by the memory they hold (a
  // list of 10,000 files about 2 MB), an eighth of it for commits.
  size_t cacheBytes = size_t{64} << 20;
  // How long what a branch or tag name pointed at is reused before the
  // store is asked again: commits made on other servers are seen within
  // this period (this server's own at once). Zero asks every time.
  std::chrono::milliseconds freshFor{1000};
  // Names remembered at most (a few hundred bytes each).
  size_t maxNames = 16384;
  // How long a commit that keeps losing races to other servers goes on
  // trying (each attempt reads the new head and applies the operations on
  // top of it, after a random wait that grows with the attempts) before it
  // gives up with errBranchBusy. Commits to one branch on this server take
  // turns, so only other servers' commits race with one.
  std::chrono::milliseconds retryFor{15000};
  // File lists read and decoded at once; more wait for a turn. Each read
  // holds what it decoded so far (a list of 100,000 files is 40 MiB in
  // memory): sixteen trees of sixteen such repositories at once took a
  // server to 1.1 GiB without this bound.
  size_t maxFileListReads = 4;
  // The most files a snapshot may hold, and operations a commit may carry.
  size_t maxFiles = 1000000;
  size_t maxOperations = 25000;
  // Storage accounting: a commit that would take its owner over the quota
  // is refused (errQuotaExceeded) before anything is written, and the
  // contents a landed commit names for the first time are counted. None:
  // neither.
  std::shared_ptr<class Accounting> accounting;
  // Collections: a commit that finds blob records, trees or directory
  // records it would write already stored (content addressed, so old ones
  // are reused, maybe unreachable until this commit names them) names its
  // new root in a keep record, and writes again whatever a collection
  // removed meanwhile, before its record is written. Null: no collection
  // runs.
  std::shared_ptr<class Keeper> keeper;
};

class Revisions {
 public:
  Revisions(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, RevisionsOptions opts = {});

  // The snapshot a revision names: a branch, a tag, a commit id (40 hex,
  // either case) or "refs/heads/X", "refs/tags/X", "refs/pr/N" (a pull
  // request's head); "" and "HEAD" are main.
  // errRevisionNotFound when it names nothing; the store's error when it
  // cannot tell.
  base::Result<Snapshot> snapshot(const layout::RepoRef& repo, std::string_view revision);
  // The commit an id names (errRevisionNotFound when none).
  base::Result<std::shared_ptr<const Commit>> commit(const layout::RepoRef& repo, std::string_view id);

  // Branches and tags.
  base::Result<Refs> refs(const layout::RepoRef& repo);
  // The commits of a revision's history from `start` (a commit id of that
  // history; "" for its head), newest first.
  base::Result<HistoryPage> history(const layout::RepoRef& repo, std::string_view revision, std::string_view start,
                                    size_t limit);

  // Makes a commit on a branch (or "refs/pr/N", a pull request's head) and
  // moves the branch to it. Errors:
  // errRevisionNotFound (no such branch, and not asked to create it),
  // errBranchMoved (expectedParent is not the head), errContentMissing (a
  // put names content the repository does not hold), kNotFound or
  // kInvalidArgument from applyOperations, kTooLarge (too many files or
  // operations), the store's error (the branch is then where it was, unless
  // the error says the store could not tell).
  base::Result<std::shared_ptr<const Commit>> commit(const layout::RepoRef& repo, const CommitRequest& request);

  // A new branch at the commit a revision names (the repository's first
  // commit-less branch when `empty`); kAlreadyExists when the branch exists
  // (unless overwrite) or a tag has the name (createTag likewise refuses a
  // branch's name).
  base::Error createBranch(const layout::RepoRef& repo, std::string_view name, std::string_view from, bool empty,
                           bool overwrite, const std::string& author);
  // kPermissionDenied for main, errRevisionNotFound for a branch that is
  // not there.
  base::Error deleteBranch(const layout::RepoRef& repo, std::string_view name);
  base::Error createTag(const layout::RepoRef& repo, std::string_view name, std::string_view revision,
                        std::string_view message);
  base::Error deleteTag(const layout::RepoRef& repo, std::string_view name);

  // The head of pull request `num` at a commit (written only when absent:
  // kAlreadyExists when it is there).
  base::Error openPullRequest(const layout::RepoRef& repo, uint64_t num, const std::string& commit);
  // Removes the head of pull request `num` (one whose opening failed).
  base::Error removePullRequest(const layout::RepoRef& repo, uint64_t num);
  // Moves a branch from `from` to `to` (a fast-forward of a merge) by the
  // same compare-and-swap as a commit: errBranchMoved when the branch is no
  // longer at `from`.
  base::Error advanceBranch(const layout::RepoRef& repo, std::string_view branch, const std::string& from,
                            const std::string& to);
  // The key of a branch's head, or of a pull request's for "refs/pr/N".
  std::string headKey(const layout::RepoRef& repo, std::string_view branch) const;

  // True when the repository holds content with this SHA-256 (a stored
  // object under it whose size is `size`, or any size when negative, or a
  // file of that size registered through Xet whose bytes were checked).
  base::Result<bool> hasContent(const layout::RepoRef& repo, std::string_view sha256, int64_t size);
  // The same, saying how: nullopt when the repository does not hold it, ""
  // for content stored whole, the Xet file hash for a file registered
  // through Xet (its sha256 record, layout::Keys::xetSha256, once marked
  // verified: written when the file's bytes were read out of its xorbs and
  // the store took them under that sha256, see cas::Materializer; a shard's
  // unchecked claim never counts).
  base::Result<std::optional<std::string>> contentOf(const layout::RepoRef& repo, std::string_view sha256,
                                                     int64_t size);

  // The size of content the repository holds (its Xet record's, else its
  // stored object's); nullopt when it holds none with this SHA-256.
  base::Result<std::optional<int64_t>> heldSize(const layout::RepoRef& repo, std::string_view sha256);

  // ---- Git objects (what git clients fetch and push) ----
  // A blob a tree names: where its bytes are. An LFS file's blob is its
  // pointer (lfsPointer(sha256, size)); a regular file's the content.
  struct GitBlob {
    std::string sha256;
    int64_t size = 0;
    bool lfs = false;
    // Files of earlier versions: where the bytes are, relative to the store
    // prefix ("" for content at layout::Keys::content).
    std::string at;
  };
  // The canonical encoding ("commit 123\0...") of a commit or tree; kNotFound
  // when the repository has no such object (blobs are not stored this way).
  base::Result<std::string> readGitObject(const layout::RepoRef& repo, std::string_view oid);
  // The record of a blob; nullopt when the repository has none.
  base::Result<std::optional<GitBlob>> gitBlob(const layout::RepoRef& repo, std::string_view oid);
  // The bytes of a blob (the pointer text of an LFS file).
  base::Result<std::unique_ptr<base::ReadCloser>> openGitBlob(const layout::RepoRef& repo, const GitBlob& blob);
  // Stores a commit or tree object (its body; written only when absent).
  base::Error writeGitObject(const layout::RepoRef& repo, git::Kind kind, std::string_view body);
  // Records a blob whose bytes are held (a regular file's content written at
  // layout::Keys::content first, an LFS file's content held by the
  // repository: the caller checks).
  base::Error writeGitBlob(const layout::RepoRef& repo, std::string_view oid, const GitBlob& blob);
  // A git commit whose objects are stored (writeGitObject for it and its
  // trees, writeGitBlob for every blob they name) made a commit of the
  // repository: its record and directory records, from its trees and its
  // first parent's (directories equal to the parent's share its records;
  // an entry the parent holds unchanged keeps its last commit). Its parents
  // are imported first (errRevisionNotFound names one that is not). Trees
  // deeper than `maxDepth` and submodules are refused (kInvalidArgument).
  // Importing a commit twice changes nothing. Refs are not moved.
  base::Result<std::shared_ptr<const Commit>> importGitCommit(const layout::RepoRef& repo, std::string_view oid,
                                                              size_t maxDepth = 64);

  // Forgets what is cached of a repository (deletion).
  void forget(const layout::RepoRef& repo);

  // Hits and misses of the caches: commits, file lists, and names (what a
  // branch or tag pointed at).
  std::vector<base::CacheStats> cacheStats() const;

  // A branch or tag name a client may create: a valid revision that is not
  // a commit id, not "HEAD" and not a "refs/..." path.
  static base::Error validateRefName(std::string_view name, std::string_view what);

 private:
  struct Head {
    std::string commit;
    std::string etag;  // "" for a branch of an earlier version (no head object)
  };
  // The head of a branch; nullopt when the branch has no head object (it
  // may still be a branch of an earlier version).
  base::Result<std::optional<Head>> readHead(const layout::RepoRef& repo, std::string_view branch);
  base::Result<std::optional<Ref>> readTag(const layout::RepoRef& repo, std::string_view name);
  // kAlreadyExists when a ref of the other kind than the one being made
  // holds the name, as git refuses: the bare name would then name the
  // movable branch and hide the tag. The store's error when it cannot tell.
  base::Error refuseNameOfOtherKind(const layout::RepoRef& repo, std::string_view name, bool makingBranch);
  base::Result<std::shared_ptr<const Manifest>> files(const layout::RepoRef& repo, const Commit& commit);
  // A revision of an earlier version as a commit, cached.
  base::Result<std::optional<Snapshot>> legacySnapshot(const layout::RepoRef& repo, std::string_view revision,
                                                       bool byCommit);
  // Stores a snapshot of an earlier version as a commit of this layout
  // under the same id (nothing when it is there already), so that branches
  // and commits can name it.
  base::Error materialize(const layout::RepoRef& repo, const Snapshot& snap);
  base::Error writeCommit(const layout::RepoRef& repo, const Commit& commit, const Manifest& files);
  // Makes a git commit of the directories `update` made (root tree,
  // parents, author, time, message) and writes what it adds: blob records,
  // trees and directory records (in parallel), the git object, then its
  // record. The head is not moved. `parents` are the commits before it in
  // the API's history; those without a git object (earlier versions) are
  // left out of the git object.
  base::Result<std::shared_ptr<const Commit>> writeGitCommit(const layout::RepoRef& repo, class TreeUpdate& update,
                                                            const std::vector<std::shared_ptr<const Commit>>& parents,
                                                            const std::string& author, const std::string& title,
                                                            const std::string& message);
  // The record of a pushed tree (directory records of this commit).
  struct Imported {
    std::string xid;
    int64_t files = 0;
    int64_t bytes = 0;
    std::string commit;  // the newest commit that changed something in it
  };
  base::Result<Imported> importTree(const layout::RepoRef& repo, const std::string& treeOid,
                                    const DirEntry* parent, const std::string& commitID, size_t depth,
                                    size_t maxDepth);
  // Writes a commit's record (only when absent) and caches it.
  base::Result<std::shared_ptr<const Commit>> writeCommitRecord(const layout::RepoRef& repo,
                                                               std::shared_ptr<Commit> c);
  // The git blob id of a regular file whose entry lacks it (its bytes read
  // from where they are).
  base::Result<std::string> blobIdOf(const layout::RepoRef& repo, const Entry& e);
  base::Result<Snapshot> snapshotOf(const layout::RepoRef& repo, const std::string& commitID,
                                    std::string revision);
  // The contents the operations name that neither the parent holds nor the
  // bucket: errContentMissing naming the first. The Xet file hashes of
  // those registered through Xet go to `xet` (by sha256).
  base::Error checkContents(const layout::RepoRef& repo, const Manifest& parent, const std::vector<Operation>& ops,
                            std::unordered_map<std::string, std::string>& xet);

  std::string cacheKey(const layout::RepoRef& repo, std::string_view id) const;
  // What a revision name pointed at when last asked ("" for nothing).
  struct NameTarget {
    std::string commit;
  };
  std::string nameKey(const layout::RepoRef& repo, std::string_view revision) const;
  void rememberName(const layout::RepoRef& repo, std::string_view revision, std::string commit);
  // Forgets what a branch or tag name pointed at (this server changed it).
  void forgetName(const layout::RepoRef& repo, std::string_view name);
  base::Result<Snapshot> resolveName(const layout::RepoRef& repo, std::string_view revision);
  // Forgets a name when it goes out of scope (after a branch or tag write).
  struct NameForgetter {
    Revisions& revisions;
    const layout::RepoRef& repo;
    std::string_view name;
    ~NameForgetter() { revisions.forgetName(repo, name); }
  };

  // The lock commits to one branch of this server take turns on.
  std::shared_ptr<std::mutex> branchLock(const layout::RepoRef& repo, std::string_view branch);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  RevisionsOptions opts_;
  std::mutex locksMu_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> branchLocks_;
  UploadRecords legacy_;
  std::shared_ptr<Directories> dirs_;
  base::LruCache<Commit> commits_;
  base::LruCache<Manifest> files_;
  base::LruCache<NameTarget> names_;
  // File lists being read, by cache key: who asks for one while it is read
  // waits for that read.
  struct Loading {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::shared_ptr<const Manifest>> result = nullptr;
  };
  std::mutex loadingMu_;
  std::unordered_map<std::string, std::shared_ptr<Loading>> loading_;
  // Turns for reading file lists (maxFileListReads).
  std::mutex readsMu_;
  std::condition_variable readsFree_;
  size_t reads_ = 0;
};

}  // namespace commits
