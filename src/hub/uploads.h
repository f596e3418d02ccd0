// Uploads into custom repositories, in the Hub's four calls:
//   POST /api/{type}/{id}/preupload/{revision}   which files go through LFS
//   POST /{id}.git/info/lfs/objects/batch         an upload action per object
//        not stored yet, addressed by its sha256: content up to 16 MiB is
//        one PUT to this server (a signed link), larger content goes in
//        16 MiB parts straight to the store, completed through a signed link;
//        a client that offers the "xet" transfer uploads through Xet instead
//        (hub/xet.h); one that offers only "basic" (Git LFS) puts each
//        object in one PUT straight to the store and then calls its verify
//        link (POST /api/lfs/verify/...)
//   PUT  /api/lfs/objects/{type}/{org}/{name}/{oid}   (and the links of
//        earlier versions, /api/lfs/upload/...) and POST /api/complete_multipart
//   POST /api/{type}/{id}/commit/{revision}       names path and content of
//        each file, and makes the commit
// Mirrored repositories are read-only here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/accounting.h"
#include "commits/commit_flow.h"
#include "commits/contents.h"
#include "commits/keeper.h"
#include "commits/revisions.h"
#include "hub/capability.h"
#include "hub/upload_gate.h"
#include "hub/xet.h"
#include "store/deletion_marks.h"
#include "web/http.h"

namespace hub {

class Discussions;

// Largest content sent in one PUT through this server; larger content is a
// multipart upload in parts of this size.
inline constexpr int64_t kMaxSinglePartSize = 16LL << 20;
inline constexpr int64_t kPartSize = 16LL << 20;
// Largest content one PUT straight into the store takes (S3's limit, and
// the local store's rgw_max_put_size): Git LFS's "basic" transfer, which
// has no parts, puts larger content through this server, which streams it
// into the store in parts while it hashes it.
inline constexpr int64_t kMaxSinglePutSize = 5LL << 30;
// What a streamed upload holds (the store client's two part buffers), as
// the upload gate counts it.
inline constexpr int64_t kStreamedUploadWeight = 32LL << 20;
// Bounds of one batch answer: its objects, and the part URLs of all its
// multipart actions (10,000 parts are one 156 GiB file).
inline constexpr size_t kMaxBatchObjects = 1000;
inline constexpr size_t kMaxBatchParts = 10000;

class Uploads {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<commits::Contents> contents;
    std::shared_ptr<UploadLinks> links;
    std::string endpoint;
    // Xet: the batch's "xet" transfer and the files written whole around a
    // commit; null without Xet.
    std::shared_ptr<const Xet> xet;
    // Pull requests (create_pr, commits to refs/pr/N); null: none.
    std::shared_ptr<const Discussions> discussions;
    // Quotas: a batch whose new content would take the owner over its
    // limit is refused before any upload starts. Null: no limit.
    std::shared_ptr<commits::Accounting> accounting{};
    // The largest object a Git LFS "basic" upload puts straight into the
    // store in one PUT; larger ones stream through this server.
    int64_t maxSinglePut = kMaxSinglePutSize;
    // What a commit runs once its body is read.
    std::shared_ptr<const commits::CommitFlow> flow{};
    // Where refused Git LFS uploads are removed from; null: left for a
    // collection.
    std::shared_ptr<store::Bucket> bucket{};
    // Collections: a commit, and a batch answering "stored", first name the
    // content they rely on (commits::Keeper). Null: no collection runs.
    std::shared_ptr<commits::Keeper> keeper{};
  };
  explicit Uploads(Deps deps, UploadGateLimits gate = {})
      : d_(std::move(deps)), gate_(std::make_shared<UploadGate>(gate)) {}
  // With a gate shared with the other routes that take bodies whole (the
  // Xet xorbs and shards), so their bounds hold for all of them together.
  Uploads(Deps deps, std::shared_ptr<UploadGate> gate) : d_(std::move(deps)), gate_(std::move(gate)) {}

  void preupload(web::ResponseWriter& w, web::Request& r) const;
  void lfsBatch(web::ResponseWriter& w, web::Request& r) const;
  // The single-part upload: its body is received whole (within the bounds
  // of the upload gate) before the store is written; a link made for a
  // Git LFS object beyond one store PUT ("stream") streams it instead.
  void lfsUpload(web::ResponseWriter& w, web::Request& r) const;
  void completeMultipart(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/lfs/verify/{type}/{org}/{repo_id}/{oid}: the verify link of a
  // single PUT straight into the store (Git LFS's "basic" transfer): what
  // arrived at the link's incoming key is checked as a stream (length,
  // then sha256) and only then held as the content. A signed link, or a
  // token that may write the repository.
  void lfsVerify(web::ResponseWriter& w, web::Request& r) const;
  void commit(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/{type}/{id}/lfs-files/duplicate on the source repository:
  // {"target": {"type", "name"}, "files": [{"xetHash", "sha256", "filename"}]}
  // makes the target hold the content (copied inside the bucket), so that a
  // commit there may name it (`hf cp` between repositories). Needs read on
  // the source and write on the target; answers {"failed": [{"sha256",
  // "error"}]} for the contents the source does not hold.
  void duplicateLfsFiles(web::ResponseWriter& w, web::Request& r) const;
  // Files one duplicate request takes (the clients send 500 at most).
  static constexpr size_t kMaxDuplicateFiles = 1000;

  // The repository of a write route (`typeAndID` is "type/owner/name" or
  // "owner/name"): exactly owner/name, one `who` may write, custom, and
  // present. A refusal tells nothing a caller could not read: 403 only for
  // a repository it may read, else the answer of a missing one. Errors
  // carry their status (400, 401 or 403 for the caller, 403 for mirrored,
  // 404 RepoNotFound).
  static base::Result<catalogue::RepoRef> writableRepo(catalogue::Repos& repos, const std::string& typeAndID,
                                                       const web::Principal& who);
  // writableRepo of a write route's {type}, {org} and {repo_id} variables.
  static base::Result<catalogue::RepoRef> routeRepo(catalogue::Repos& repos, const web::Request& r);
  // The same for a request a signed upload link authorizes: the batch hands
  // links only to callers who may write the repository.
  static base::Result<catalogue::RepoRef> linkedRepo(catalogue::Repos& repos, const std::string& typeAndID);

 private:
  // What a commit or preupload writes to: the repository, the branch of the
  // route (or "refs/pr/N"), and whether a pull request is asked for. The
  // caller may write the repository, or, for a pull request, read it with
  // a token (and for an existing one, push to it).
  struct WriteTarget {
    catalogue::RepoRef repo;
    std::string branch;
    bool createPullRequest = false;
    std::optional<uint64_t> pullRequest;
  };
  base::Result<WriteTarget> writeTarget(const web::Request& r) const;
  // The batch's "download" operation.
  void lfsDownload(web::ResponseWriter& w, web::Request& r, entities::LFSBatchRequest& req) const;

  Deps d_;
  std::shared_ptr<UploadGate> gate_;
};

}  // namespace hub
