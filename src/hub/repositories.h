// Repositories and their refs: creation (a record that makes the id
// custom, and a first commit, with the files the request carries), settings
// (visibility), branches and tags, deletion (deletion::Remover), and YAML
// validation (every document is valid).
#pragma once

#include <memory>
#include <string>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/contents.h"
#include "commits/revisions.h"
#include "deletion/remover.h"
#include "web/http.h"

namespace hub {

class Repositories {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<catalogue::RepoRecords> records;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<commits::Contents> contents;
    std::shared_ptr<deletion::Remover> remover;
    std::string endpoint;
  };
  explicit Repositories(Deps deps) : d_(std::move(deps)) {}

  // POST /api/repos/create.
  void create(web::ResponseWriter& w, web::Request& r) const;
  // PUT /api/{type}/{id}/settings.
  void settings(web::ResponseWriter& w, web::Request& r) const;
  // POST and DELETE /api/{type}/{id}/branch/{branch}.
  void branch(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/{type}/{id}/tag/{revision} and DELETE /api/{type}/{id}/tag/{tag}.
  void tag(web::ResponseWriter& w, web::Request& r) const;
  // DELETE /api/models/{id}, /api/datasets/{id}, /api/repos/delete[/{id}].
  void deleteModel(web::ResponseWriter& w, web::Request& r) const;
  void deleteDataset(web::ResponseWriter& w, web::Request& r) const;
  void deleteRepo(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/validate-yaml.
  void validateYAML(web::ResponseWriter& w, web::Request& r) const;

  // Files a creation request may carry, and their total size (they travel
  // inline in its JSON body).
  static constexpr size_t kMaxCreateFiles = 100;
  static constexpr size_t kMaxCreateBody = 16 << 20;

 private:
  // Removes what the bucket holds under the keys of a repository that has
  // no record (nothing when it holds nothing).
  base::Error clearLeftovers(const catalogue::RepoRef& repo) const;
  void remove(web::ResponseWriter& w, const web::Principal& who, const std::string& type, const std::string& id) const;
  Deps d_;
};

}  // namespace hub
