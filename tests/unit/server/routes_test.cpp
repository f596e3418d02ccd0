// The route table: which request reaches which handler with which variables.
// The middleware under test records the matched route instead of running
// the handler, so no service is needed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tessary/routes.h"
#include "web/testing.h"

namespace {

using web::Request;
using web::ResponseRecorder;
using web::ResponseWriter;

// What the middleware saw on the last request. An empty route with empty vars means that the
// request did not get to the middleware, as serve clears both before each call.
struct Reached {
  std::string route;
  std::map<std::string, std::string> vars;
};

// GoogleTest builds a new fixture for each TEST_F, so the counter starts at 0 in each test and
// adds up over the requests of that test. The middleware captures this fixture by pointer, so the
// router must not be used after the fixture is gone.
class RoutesTest : public ::testing::Test {
 protected:
  // Declared before router because members are initialised in this order and NewRouter takes app.
  // The counter and reached, which the middleware writes to, come before it for the same reason.
  // Destruction runs in reverse, so the router goes first.
  tessary::App app;
  // serve does not reset this, so a test can compare the total with the number of its requests, or
  // expect 0 where the router is to answer by itself.
  int middlewareRuns = 0;
  Reached reached;
  // The outer lambda wraps a handler, and the inner one runs for each request. By then the router
  // has filled in r.route and r.vars, so the match can be read without the handler's help.
  web::Router router = tessary::NewRouter(app, [this](web::Handler) {
    return [this](ResponseWriter& w, Request& r) {
      ++middlewareRuns;
      reached = {r.route, r.vars};
      // None of the router's own answers expected below (301, 404, 405) is 299, so this status
      // shows that the middleware wrote the response.
      w.writeHeader(299);
    };
  });

