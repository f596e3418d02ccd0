// The CAS API of the Xet protocol, served by this server below /cas (the
// casUrl its token routes hand out). Every route takes a Xet access token
// (cas/tokens.h) as its bearer token, which names the repository the
// request is for; authMW checks it before the handler runs.
//   POST /cas/v1/xorbs/default/{hash}        upload a xorb (write)
//   HEAD /cas/v1/xorbs/default/{hash}        is it stored; Content-Length (write)
//   POST /cas/v1/shards                      register a shard's files (write)
//   GET  /cas/v1/chunks/{prefix}/{hash}      deduplication: a shard of the
//                                            xorbs near a chunk, or 404 (write)
//   GET  /cas/v2/reconstructions/{file}      how to rebuild a file (Range:
//   GET  /cas/v1/reconstructions/{file}      a byte range of it), with
//                                            presigned store URLs, each
//                                            signed for one byte range
//   HEAD /cas/v1/files/{file}                is it registered; its size
// Files are those the token's repository registered; xorbs and the
// deduplication index are shared by every repository, but a token learns
// only of xorbs that its repository or a public one uses.
#pragma once

#include <chrono>
#include <memory>

#include "cas/store.h"
#include "commits/accounting.h"
#include "cas/tokens.h"
#include "catalogue/repos.h"
#include "hub/common.h"
#include "hub/upload_gate.h"
#include "store/bucket.h"
#include "web/http.h"

namespace hub {

class CasApi {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<cas::Store> store;
    std::shared_ptr<const cas::Tokens> tokens;
    std::shared_ptr<store::Bucket> bucket;
    // Whether callers without a token may read (TESSARY_ANONYMOUS_READ):
    // tokens issued to them are refused otherwise.
    bool anonymousReads = false;
    LinkExpiry linkExpiry{};
    // What the bodies of xorbs and shards may hold while they arrive (they
    // are received whole before the store is written); null: unbounded.
    std::shared_ptr<UploadGate> gate{};
    // Quotas: a new xorb that would take the owner over its limit is
    // refused before it is stored. Null: no limit.
    std::shared_ptr<commits::Accounting> accounting{};
  };
  explicit CasApi(Deps deps) : d_(std::move(deps)) {}

  void xorb(web::ResponseWriter& w, web::Request& r) const;
  void shard(web::ResponseWriter& w, web::Request& r) const;
  void chunk(web::ResponseWriter& w, web::Request& r) const;
  void reconstruction(web::ResponseWriter& w, web::Request& r) const;
  void reconstructionV1(web::ResponseWriter& w, web::Request& r) const;
  void file(web::ResponseWriter& w, web::Request& r) const;

  // The grant of a request's bearer token, when it allows `scope`: 401 for
  // a missing, invalid or expired token, or one issued without an account
  // token where anonymous reads are off; 403 for a read token on a write;
  // 404 (as for a repository that does not exist) when the token's caller
  // reads the repository only while public and it is private now.
  base::Result<cas::Grant> grantOf(const web::Request& r, cas::Scope scope) const;

 private:
  // A place at the gate for a body of the request (none without a gate),
  // or the refusal to answer.
  base::Result<std::optional<UploadGate::Ticket>> admit(const web::Request& r, const std::string& link) const;
  // Whether the grant may learn of a xorb: its repository uses it, or a
  // public repository does.
  base::Result<bool> xorbVisible(const base::Context& ctx, const cas::Grant& grant, const xet::Hash& xorb) const;
  void answerReconstruction(web::ResponseWriter& w, web::Request& r, bool v2) const;

  Deps d_;
};

}  // namespace hub
