// The web page's files from the real server: open without a token, with
// their content types and the page's security headers; unknown files and
// paths that only begin like the page's are not served by it.
#include <gtest/gtest.h>

#include "integration/hub_fixture.h"

namespace {

class UIRouteTest : public hubtest::HubServerTest {};

TEST_F(UIRouteTest, ServesEmbeddedFilesOpenlyWithStrictHeaders) {
  startServer();
  const struct {
    const char* path;
    const char* contentType;
    const char* bodyPart;
  } cases[] = {
      {"/ui/", "text/html; charset=utf-8", "<script src=\"list.js\""},
      {"/ui/index.html", "text/html; charset=utf-8", "<script src=\"common.js\""},
      {"/ui/admin.html", "text/html; charset=utf-8", "admin.js"},
      {"/ui/repo.js", "text/javascript; charset=utf-8", "resolve"},
      {"/ui/style.css", "text/css; charset=utf-8", "body"},
      // The libraries the build installed and embedded.
      {"/ui/vendor/marked.js", "text/javascript; charset=utf-8", "marked"},
      {"/ui/vendor/purify.js", "text/javascript; charset=utf-8", "DOMPurify"},
      {"/ui/vendor/js-yaml.js", "text/javascript; charset=utf-8", "js-yaml"},
      {"/ui/vendor/sha256.js", "text/javascript; charset=utf-8", "sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call("GET", c.path, "", {}, false);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), c.contentType);
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    const std::string csp = a.header("Content-Security-Policy");
    EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self';")) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(a.body.find(c.bodyPart), std::string::npos);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  }

  auto head = call("HEAD", "/ui/style.css", "", {}, false);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  auto bare = call("GET", "/ui", "", {}, false);
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/ui/");
}

TEST_F(UIRouteTest, UnknownFilesAndLookalikePaths) {
  startServer();
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/ui/missing.js", 404},
      {"GET", "/ui/INDEX.HTML", 404},
      {"POST", "/ui/", 405},
      {"PUT", "/ui/index.html", 405},
      // A repository of the owner "ui" is the Hub's, token and all.
      {"GET", "/ui/demo/resolve/main/index.html", 401},
      {"GET", "/ui/index.html/../../api/models", 301},
      {"GET", "/ui/vendor/missing.js", 404},
      {"GET", "/ui/other/marked.js", 404},
      // The page's file route and relay take a token like the API.
      {"GET", "/ui/files/models/o/n/resolve/main/README.md", 401},
      {"PUT", "/ui/parts", 401},
      // Not a type of the page's: a resolve of the repository "ui/files/spaces/o/n", the Hub's.
      {"GET", "/ui/files/spaces/o/n/resolve/main/README.md", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = call(c.method, c.path, "", {}, false);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // With a token the owner "ui"'s repository is looked up, not a page file.
  auto repo = call("GET", "/ui/demo/resolve/main/index.html");
  EXPECT_EQ(repo.status, 404);
  EXPECT_NE(repo.header("X-Error-Code"), "");
}

}  // namespace
