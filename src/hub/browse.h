// Browsing a repository: the tree of a revision, paths-info, the refs, the
// commit history, and which files the bucket holds. Custom repositories
// are answered from their snapshots; mirrored ones from the upstream hub
// (proxied, the client's query passed on, never its Authorization), or
// from a record of an earlier version where the bucket holds one.
#pragma once

#include <memory>
#include <string>

#include "catalogue/repos.h"
#include "commits/revisions.h"
#include "store/bucket.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "web/http.h"

namespace hub {

class Browse {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<store::Bucket> bucket;
    std::shared_ptr<const upstream::Hub> hub;
    std::shared_ptr<upstream::Mirror> mirror;
    std::string endpoint;  // this server's public base URL
  };
  explicit Browse(Deps deps) : d_(std::move(deps)) {}

  void tree(web::ResponseWriter& w, web::Request& r) const;
  void pathsInfo(web::ResponseWriter& w, web::Request& r) const;
  void refs(web::ResponseWriter& w, web::Request& r) const;
  void commits(web::ResponseWriter& w, web::Request& r) const;
  // This server's own: which files of a folder the bucket holds, and which
  // it is copying from the upstream hub.
  void stored(web::ResponseWriter& w, web::Request& r) const;

  // The most paths one paths-info call may ask for.
  static constexpr size_t kMaxPathsPerCall = 1000;

 private:
  Deps d_;
};

}  // namespace hub
