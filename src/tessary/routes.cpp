#include "tessary/routes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "hub/handlers.h"

namespace tessary {

namespace {

using namespace hub;  // the Hub API handlers of the table

// A handler of the server's own routes (over tessary::App) or of the Hub
// (over its base, hub::App).
using HandlerFunc = std::function<void(const App&, ResponseWriter&, Request&)>;

struct RouteDef {
  std::vector<std::string> methods;  // empty: any method
  const char* path;
  HandlerFunc handler;
  const char* name;
};

#define TESSARY_ROUTE(path, fn, ...) RouteDef{{__VA_ARGS__}, path, fn, #fn}

// Order matters: the first route whose template and method match wins.
const std::vector<RouteDef>& routeTable() {
  static const std::vector<RouteDef> table = {
      TESSARY_ROUTE("/", handlerIndex),
      // One segment only, so that a repository of an owner named "ui"
      // still reaches the routes below (/ui/name/resolve/...).
      TESSARY_ROUTE("/ui", handlerUIRedirect, "GET", "HEAD"),
      TESSARY_ROUTE("/ui/", handlerUI, "GET", "HEAD"),
      TESSARY_ROUTE("/ui/{file}", handlerUI, "GET", "HEAD"),
      TESSARY_ROUTE("/metrics", handlerMetrics, "GET"),
      TESSARY_ROUTE("/{repo_id:.+}/resolve/{filename:.*}", handlerResolve, "HEAD", "GET"),
      TESSARY_ROUTE("/{repo_id:.+}.git/info/lfs/objects/batch", handlerLfsBatch, "POST"),
      TESSARY_ROUTE("/api/repos/create", handlerCreateRepo, "POST"),
      TESSARY_ROUTE("/api/validate-yaml", handlerValidateYAML, "POST"),
      TESSARY_ROUTE("/api/{type}/{repo_id:.+}/preupload/{revision}", handlerPreupload, "POST"),
      TESSARY_ROUTE("/api/{type}/{repo_id:.+}/commit/{revision}", handlerCommit, "POST"),
      TESSARY_ROUTE("/api/{type}/{repo_id:.+}/branch/{revision}", handlerCreateBranch, "POST"),
      TESSARY_ROUTE("/api/datasets/{org}/{repo_id}/tree/{revision:.*}", handlerRepoTree, "GET"),
      TESSARY_ROUTE("/api/datasets/{repo_id}/tree/{revision:.*}", handlerRepoTree, "GET"),
      TESSARY_ROUTE("/api/models/{org}/{repo_id}/tree/{revision:.*}", handlerRepoTree, "GET"),
      TESSARY_ROUTE("/api/models/{repo_id}/tree/{revision:.*}", handlerRepoTree, "GET"),
      TESSARY_ROUTE("/api/datasets/{org}/{repo_id}/paths-info/{revision}", handlerRepoPathsInfo, "POST"),
      TESSARY_ROUTE("/api/datasets/{repo_id}/paths-info/{revision}", handlerRepoPathsInfo, "POST"),
      TESSARY_ROUTE("/api/models/{org}/{repo_id}/paths-info/{revision}", handlerRepoPathsInfo, "POST"),
      TESSARY_ROUTE("/api/models/{repo_id}/paths-info/{revision}", handlerRepoPathsInfo, "POST"),
      // Before the repository-info routes, which would take the "/refs" and "/stored/...".
      TESSARY_ROUTE("/api/models/{repo_id:[^/]+(/[^/]+)?}/refs", handlerRepoRefs, "GET"),
      TESSARY_ROUTE("/api/datasets/{repo_id:[^/]+(/[^/]+)?}/refs", handlerRepoRefs, "GET"),
      TESSARY_ROUTE("/api/models/{repo_id:[^/]+(/[^/]+)?}/stored/{revision:.*}", handlerRepoStored, "GET"),
      TESSARY_ROUTE("/api/datasets/{repo_id:[^/]+(/[^/]+)?}/stored/{revision:.*}", handlerRepoStored, "GET"),
      TESSARY_ROUTE("/api/datasets/{repo_id:.*}", handlerDatasetRepoInfo, "GET"),
      TESSARY_ROUTE("/api/datasets/{repo_id:.*}", handlerDeleteDatasetRepo, "DELETE"),
      TESSARY_ROUTE("/api/models/{repo_id:.*}", handlerModelRepoInfo, "GET"),
      TESSARY_ROUTE("/api/models/{repo_id:.*}", handlerDeleteModelRepo, "DELETE"),
      TESSARY_ROUTE("/api/repos/delete", handlerDeleteRepo, "DELETE"),
      TESSARY_ROUTE("/api/repos/delete/{repo_id:.*}", handlerDeleteRepo, "DELETE"),
      TESSARY_ROUTE("/api/{type}/{repo_id:.*}", handlerMetadata, "GET"),
      TESSARY_ROUTE("/api/lfs/upload/{type}/{org}/{repo_id}/{revision}/{path:.*}", handlerLfsUpload, "PUT"),
      TESSARY_ROUTE("/api/models", handlerModels, "GET"),
      TESSARY_ROUTE("/api/datasets", handlerDatasets, "GET"),
      TESSARY_ROUTE("/api/complete_multipart", handlerCompleteMultipart, "POST"),
      TESSARY_ROUTE("/api/info", handlerDatasetInfo, "GET"),
      TESSARY_ROUTE("/api/whoami-v2", handlerWhoAmI, "GET"),
      TESSARY_ROUTE("/admin/token", handlerGetToken, "GET"),
      TESSARY_ROUTE("/admin/token", handlerCreateToken, "POST"),
      TESSARY_ROUTE("/admin/token", handlerUpdateToken, "PUT"),
      TESSARY_ROUTE("/admin/token", handlerDeleteToken, "DELETE"),
      TESSARY_ROUTE("/admin/tokens", handlerGetAllTokens, "GET"),
  };
  return table;
}

#undef TESSARY_ROUTE

}  // namespace

web::Router NewRouter(const App& app, web::Middleware middleware) {
  web::Router router;
  router.use(std::move(middleware));
  for (const RouteDef& def : routeTable()) {
    if (std::string_view(def.name) == "handlerMetrics" && app.metricsAccess == MetricsAccess::off) continue;
    auto handler = [&app, fn = def.handler](ResponseWriter& w, Request& r) { fn(app, w, r); };
    if (auto err = router.handle(def.path, handler, def.methods, def.name))
      TLOG("route " + std::string(def.path) + " not registered: " + err.text());
  }
  return router;
}

}  // namespace tessary
