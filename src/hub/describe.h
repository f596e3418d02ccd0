// Describing repositories: the model and dataset info of a repository at a
// revision, and the model and dataset lists. A custom repository is
// described from its snapshot and record, at once after each commit; a
// mirrored one by the upstream hub's description, kept in the bucket once
// fetched (with "revision" set to the revision asked for).
#pragma once

#include <memory>
#include <string>

#include "base/lru.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "commits/accounting.h"
#include "commits/revisions.h"
#include "store/bucket.h"
#include "upstream/hub.h"
#include "web/http.h"

namespace hub {

class Describe {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<catalogue::RepoRecords> records;
    std::shared_ptr<catalogue::ResourceInfos> infos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<store::Bucket> bucket;
    std::shared_ptr<const upstream::Hub> hub;
    std::string endpoint;
    // The bytes a repository holds (usedStorage with expand); null: the
    // revision's files are summed instead.
    std::shared_ptr<commits::Accounting> accounting{};
  };
  explicit Describe(Deps deps);

  // GET /api/models/{id}[/revision/{rev}], /api/datasets/..., /api/{type}/...
  void modelInfo(web::ResponseWriter& w, web::Request& r) const;
  void datasetInfo(web::ResponseWriter& w, web::Request& r) const;
  void info(web::ResponseWriter& w, web::Request& r) const;
  // GET /api/info?dataset=ID.
  void datasetInfoByQuery(web::ResponseWriter& w, web::Request& r) const;
  void models(web::ResponseWriter& w, web::Request& r) const;
  void datasets(web::ResponseWriter& w, web::Request& r) const;

  // What a README's front matter says (cached by the README's content).
  struct CardData {
    std::vector<std::string> tags;
    std::string libraryName;
  };

 private:
  void describe(web::ResponseWriter& w, web::Request& r, const std::string& type, const std::string& path) const;
  void describeCustom(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                      const std::string& revision) const;
  void describeMirrored(web::ResponseWriter& w, web::Request& r, const catalogue::RepoRef& repo,
                        std::string revision) const;
  void list(web::ResponseWriter& w, web::Request& r, const std::string& type) const;
  CardData cardOf(const catalogue::RepoRef& repo, const commits::FileTree& files) const;

  Deps d_;
  // README front matter by the README's sha256.
  mutable base::LruCache<CardData> cards_;
};

}  // namespace hub
