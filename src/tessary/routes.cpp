#include "tessary/routes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "reply/reply.h"
#include "tessary/audit.h"

namespace tessary {

namespace {

using HandlerFunc = std::function<void(const App&, ResponseWriter&, Request&)>;

struct RouteDef {
  std::vector<std::string> methods;  // empty: any method
  const char* path;
  // Takes the App as a parameter instead of capturing one, so the shared table can serve routers
  // built for different Apps.
  HandlerFunc handler;
  // For OWN_ROUTE this is the function's name as text, so renaming the function renames the route.
  // Names need not be unique: the two rows for /api/repos/delete share one.
  const char* name;
};

// A route of the server's own handlers, named after the function.
#define OWN_ROUTE(path, fn, ...) RouteDef{{__VA_ARGS__}, path, fn, #fn}
// A route of a Hub handler family: App::family's member function, under the
// route name given (authMW and the metrics know routes by name).
#define HUB_ROUTE(path, name, family, member, ...)                                                  \
  RouteDef{{__VA_ARGS__}, path,                                                                     \
           [](const App& app, ResponseWriter& w, Request& r) { app.family->member(w, r); }, name}

// The same for a route that names one repository: a repository that moved
// answers with a redirect to its new id first (Repositories::redirectMoved).
#define REPO_ROUTE(path, name, family, member, ...)                                                 \
  RouteDef{{__VA_ARGS__}, path,                                                                     \
           [](const App& app, ResponseWriter& w, Request& r) {                                      \
             if (app.repositories && app.repositories->redirectMoved(w, r)) return;                 \
             app.family->member(w, r);                                                              \
           },                                                                                       \
           name}

// A repository id of the routes: one segment or owner/name.
#define REPO "{repo_id:[^/]+(/[^/]+)?}"

// A route of git's smart HTTP protocol (hub/git_http.h); 404 on a server
// without git.
#define GIT_ROUTE(path, name, member, ...)                                                          \
  RouteDef{{__VA_ARGS__}, path,                                                                     \
           [](const App& app, ResponseWriter& w, Request& r) {                                      \
             if (app.repositories && app.repositories->redirectMoved(w, r)) return;                 \
             if (!app.git) return reply::error(w, base::errNotFound());                             \
             app.git->member(w, r);                                                                 \
           },                                                                                       \
           name}
// The repository of a git address: owner/name (or one segment), datasets
// and spaces under their type, never a path of the server's own routes.
#define GIT_REPO "/{repo_id:(?:(?:datasets|spaces|models)/)?(?!(?:api|ui|cas|admin)/)[^/]+(?:/[^/]+)?}"

// The writes: each request of these routes leaves an audit line
// (tessary/audit.h), whatever it was answered.
bool audited(std::string_view route) {
  static constexpr std::string_view kWrites[] = {
      "handlerCreateRepo",       "handlerMoveRepo",         "handlerDeleteRepo",        "handlerDeleteModelRepo",
      "handlerDeleteDatasetRepo", "handlerDuplicateRepo",   "handlerRepoSettings",      "handlerCommit",
      "handlerCreateBranch",     "handlerDeleteBranch",     "handlerCreateTag",         "handlerDeleteTag",
      "handlerDuplicateLfsFiles", "handlerSuperSquash",     "handlerDeleteLfsFiles",    "handlerSetQuota",
      "handlerCreateToken",      "handlerUpdateToken",      "handlerDeleteToken",       "handlerCreateNamedToken",
      "handlerRotateNamedToken", "handlerDeleteNamedToken", "handlerCreateDiscussion", "handlerChangeDiscussion",
      "handlerChangeDiscussionComment", "handlerCollect",   "handlerRecountUsage", "handlerGitReceivePack"};
  for (auto name : kWrites)
    if (route == name) return true;
  return false;
}

// Order matters: the first route whose template and method match wins.
const std::vector<RouteDef>& routeTable() {
  static const std::vector<RouteDef> table = {
      OWN_ROUTE("/", handlerIndex),
      // One segment only, so that a repository of an owner named "ui"
      // still reaches the routes below (/ui/name/resolve/...).
      OWN_ROUTE("/ui", handlerUIRedirect, "GET", "HEAD"),
      OWN_ROUTE("/ui/", handlerUI, "GET", "HEAD"),
      // Three fixed segments, so no route of a repository "ui/files" is taken.
      OWN_ROUTE("/ui/files/{type:models|datasets}/{repo_id:[^/]+(/[^/]+)?}/resolve/{filename:.*}", handlerUIFile,
                "GET", "HEAD"),
      OWN_ROUTE("/ui/parts", handlerUIPart, "PUT"),
      // The page's libraries (built in with it) under /ui/vendor/.
      OWN_ROUTE("/ui/{folder:vendor}/{file}", handlerUI, "GET", "HEAD"),
      OWN_ROUTE("/ui/{file}", handlerUI, "GET", "HEAD"),
      OWN_ROUTE("/metrics", handlerMetrics, "GET"),
      // The CAS API of Xet (hub/cas_api.h), before the catch-all resolve row.
      HUB_ROUTE("/cas/v1/xorbs/{prefix}/{hash}", "handlerXetXorb", casApi, xorb, "POST", "HEAD"),
      HUB_ROUTE("/cas/v1/shards", "handlerXetShard", casApi, shard, "POST"),
      HUB_ROUTE("/cas/v1/chunks/{prefix}/{hash}", "handlerXetChunk", casApi, chunk, "GET"),
      HUB_ROUTE("/cas/v2/reconstructions/{hash}", "handlerXetReconstruction", casApi, reconstruction, "GET"),
      HUB_ROUTE("/cas/v1/reconstructions/{hash}", "handlerXetReconstructionV1", casApi, reconstructionV1, "GET"),
      HUB_ROUTE("/cas/v1/files/{hash}", "handlerXetFile", casApi, file, "HEAD"),
      REPO_ROUTE("/{repo_id:.+}/resolve/{filename:.*}", "handlerResolve", downloads, resolve, "HEAD", "GET"),
      REPO_ROUTE("/{repo_id:.+}/raw/{filename:.*}", "handlerRaw", downloads, raw, "HEAD", "GET"),
      REPO_ROUTE("/{repo_id:.+}.git/info/lfs/objects/batch", "handlerLfsBatch", uploads, lfsBatch, "POST"),
      // Git's smart HTTP protocol, with and without ".git" after the name.
      GIT_ROUTE(GIT_REPO ".git/info/refs", "handlerGitInfoRefs", infoRefs, "GET"),
      GIT_ROUTE(GIT_REPO ".git/git-upload-pack", "handlerGitUploadPack", uploadPack, "POST"),
      GIT_ROUTE(GIT_REPO ".git/git-receive-pack", "handlerGitReceivePack", receivePack, "POST"),
      GIT_ROUTE(GIT_REPO "/info/refs", "handlerGitInfoRefs", infoRefs, "GET"),
      GIT_ROUTE(GIT_REPO "/git-upload-pack", "handlerGitUploadPack", uploadPack, "POST"),
      GIT_ROUTE(GIT_REPO "/git-receive-pack", "handlerGitReceivePack", receivePack, "POST"),
      HUB_ROUTE("/api/repos/create", "handlerCreateRepo", repositories, create, "POST"),
      HUB_ROUTE("/api/repos/move", "handlerMoveRepo", repositories, move, "POST"),
      // Before the repository-info routes, which would take "settings" for a type.
      HUB_ROUTE("/api/settings/repositories", "handlerOwnRepos", repositories, listOwn, "GET"),
      HUB_ROUTE("/api/organizations/{namespace}/settings/repositories", "handlerOwnRepos", repositories, listOwn, "GET"),
      HUB_ROUTE("/api/validate-yaml", "handlerValidateYAML", repositories, validateYAML, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/preupload/{revision:.+}", "handlerPreupload", uploads, preupload, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/commit/{revision:.+}", "handlerCommit", uploads, commit, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/branch/{revision:.+}", "handlerCreateBranch", repositories, branch, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/branch/{revision:.+}", "handlerDeleteBranch", repositories, branch, "DELETE"),
      REPO_ROUTE("/api/{type}/" REPO "/tag/{revision:.+}", "handlerCreateTag", repositories, tag, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/tag/{revision:.+}", "handlerDeleteTag", repositories, tag, "DELETE"),
      REPO_ROUTE("/api/{type}/" REPO "/settings", "handlerRepoSettings", repositories, settings, "PUT"),
      REPO_ROUTE("/api/{type}/" REPO "/super-squash/{revision:.+}", "handlerSuperSquash", repositories, superSquash,
                 "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/xet-write-token/{revision:.*}", "handlerXetWriteToken", xet, writeToken, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/xet-read-token/{revision:.*}", "handlerXetReadToken", xet, readToken, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/tree/{revision:.*}", "handlerRepoTree", browse, tree, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/paths-info/{revision:.+}", "handlerRepoPathsInfo", browse, pathsInfo, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/commits/{revision:.*}", "handlerRepoCommits", browse, commits, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/duplicate", "handlerDuplicateRepo", repositories, duplicate, "POST"),
      // Before the repository-info routes, which would take the "/refs" and "/stored/...".
      REPO_ROUTE("/api/{type}/" REPO "/refs", "handlerRepoRefs", browse, refs, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/stored/{revision:.*}", "handlerRepoStored", browse, stored, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/lfs-files/duplicate", "handlerDuplicateLfsFiles", uploads, duplicateLfsFiles,
                 "POST"),
      // Discussions and pull requests (hub/discussions.h).
      REPO_ROUTE("/api/{type}/" REPO "/discussions", "handlerListDiscussions", discussions, list, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/discussions", "handlerCreateDiscussion", discussions, create, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/discussions/{num:[0-9]+}", "handlerDiscussionDetails", discussions, details,
                 "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/discussions/{num:[0-9]+}/{action:comment|title|status|merge}",
                 "handlerChangeDiscussion", discussions, change, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/discussions/{num:[0-9]+}/comment/{comment:[0-9a-fA-F]+}/{action:edit|hide}",
                 "handlerChangeDiscussionComment", discussions, changeComment, "POST"),
      REPO_ROUTE("/api/{type}/" REPO "/lfs-files", "handlerLfsFiles", storage, lfsFiles, "GET"),
      REPO_ROUTE("/api/{type}/" REPO "/lfs-files/batch", "handlerDeleteLfsFiles", storage, deleteLfsFiles, "POST"),
      // Anything else under a repository (routes this server
      // does not have) is the Hub's 404: after every route under a
      // repository, before the repository-info routes, which would read the
      // rest as part of the id. ".../revision/REV" stays theirs, for an
      // owner/name id and for a one-segment one. HEAD is left out, so a
      // HEAD of a route above still answers 405 with the methods it takes.
      OWN_ROUTE("/api/{type:models|datasets|spaces}/{owner}/{name:(?!revision$)[^/]+}/{rest:(?!revision(/|$)).+}",
                handlerUnknownRepoRoute, "GET", "POST", "PUT", "PATCH", "DELETE"),
      REPO_ROUTE("/api/datasets/{repo_id:.*}", "handlerDatasetRepoInfo", describe, datasetInfo, "GET"),
      HUB_ROUTE("/api/datasets/{repo_id:.*}", "handlerDeleteDatasetRepo", repositories, deleteDataset, "DELETE"),
      REPO_ROUTE("/api/models/{repo_id:.*}", "handlerModelRepoInfo", describe, modelInfo, "GET"),
      HUB_ROUTE("/api/models/{repo_id:.*}", "handlerDeleteModelRepo", repositories, deleteModel, "DELETE"),
      HUB_ROUTE("/api/repos/delete", "handlerDeleteRepo", repositories, deleteRepo, "DELETE"),
      HUB_ROUTE("/api/repos/delete/{repo_id:.*}", "handlerDeleteRepo", repositories, deleteRepo, "DELETE"),
      REPO_ROUTE("/api/{type}/{repo_id:.*}", "handlerMetadata", describe, info, "GET"),
      HUB_ROUTE("/api/lfs/objects/{type}/{org}/{repo_id}/{oid}", "handlerLfsUpload", uploads, lfsUpload, "PUT"),
      // The upload links of earlier versions.
      HUB_ROUTE("/api/lfs/upload/{type}/{org}/{repo_id}/{revision}/{path:.*}", "handlerLfsUpload", uploads,
                lfsUpload, "PUT"),
      HUB_ROUTE("/api/models", "handlerModels", describe, models, "GET"),
      HUB_ROUTE("/api/datasets", "handlerDatasets", describe, datasets, "GET"),
      HUB_ROUTE("/api/complete_multipart", "handlerCompleteMultipart", uploads, completeMultipart, "POST"),
      HUB_ROUTE("/api/lfs/verify/{type}/{org}/{repo_id}/{oid}", "handlerLfsVerify", uploads, lfsVerify, "POST"),
      HUB_ROUTE("/api/info", "handlerDatasetInfo", describe, datasetInfoByQuery, "GET"),
      OWN_ROUTE("/api/whoami-v2", handlerWhoAmI, "GET"),
      OWN_ROUTE("/admin/token", handlerGetToken, "GET"),
      OWN_ROUTE("/admin/token", handlerCreateToken, "POST"),
      OWN_ROUTE("/admin/token", handlerUpdateToken, "PUT"),
      OWN_ROUTE("/admin/token", handlerDeleteToken, "DELETE"),
      OWN_ROUTE("/admin/tokens", handlerGetAllTokens, "GET"),
      OWN_ROUTE("/admin/tokens", handlerCreateNamedToken, "POST"),
      OWN_ROUTE("/admin/tokens/{name}", handlerRotateNamedToken, "PUT"),
      OWN_ROUTE("/admin/tokens/{name}", handlerDeleteNamedToken, "DELETE"),
      OWN_ROUTE("/admin/mirror/prefetch", handlerMirrorPrefetch, "POST"),
      OWN_ROUTE("/admin/mirror/jobs", handlerMirrorJobs, "GET"),
      OWN_ROUTE("/admin/mirror/jobs/{id}", handlerMirrorJob, "GET"),
      OWN_ROUTE("/admin/mirror/usage", handlerMirrorUsage, "GET"),
      OWN_ROUTE("/admin/audit", handlerAudit, "GET"),
      OWN_ROUTE("/admin/usage", handlerUsage, "GET"),
      OWN_ROUTE("/admin/usage/recount", handlerRecountUsage, "POST"),
      OWN_ROUTE("/admin/usage/{owner}", handlerOwnerUsage, "GET"),
      OWN_ROUTE("/admin/quotas/{owner}", handlerSetQuota, "PUT"),
      OWN_ROUTE("/admin/gc", handlerCollect, "POST"),
  };
  return table;
}

#undef REPO
#undef GIT_REPO
#undef GIT_ROUTE
#undef REPO_ROUTE
#undef HUB_ROUTE
#undef OWN_ROUTE

}  // namespace

web::Router NewRouter(const App& app, web::Middleware middleware) {
  web::Router router;
  // The audit line is written outside the middleware, so that refused
  // writes (401, 403) leave one too.
  if (app.audit) {
    router.use([audit = app.audit, middleware = std::move(middleware)](web::Handler next) {
      web::Handler inner = middleware ? middleware(std::move(next)) : std::move(next);
      web::Handler logged = auditRequests(audit, inner);
      return web::Handler([inner = std::move(inner), logged = std::move(logged)](ResponseWriter& w, Request& r) {
        audited(r.route) ? logged(w, r) : inner(w, r);
      });
    });
  } else {
    router.use(std::move(middleware));
  }
  for (const RouteDef& def : routeTable()) {
    if (std::string_view(def.name) == "handlerMetrics" && app.metricsAccess == MetricsAccess::off) continue;
    auto handler = [&app, fn = def.handler](ResponseWriter& w, Request& r) { fn(app, w, r); };
    if (auto err = router.handle(def.path, handler, def.methods, def.name))
      TLOG("route " + std::string(def.path) + " not registered: " + err.text());
  }
  return router;
}

}  // namespace tessary
