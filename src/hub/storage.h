// Storage of custom repositories as the Hub shows it: the LFS files a
// repository holds (GET /api/{type}/{id}/lfs-files, paged) and their
// permanent deletion (POST /api/{type}/{id}/lfs-files/batch
// {"deletions": {"sha": [...], "rewriteHistory": bool}}), as
// huggingface_hub's list_lfs_files and permanently_delete_lfs_files call
// them. Both need write access to the repository.
//
// A purge removes the repository's own copy of the content (content is
// kept per repository, so no other repository loses it) and its Xet
// records, and marks it purged; commits are not rewritten: a revision that
// names the file answers 404 EntryNotFound saying it was purged. Xet
// xorbs are shared and stay for a collection.
#pragma once

#include <memory>
#include <string>

#include "catalogue/repos.h"
#include "commits/accounting.h"
#include "commits/revisions.h"
#include "store/bucket.h"
#include "web/http.h"

namespace hub {

class Storage {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<commits::Accounting> accounting{};
    std::shared_ptr<store::Bucket> bucket;
    std::string endpoint;
  };
  explicit Storage(Deps deps) : d_(std::move(deps)) {}

  // Items {fileOid, oid (the content's sha256), filename, size, pushedAt,
  // ref, xetHash?, commits? (with expand=commits: every stored commit that
  // names it)}, 1000 a page by default (limit, cursor, Link rel="next").
  void lfsFiles(web::ResponseWriter& w, web::Request& r) const;
  void deleteLfsFiles(web::ResponseWriter& w, web::Request& r) const;

  // The most shas one deletion request takes (the client sends 1000).
  static constexpr size_t kMaxDeletions = 1000;

 private:
  Deps d_;
};

// The error of a file whose content was purged (404, EntryNotFound).
base::Error purgedFile(const catalogue::RepoRef& repo, std::string_view revision, std::string_view path);

}  // namespace hub
