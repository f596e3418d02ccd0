// Xet on the Hub's side of the server:
//   GET /api/{type}/{id}/xet-write-token/{revision}   a Xet access token for the
//   GET /api/{type}/{id}/xet-read-token/{revision}    CAS routes (cas_api.h), with
//       {"accessToken", "exp", "casUrl"}; the CAS is this server, below /cas
//   the Git LFS batch's "xet" transfer (uploads.h): when a client offers it,
//       the answer's upload actions carry the token in X-Xet-* headers and the
//       token route as href, and the client uploads xorbs and a shard instead
//   resolve of a file stored through Xet (downloads.h): X-Xet-Hash and the
//       Link relations xet-auth and xet-reconstruction-info for clients that
//       speak Xet; for every other client the file written whole in the
//       content layout (cas::Materializer) behind the usual presigned
//       redirect, or, until that is done, its bytes read out of the xorbs.
//   commits: a file registered through Xet counts only once its bytes were
//       found to have the sha256 its shard claimed: the commit writes it whole
//       under that sha256 before it lands (about 0.1 s for 16 MiB).
//
// Thread-safe; holds shared services only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cas/materializer.h"
#include "cas/store.h"
#include "cas/tokens.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/accounting.h"
#include "hub/common.h"
#include "commits/operations.h"
#include "commits/revisions.h"
#include "entities/lfs_batch.h"
#include "store/bucket.h"
#include "web/http.h"
#include "xet/reconstruction.h"

namespace hub {

// The path below the server's endpoint where the CAS routes are.
inline constexpr std::string_view kCasPath = "/cas";
// A "Range: bytes=..." value as a byte range of a file of `size` bytes:
// "a-b", "a-" and "-n" (the last n bytes); nullopt without a header.
// kInvalidArgument for anything else (one range only).
base::Result<std::optional<xet::ByteRange>> parseByteRange(std::string_view header, uint64_t size);

class Xet {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<catalogue::RepoRecords> records;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<cas::Store> store;
    std::shared_ptr<cas::Materializer> materializer;
    std::shared_ptr<store::Bucket> bucket;
    std::shared_ptr<const cas::Tokens> tokens;
    std::string endpoint;
    // How long a token is valid (TESSARY_XET_TOKEN_VALIDITY).
    std::chrono::seconds tokenValidity{3600};
    LinkExpiry linkExpiry{};
    // Quotas: no write token for an owner at its limit. Null: no limit.
    std::shared_ptr<commits::Accounting> accounting{};
  };
  explicit Xet(Deps deps) : d_(std::move(deps)) {}

  // The CAS base URL handed to clients.
  std::string casUrl() const;

  void writeToken(web::ResponseWriter& w, web::Request& r) const;
  void readToken(web::ResponseWriter& w, web::Request& r) const;

  // True when a batch request lists the "xet" transfer.
  static bool offered(const entities::LFSBatchRequest& req);
  // The batch answer with transfer "xet": an upload action for each object
  // not stored (stored[i] for objects[i]), all carrying one write token of
  // the batch's branch. `forPullRequest`: the caller was let in as one who
  // may offer a pull request (read rights), not as a writer of the branch.
  base::Result<entities::LFSBatchResponse> batch(const web::Request& r, const catalogue::RepoRef& repo,
                                                 const entities::LFSBatchRequest& req, const std::vector<bool>& stored,
                                                 bool forPullRequest = false) const;

  // Before a commit: for each LFS line whose content the repository does
  // not hold yet, checks the files shards claimed to have its sha256, by
  // writing one whole under that sha256 (the store refuses other bytes),
  // which makes the content held. Every size, so that no commit lands on
  // a claim nobody checked. cas::errSha256Mismatch when every claim's bytes
  // had another sha256; a line nothing holds is left to the commit's own
  // content check.
  // `account` is the committer's: its own claims are tried first.
  base::Error beforeCommit(const base::Context& ctx, const catalogue::RepoRef& repo,
                           const std::vector<commits::Operation>& ops, std::string_view account) const;

  // Registers in `to` the Xet file `from` holds for a sha256 (a copy between
  // repositories, no bytes moved); false when `from` has none.
  base::Result<bool> shareFile(const base::Context& ctx, const catalogue::RepoRef& from,
                               const catalogue::RepoRef& to, const std::string& sha256) const;

  // Answers a resolve (HEAD or GET) of an entry stored through Xet.
  void resolve(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
               const commits::Snapshot& snap, const commits::Entry& entry) const;

 private:
  void token(web::ResponseWriter& w, web::Request& r, cas::Scope scope) const;
  std::string tokenURL(const catalogue::RepoRef& repo, cas::Scope scope, const std::string& revision) const;
  // Serves the bytes out of the xorbs (before the file is whole).
  void stream(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
              const commits::Entry& entry) const;

  Deps d_;
};

}  // namespace hub