  // Sends one request through the router and returns the recorded response; the match is left in
  // reached, to be read before the next call. The target is written as on a request line and may
  // hold a query or percent escapes, such as refs%2Fpr%2F1, which the table expects back as
  // refs/pr/1.
  ResponseRecorder serve(const std::string& method, const std::string& target) {
    Request r = web::newTestRequest(method, target);
    ResponseRecorder w;
    // Without this reset, a request that the router answers itself would leave the match of the
    // request before it, and a stale route could pass for a right one.
    reached = {};
    router.serve(w, r);
    return w;
  }
};

using Vars = std::map<std::string, std::string>;

// One request and the match it must give. Rows share no state but the run counter, so their order
// does not matter and a new row can go anywhere.
struct RouteCase {
  const char* method;
  // The targets of GET rows are sent again with HEAD in HeadOnlyOnIndexResolveAndPage. A new GET
  // row must therefore also refuse HEAD with 405, unless its handler is one that test skips.
  const char* target;
  // Must equal the text the router puts into r.route, character for character.
  const char* handler;
  // The whole map is compared, so a variable too many fails just like a missing one. An empty
  // value is not the same as no variable: /api/models/name/tree/ must give an empty revision,
  // while /api/repos/delete must give no repo_id at all.
  Vars vars;
};

// Where a path can be cut in several places, the rows fix which cut wins. /a/resolve/b/resolve/c
// splits at the last resolve, giving repo_id a/resolve/b and filename c.
// /api/models/stored/stored/v1 takes the first stored as the repository and the second as the
// route word. In the tree rows the revision takes the rest of the path, such as main/sub/dir, but
// the LFS upload row cuts main from dir/file.bin. The LFS verify, upload and objects rows put the
// owner in org and only the name in repo_id.
const RouteCase kRouteCases[] = {
    {"GET", "/", "handlerIndex", {}},
    {"POST", "/", "handlerIndex", {}},
    {"HEAD", "/", "handlerIndex", {}},
    {"GET", "/ui", "handlerUIRedirect", {}},
    {"GET", "/ui/", "handlerUI", {}},
    {"GET", "/ui/app.js", "handlerUI", {{"file", "app.js"}}},
    {"GET", "/ui/org/resolve/main/app.js", "handlerResolve", {{"repo_id", "ui/org"}, {"filename", "main/app.js"}}},
    {"GET", "/ui/vendor/marked.js", "handlerUI", {{"folder", "vendor"}, {"file", "marked.js"}}},
    {"GET", "/ui/files/models/o/n/resolve/main/a/b.txt", "handlerUIFile",
     {{"type", "models"}, {"repo_id", "o/n"}, {"filename", "main/a/b.txt"}}},
    {"GET", "/ui/files/datasets/n/resolve/main/c.csv", "handlerUIFile",
     {{"type", "datasets"}, {"repo_id", "n"}, {"filename", "main/c.csv"}}},
    {"PUT", "/ui/parts", "handlerUIPart", {}},
    // Repositories of the owner "ui" named like the page's routes stay the Hub's.
    {"GET", "/ui/files/resolve/main/models/o/resolve/x", "handlerResolve",
     {{"repo_id", "ui/files/resolve/main/models/o"}, {"filename", "x"}}},
    {"GET", "/ui/vendor/resolve/main/x", "handlerResolve", {{"repo_id", "ui/vendor"}, {"filename", "main/x"}}},
    {"GET", "/ORG/NAME/resolve/main/a/b.txt", "handlerResolve", {{"repo_id", "ORG/NAME"}, {"filename", "main/a/b.txt"}}},
    {"HEAD", "/ORG/NAME/resolve/main/a/b.txt", "handlerResolve", {{"repo_id", "ORG/NAME"}, {"filename", "main/a/b.txt"}}},
    {"GET", "/a/resolve/b/resolve/c", "handlerResolve", {{"repo_id", "a/resolve/b"}, {"filename", "c"}}},
    {"GET", "/datasets/o/n/resolve/refs%2Fpr%2F1/x.json", "handlerResolve",
     {{"repo_id", "datasets/o/n"}, {"filename", "refs/pr/1/x.json"}}},
    {"POST", "/org/name.git/info/lfs/objects/batch", "handlerLfsBatch", {{"repo_id", "org/name"}}},
    {"POST", "/api/lfs/verify/datasets/org/name/abc", "handlerLfsVerify",
     {{"type", "datasets"}, {"org", "org"}, {"repo_id", "name"}, {"oid", "abc"}}},
    // Git's smart HTTP, with and without ".git", datasets under their type.
    {"GET", "/org/name.git/info/refs", "handlerGitInfoRefs", {{"repo_id", "org/name"}}},
    {"GET", "/org/name/info/refs", "handlerGitInfoRefs", {{"repo_id", "org/name"}}},
    {"GET", "/gpt2.git/info/refs", "handlerGitInfoRefs", {{"repo_id", "gpt2"}}},
    {"POST", "/org/name.git/git-upload-pack", "handlerGitUploadPack", {{"repo_id", "org/name"}}},
    {"POST", "/datasets/org/name/git-upload-pack", "handlerGitUploadPack", {{"repo_id", "datasets/org/name"}}},
    {"POST", "/datasets/org/name.git/git-receive-pack", "handlerGitReceivePack", {{"repo_id", "datasets/org/name"}}},
    {"POST", "/org/name/git-receive-pack", "handlerGitReceivePack", {{"repo_id", "org/name"}}},
    // Files named like git's routes stay files; the server's own paths stay its own.
    {"GET", "/org/name/resolve/main/info/refs", "handlerResolve", {{"repo_id", "org/name"}, {"filename", "main/info/refs"}}},
    {"GET", "/api/models/org/name/info/refs", "handlerUnknownRepoRoute",
     {{"type", "models"}, {"owner", "org"}, {"name", "name"}, {"rest", "info/refs"}}},
    {"POST", "/api/repos/create", "handlerCreateRepo", {}},
    {"POST", "/api/validate-yaml", "handlerValidateYAML", {}},
    {"POST", "/api/models/org/name/preupload/main", "handlerPreupload",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"POST", "/api/datasets/org/name/commit/main", "handlerCommit",
     {{"type", "datasets"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"POST", "/api/models/org/name/branch/dev", "handlerCreateBranch",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "dev"}}},
    {"POST", "/api/models/org/name/branch/feature/x", "handlerCreateBranch",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "feature/x"}}},
    {"DELETE", "/api/models/org/name/branch/dev", "handlerDeleteBranch",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "dev"}}},
    {"POST", "/api/models/org/name/tag/main", "handlerCreateTag",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"DELETE", "/api/datasets/org/name/tag/v1", "handlerDeleteTag",
     {{"type", "datasets"}, {"repo_id", "org/name"}, {"revision", "v1"}}},
    {"PUT", "/api/models/org/name/settings", "handlerRepoSettings", {{"type", "models"}, {"repo_id", "org/name"}}},
    {"GET", "/api/models/org/name/commits/main", "handlerRepoCommits",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"GET", "/api/datasets/ORG/NAME/tree/REV", "handlerRepoTree",
     {{"type", "datasets"}, {"repo_id", "ORG/NAME"}, {"revision", "REV"}}},
    {"GET", "/api/datasets/NAME/tree/main/sub/dir", "handlerRepoTree",
     {{"type", "datasets"}, {"repo_id", "NAME"}, {"revision", "main/sub/dir"}}},
    {"GET", "/api/models/org/name/tree/main", "handlerRepoTree",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"GET", "/api/models/name/tree/", "handlerRepoTree", {{"type", "models"}, {"repo_id", "name"}, {"revision", ""}}},
    {"POST", "/api/datasets/org/name/paths-info/main", "handlerRepoPathsInfo",
     {{"type", "datasets"}, {"repo_id", "org/name"}, {"revision", "main"}}},
    {"POST", "/api/datasets/name/paths-info/main", "handlerRepoPathsInfo",
     {{"type", "datasets"}, {"repo_id", "name"}, {"revision", "main"}}},
    {"POST", "/api/models/org/name/paths-info/refs%2Fpr%2F1", "handlerRepoPathsInfo",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "refs/pr/1"}}},
    {"GET", "/api/models/org/name/refs", "handlerRepoRefs", {{"type", "models"}, {"repo_id", "org/name"}}},
    {"GET", "/api/models/name/refs", "handlerRepoRefs", {{"type", "models"}, {"repo_id", "name"}}},
    {"GET", "/api/datasets/org/name/refs", "handlerRepoRefs", {{"type", "datasets"}, {"repo_id", "org/name"}}},
    {"GET", "/api/models/org/name/stored/main/dir", "handlerRepoStored",
     {{"type", "models"}, {"repo_id", "org/name"}, {"revision", "main/dir"}}},
    {"GET", "/api/datasets/name/stored/main", "handlerRepoStored",
     {{"type", "datasets"}, {"repo_id", "name"}, {"revision", "main"}}},
    {"GET", "/api/models/stored/stored/v1", "handlerRepoStored",
     {{"type", "models"}, {"repo_id", "stored"}, {"revision", "v1"}}},
    {"POST", "/api/models/org/name/lfs-files/duplicate", "handlerDuplicateLfsFiles",
     {{"type", "models"}, {"repo_id", "org/name"}}},
    {"GET", "/api/models/org/name/discussions", "handlerListDiscussions", {{"type", "models"}, {"repo_id", "org/name"}}},
    {"POST", "/api/models/solo/discussions", "handlerCreateDiscussion", {{"type", "models"}, {"repo_id", "solo"}}},
    {"GET", "/api/models/org/name/discussions/12", "handlerDiscussionDetails",
     {{"type", "models"}, {"repo_id", "org/name"}, {"num", "12"}}},
    {"POST", "/api/datasets/org/name/discussions/1/comment", "handlerChangeDiscussion",
     {{"type", "datasets"}, {"repo_id", "org/name"}, {"num", "1"}, {"action", "comment"}}},
    {"POST", "/api/models/org/name/discussions/1/merge", "handlerChangeDiscussion",
     {{"type", "models"}, {"repo_id", "org/name"}, {"num", "1"}, {"action", "merge"}}},
    {"POST", "/api/models/org/name/discussions/1/comment/0a1b2c/hide", "handlerChangeDiscussionComment",
     {{"type", "models"}, {"repo_id", "org/name"}, {"num", "1"}, {"comment", "0a1b2c"}, {"action", "hide"}}},
    // What the Hub has and this server does not is still its 404.
    {"POST", "/api/models/org/name/discussions/1/pin", "handlerUnknownRepoRoute",
     {{"type", "models"}, {"owner", "org"}, {"name", "name"}, {"rest", "discussions/1/pin"}}},
    {"GET", "/api/models/org/name/discussions/x", "handlerUnknownRepoRoute",
     {{"type", "models"}, {"owner", "org"}, {"name", "name"}, {"rest", "discussions/x"}}},
    {"POST", "/api/models/org/name/tree/main", "handlerUnknownRepoRoute",
     {{"type", "models"}, {"owner", "org"}, {"name", "name"}, {"rest", "tree/main"}}},
    {"DELETE", "/api/spaces/org/name/revisions", "handlerUnknownRepoRoute",
     {{"type", "spaces"}, {"owner", "org"}, {"name", "name"}, {"rest", "revisions"}}},
    {"GET", "/api/models/org/name/revision/refs", "handlerModelRepoInfo", {{"repo_id", "org/name/revision/refs"}}},
    {"GET", "/api/models/solo/revision/main", "handlerModelRepoInfo", {{"repo_id", "solo/revision/main"}}},
    {"GET", "/api/datasets/org/name/revision", "handlerDatasetRepoInfo", {{"repo_id", "org/name/revision"}}},
    {"GET", "/api/models/refs", "handlerModelRepoInfo", {{"repo_id", "refs"}}},
    {"GET", "/api/datasets/ORG/NAME", "handlerDatasetRepoInfo", {{"repo_id", "ORG/NAME"}}},
    {"GET", "/api/datasets/ORG/NAME/revision/REV", "handlerDatasetRepoInfo", {{"repo_id", "ORG/NAME/revision/REV"}}},
    {"GET", "/api/datasets/", "handlerDatasetRepoInfo", {{"repo_id", ""}}},
    {"DELETE", "/api/datasets/org/name", "handlerDeleteDatasetRepo", {{"repo_id", "org/name"}}},
    {"GET", "/api/models/org/name", "handlerModelRepoInfo", {{"repo_id", "org/name"}}},
    {"GET", "/api/models/", "handlerModelRepoInfo", {{"repo_id", ""}}},
    {"DELETE", "/api/models/org/name", "handlerDeleteModelRepo", {{"repo_id", "org/name"}}},
    {"DELETE", "/api/repos/delete", "handlerDeleteRepo", {}},
    {"DELETE", "/api/repos/delete/org/name", "handlerDeleteRepo", {{"repo_id", "org/name"}}},
    {"GET", "/api/repos/delete/X", "handlerMetadata", {{"type", "repos"}, {"repo_id", "delete/X"}}},
    {"GET", "/api/repos/create", "handlerMetadata", {{"type", "repos"}, {"repo_id", "create"}}},
    {"GET", "/api/spaces/org/name", "handlerMetadata", {{"type", "spaces"}, {"repo_id", "org/name"}}},
    {"PUT", "/api/lfs/upload/models/org/name/main/dir/file.bin", "handlerLfsUpload",
     {{"type", "models"}, {"org", "org"}, {"repo_id", "name"}, {"revision", "main"}, {"path", "dir/file.bin"}}},
    {"PUT", "/api/lfs/objects/datasets/org/name/abc", "handlerLfsUpload",
     {{"type", "datasets"}, {"org", "org"}, {"repo_id", "name"}, {"oid", "abc"}}},
    {"GET", "/api/models", "handlerModels", {}},
    {"GET", "/api/datasets", "handlerDatasets", {}},
    {"POST", "/api/complete_multipart", "handlerCompleteMultipart", {}},
    {"GET", "/api/info", "handlerDatasetInfo", {}},
    {"GET", "/api/whoami-v2", "handlerWhoAmI", {}},
    {"GET", "/admin/token", "handlerGetToken", {}},
    {"POST", "/admin/token", "handlerCreateToken", {}},
    {"PUT", "/admin/token", "handlerUpdateToken", {}},
    {"DELETE", "/admin/token", "handlerDeleteToken", {}},
    {"GET", "/admin/tokens", "handlerGetAllTokens", {}},
    {"POST", "/admin/tokens", "handlerCreateNamedToken", {}},
    {"PUT", "/admin/tokens/ci-reader", "handlerRotateNamedToken", {{"name", "ci-reader"}}},
    {"DELETE", "/admin/tokens/ci.v2", "handlerDeleteNamedToken", {{"name", "ci.v2"}}},
    {"GET", "/metrics", "handlerMetrics", {}},
};

