// Repositories and their refs: creation (a record that makes the id
// custom, and a first commit, with the files the request carries), settings
// (visibility), branches and tags, deletion (deletion::Remover), and YAML
// validation (every document is valid).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/accounting.h"
#include "commits/commit_flow.h"
#include "commits/keeper.h"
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
    // Where moves and duplicates copy objects (server-side copies only).
    std::shared_ptr<store::Bucket> bucket;
    // What each repository holds (listOwn's storage); null: its main
    // branch's files are summed instead.
    std::shared_ptr<commits::Accounting> accounting{};
    // What a creation's first commit, a duplicate's and a squash run.
    std::shared_ptr<const commits::CommitFlow> flow{};
    // Collections: a branch or tag made at a commit says so first
    // (commits::Keeper); null: no collection runs.
    std::shared_ptr<commits::Keeper> keeper{};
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
  // POST /api/{type}/{id}/super-squash/{branch} {message?}: the branch
  // becomes one commit, without parent, holding its head's files, moved
  // by the commit path's compare-and-swap. The earlier commits stay
  // readable by id (nothing is removed).
  void superSquash(web::ResponseWriter& w, web::Request& r) const;
  // DELETE /api/models/{id}, /api/datasets/{id}, /api/repos/delete[/{id}].
  void deleteModel(web::ResponseWriter& w, web::Request& r) const;
  void deleteDataset(web::ResponseWriter& w, web::Request& r) const;
  void deleteRepo(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/validate-yaml.
  void validateYAML(web::ResponseWriter& w, web::Request& r) const;

  // POST /api/repos/move {fromRepo, toRepo, type}: the repository under a
  // new id (within or across owners the token may write); the old id then
  // answers with a redirect to the new one (redirectMoved) until a
  // repository is created under it. The objects are copied within the
  // bucket (server-side copies: no byte passes through this server), the
  // new record is written before them and the branch heads last, and the
  // old id's objects are removed after its record became the redirect.
  // Repositories holding files of earlier versions (kept under their id's
  // keys) are refused (412).
  void move(web::ResponseWriter& w, web::Request& r) const;
  // POST /api/{type}/{id}/duplicate {repository, private?, visibility?}: a
  // new repository with the files of the source's main branch in one fresh
  // commit; contents are copied within the bucket (Xet files share their
  // xorbs). Visibility: as asked, else the source's.
  void duplicate(web::ResponseWriter& w, web::Request& r) const;
  // GET /api/settings/repositories and
  // /api/organizations/{namespace}/settings/repositories: the repositories
  // of the owners the token holds (every owner for a token without limits;
  // the one namespace for the second form), each with the bytes of the
  // files of its main branch's head as its storage.
  void listOwn(web::ResponseWriter& w, web::Request& r) const;

  // The answer for a route of a repository that moved: a 307 to the same
  // path under the new id, when the caller may read it; false (nothing
  // written) for every other request.
  bool redirectMoved(web::ResponseWriter& w, const web::Request& r) const;

  // Files a creation request may carry, and their total size (they travel
  // inline in its JSON body).
  static constexpr size_t kMaxCreateFiles = 100;
  static constexpr size_t kMaxCreateBody = 16 << 20;

 private:
  // Says the commit a revision names is about to be named by a new branch
  // or tag (commits::Keeper), so that no collection removes it meanwhile.
  // The keep record written (left for a collection to remove).
  base::Result<commits::Kept> keepSource(const base::Context& ctx, const catalogue::RepoRef& repo,
                                         std::string_view revision) const;
  // A move's second pass, after the old id became a redirect: a commit that
  // another server let into the old id meanwhile (deletion marks are per
  // process) is copied too, and each branch head of the new id that nobody
  // moved since (`heads`: key -> the commit and ETag written) follows it.
  // Failures are logged.
  void catchUp(const catalogue::RepoRef& from, const catalogue::RepoRef& to, const std::vector<std::string>& copied,
               const std::map<std::string, std::pair<std::string, std::string>>& heads) const;
  // Removes what the bucket holds under the keys of a repository that has
  // no record (nothing when it holds nothing).
  base::Error clearLeftovers(const catalogue::RepoRef& repo) const;
  void remove(web::ResponseWriter& w, const web::Principal& who, const std::string& type, const std::string& id) const;
  Deps d_;
};

}  // namespace hub
