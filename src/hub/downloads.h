// Downloads: HEAD and GET of /{repo_id}/resolve/{revision}/{path}. File
// bytes never pass through the server: a stored file is answered with a
// redirect to a presigned store URL on the public host, a file of a mirrored
// repository that is not stored yet with a redirect upstream while a
// background copy puts it into the bucket.
#pragma once

#include <memory>

#include "catalogue/repos.h"
#include "hub/common.h"
#include "catalogue/resource_infos.h"
#include "commits/contents.h"
#include "commits/accounting.h"
#include "commits/revisions.h"
#include "store/bucket.h"
#include "upstream/budget.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "hub/gated.h"
#include "hub/xet.h"
#include "web/http.h"

namespace hub {

class Downloads {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<commits::Contents> contents;
    std::shared_ptr<catalogue::ResourceInfos> infos;
    std::shared_ptr<store::Bucket> bucket;
    std::shared_ptr<const upstream::Hub> hub;
    std::shared_ptr<upstream::Mirror> mirror;
    // Files stored through Xet; null without Xet.
    std::shared_ptr<const Xet> xet;
    LinkExpiry linkExpiry{};
    // Whether a mirrored repository is gated or private (its links last
    // as long as a private repository's); null: none is. Who may read
    // them is checked with every read (hub::installGatedRepos).
    std::shared_ptr<GatedRepos> gated;
    // Told of each download served from a mirrored copy; may be null.
    std::shared_ptr<upstream::Budget> budget;
    // TESSARY_MIRROR_MISS=stream: a file not copied yet streams through
    // the server from the copy's single upstream pass (no redirect
    // upstream).
    bool streamMisses = false;
    // Purged content (answered as such); null: none is looked for.
    std::shared_ptr<commits::Accounting> accounting{};
  };
  explicit Downloads(Deps deps) : d_(std::move(deps)) {}

  void resolve(web::ResponseWriter& w, web::Request& r) const;
  // HEAD and GET of /{repo_id}/raw/{revision}/{path}: the file as git holds
  // it, answered here (an LFS file's pointer, a regular file's bytes); the
  // clients ask it whether a file exists.
  void raw(web::ResponseWriter& w, web::Request& r) const;

 private:
  struct Target {
    catalogue::RepoRef repo;
    std::string revision;
    std::string path;
  };
  // The repository, revision and path of a download route.
  static base::Result<Target> targetOf(catalogue::Repos& repos, const web::Request& r);

  // The purged file's error when its content was purged (and not uploaded
  // again); none otherwise.
  base::Error refusePurged(const catalogue::RepoRef& repo, std::string_view revision,
                           const commits::Entry& entry) const;
  void resolveCustom(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                     const std::string& revision, const std::string& path) const;
  void resolveLegacyFile(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                         const commits::Snapshot& snap, const std::string& revision, const std::string& path) const;
  void resolveMirrored(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                       const std::string& revision, const std::string& path) const;
  void answerFromUpstream(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                          const std::string& revision, const std::string& commit, const std::string& path,
                          const std::string& key) const;
  // The answer of stream mode: the bytes (or the range asked) from the
  // copy of `key` as they arrive.
  // `copy` is the copy's broadcast (null when no copy runs); `etag` the
  // file's ETag (its sha256 for an LFS file).
  void streamMiss(web::ResponseWriter& w, const web::Request& r, const std::string& source, const std::string& key,
                  int64_t size, std::shared_ptr<upstream::Broadcast> copy, const std::string& etag) const;

  Deps d_;
};

}  // namespace hub