// Runs the whole table through one router. The checks are EXPECT and not ASSERT, so one bad row
// does not hide the rows after it, and each prints the method and target to tell which row failed.
TEST_F(RoutesTest, EachRequestReachesItsHandler) {
  for (const auto& c : kRouteCases) {
    auto w = serve(c.method, c.target);
    // A 404 or 405 here means that no route took the path or the method. The route check below
    // then fails too, because reached is still empty.
    EXPECT_EQ(w.code(), 299) << c.method << " " << c.target;
    EXPECT_EQ(reached.route, c.handler) << c.method << " " << c.target;
    EXPECT_EQ(reached.vars, c.vars) << c.method << " " << c.target;
  }
  // The counter sums over the loop, so it must end at the number of rows. The cast keeps this a
  // comparison of two ints, as std::size returns an unsigned type.
  EXPECT_EQ(middlewareRuns, static_cast<int>(std::size(kRouteCases)));
}

// Sends HEAD to the targets of the GET rows, to hold the rule that serving GET does not bring HEAD
// with it. For example, /api/info is served for GET, but HEAD on it must get 405.
TEST_F(RoutesTest, HeadOnlyOnIndexResolveAndPage) {
  for (const auto& c : kRouteCases) {
    // A std::string makes the comparisons below compare text; two const char pointers would
    // compare addresses.
    std::string handler = c.handler;
    // Rows of other methods are left out, and so are the handlers exempt from the rule. The table
    // has HEAD rows of its own for the index and for resolve. The prefix test covers handlerUI,
    // handlerUIRedirect and handlerUIFile at once.
    if (std::string(c.method) != "GET" || handler == "handlerIndex" || handler == "handlerResolve" ||
        handler.starts_with("handlerUI"))
      continue;
    auto w = serve("HEAD", c.target);
    EXPECT_EQ(w.code(), 405) << c.target;
  }
  // The refusal must come from the router, before the middleware. A HEAD that matched a route
  // would have raised the counter and answered 299.
  EXPECT_EQ(middlewareRuns, 0);
}

