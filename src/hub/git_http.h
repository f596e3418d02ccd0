// Git's smart HTTP protocol, as `git clone`, `fetch`, `pull` and `push`
// reach a repository at https://host/{owner}/{name}(.git) (datasets under
// /datasets/...):
//   GET  .../info/refs?service=git-upload-pack    protocol v2's capabilities
//        (with "Git-Protocol: version=2") or v0's ref advertisement
//   POST .../git-upload-pack                       ls-refs and fetch (v2), or
//        the v0 negotiation and pack
//   GET  .../info/refs?service=git-receive-pack    the push advertisement
//   POST .../git-receive-pack                      commands and pack, report
// Reads need read rights (anonymous reads of public repositories when they
// are on), pushes write rights; a repository the caller may not see
// answers as a missing one. Request bodies may come gzip-compressed (git
// compresses negotiations over 1 KiB); they are inflated with a bound.
// The protocol is lib/git's; the repository is a commits::GitRepository.
//
// Thread-safe; holds shared services only.
#pragma once

#include <cstdint>
#include <memory>

#include "catalogue/repos.h"
#include "commits/git_repository.h"
#include "git/receive_pack.h"
#include "git/upload_pack.h"
#include "web/http.h"

namespace hub {

class GitHttp {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::GitRepositories> git;
    git::UploadLimits upload{};
    // A push's bounds: pack bytes, objects, object size, delta and tree depth.
    git::ReceiveLimits receive{};
    // An upload-pack request body (wants and haves), inflated.
    uint64_t maxNegotiationBytes = uint64_t{64} << 20;
  };
  explicit GitHttp(Deps deps) : d_(std::move(deps)) {}

  void infoRefs(web::ResponseWriter& w, web::Request& r) const;
  void uploadPack(web::ResponseWriter& w, web::Request& r) const;
  void receivePack(web::ResponseWriter& w, web::Request& r) const;

 private:
  Deps d_;
};

// Whether a request asks for protocol v2 ("Git-Protocol: version=2", among
// other colon-separated keys).
bool wantsProtocolV2(const web::Request& r);

// A reader that inflates a gzip stream from `inner`, failing with
// kTooLarge once more than `limit` bytes came out and kInvalidArgument
// for data that is not gzip.
std::unique_ptr<base::Reader> gunzipReader(base::Reader& inner, uint64_t limit);

}  // namespace hub