// Covers the three answers the router gives without a handler: a redirect to the cleaned path, a
// 405 for a known path with the wrong method, and a 404 for a path that no route matches.
TEST_F(RoutesTest, RouterAnswersBypassTheMiddleware) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The full Location value, empty for answers that do not redirect. Cleaning joins doubled
    // slashes and resolves dot segments but keeps the query, so /api/models/../datasets?x=1 must
    // lead to /api/datasets?x=1.
    const char* location;
    // Only the 404 rows expect text, with a newline at its end; redirects and 405 answers must
    // have an empty body.
    const char* body;
    // Compared as one string, so the order of the methods and the comma and space between them
    // count. The PUT row for the LFS upload path stops at the revision main, with no file path
    // after it, so the upload route does not take it and only GET is named.
    const char* allow;  // the methods a 405 names
  } cases[] = {
      {"GET", "//api//models", 301, "/api/models", "", ""},
      {"GET", "/api/models/../datasets?x=1", 301, "/api/datasets?x=1", "", ""},
      {"PATCH", "/admin/token", 405, "", "", "GET, POST, PUT, DELETE"},
      {"GET", "/admin/tokens/ci", 405, "", "", "PUT, DELETE"},
      {"POST", "/api/models/X", 405, "", "", "GET, DELETE"},
      {"HEAD", "/api/models/org/name/discussions", 405, "", "", "GET, POST, PUT, PATCH, DELETE"},
      {"GET", "/api/complete_multipart", 405, "", "", "POST"},
      {"PUT", "/api/lfs/upload/models/org/name/main", 405, "", "", "GET"},
      {"HEAD", "/api/whoami-v2", 405, "", "", "GET"},
      {"GET", "/nothing/here", 404, "", "404 page not found\n", ""},
      {"GET", "/admin/other", 404, "", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }
  // Whatever a caller's middleware does for a request is thus not done for these redirects, 404s
  // and 405s.
  EXPECT_EQ(middlewareRuns, 0);
}

// Checks what the index handler itself writes. It builds its own router because the fixture's
// middleware does not call the handler.
TEST(RoutesIndexTest, IndexAnswersOkForAnyMethod) {
  tessary::App app;
  // Handing back next unchanged makes the middleware a pass-through, so the response recorded
  // below is the handler's own.
  web::Router router = tessary::NewRouter(app, [](web::Handler next) { return next; });
  for (const char* method : {"GET", "POST"}) {
    Request r = web::newTestRequest(method, "/");
    // A new recorder for each method keeps the first answer out of the checks on the second.
    ResponseRecorder w;
    router.serve(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
}

}  // namespace
