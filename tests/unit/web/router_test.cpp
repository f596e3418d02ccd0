/*
 * Sends in-memory requests through a router and checks the recorded answer, the route that ran and
 * how often the middleware ran. The fixture's handlers and middleware write into shared fields:
 * serve clears the route name before each request, while the middleware count adds up over a whole
 * test. Registering a route returns an error that is false on success, and the order of
 * registration matters, because the first route that fits both path and method wins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/router.h"
#include "web/testing.h"

namespace {

using web::Request;
using web::ResponseRecorder;
using web::ResponseWriter;

// A router whose handlers record which route ran, and a middleware that
// counts its runs.
struct Fixture {
  web::Router router;
  // A running total that serve does not reset, so a test reads it as the sum of all its requests
  // so far.
  int middlewareRuns = 0;
  std::string ran;

  // The handler captures this, so the fixture must stay where it is for as long as the router can
  // run. A failed ASSERT here returns from add only; the calling test goes on.
  void add(const std::string& tpl, std::vector<std::string> methods, const std::string& name) {
    auto err = router.handle(
        tpl, [this, name](ResponseWriter& w, Request&) {
          ran = name;
          (void)w.write(name);
        },
        std::move(methods), name);
    ASSERT_FALSE(err) << err.text();
  }

  Fixture() {
    router.use([this](web::Handler next) {
      return [this, next](ResponseWriter& w, Request& r) {
        ++middlewareRuns;
        next(w, r);
      };
    });
  }

  ResponseRecorder serve(const std::string& method, const std::string& target, Request* out = nullptr) {
    Request r = web::newTestRequest(method, target);
    ResponseRecorder w;
    ran.clear();
    router.serve(w, r);
    // Copied after routing, so the caller sees the route name and variables that the router put
    // into the request.
    if (out) *out = r;
    return w;
  }
};

TEST(RouterTest, RedirectsToCleanPathKeepingQuery) {
  Fixture f;
  f.add("/api/models", {"GET"}, "models");
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//api//models", "/api/models"},
      {"/api/./models?search=a%20b&x", "/api/models?search=a%20b&x"},
      {"/x/../api/models", "/api/models"},
      {"/a%20b//c/", "/a%20b/c/"},  // cleaned from the decoded path, escaped again
      {"http://h:1//api//models?q", "http://h:1/api/models?q"},
  };
  for (const auto& c : cases) {
    auto w = f.serve("GET", c.target);
    EXPECT_EQ(w.code(), 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
  // Redirects are answered before the middleware chain, so five of them leave the count at 0.
  EXPECT_EQ(f.middlewareRuns, 0);
}

TEST(RouterTest, NotFoundAndMethodNotAllowedBypassMiddleware) {
  Fixture f;
  f.add("/admin/token", {"GET"}, "get");
  f.add("/admin/token", {"POST"}, "post");

  auto nf = f.serve("GET", "/nothing/here");
  EXPECT_EQ(nf.code(), 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.get("Content-Type"), "text/plain; charset=utf-8");

  auto na = f.serve("PATCH", "/admin/token");
  EXPECT_EQ(na.code(), 405);
  EXPECT_EQ(na.body, "");
  EXPECT_EQ(f.middlewareRuns, 0);

  auto ok = f.serve("POST", "/admin/token");
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(f.ran, "post");
  EXPECT_EQ(f.middlewareRuns, 1);
}

TEST(RouterTest, FirstFullMatchWinsAfterMethodMismatch) {
  Fixture f;
  f.add("/x/{id}", {"GET"}, "segment-get");
  f.add("/x/{id:.*}", {"POST"}, "any-post");
  // An empty method list accepts every method, which is why DELETE ends up here.
  f.add("/x/{id:.*}", {}, "any-method");
  // The first template fits this path but takes only GET, so the search goes on to the second
  // instead of answering 405.
  EXPECT_EQ(f.serve("POST", "/x/1").body, "any-post");
  EXPECT_EQ(f.serve("GET", "/x/1").body, "segment-get");
  EXPECT_EQ(f.serve("DELETE", "/x/1").body, "any-method");
  EXPECT_EQ(f.serve("GET", "/x/1/2").body, "any-method");  // {id} is one segment only
}

TEST(RouterTest, VariablesAreGreedyAndAnchored) {
  Fixture f;
  // With two possible splits the first variable takes the longer one: /a/resolve/b/resolve/c gives
  // repo_id "a/resolve/b", not "a".
  f.add("/{repo_id:.+}/resolve/{filename:.*}", {"GET"}, "resolve");
  f.add("/n/{num:[0-9]+}", {"GET"}, "number");
  f.add("/files/{name}", {"GET"}, "file");

  struct Case {
    const char* target;
    const char* route;  // "" for 404
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"/org/name/resolve/main/a/b.txt", "resolve", {{"repo_id", "org/name"}, {"filename", "main/a/b.txt"}}},
      {"/a/resolve/b/resolve/c", "resolve", {{"repo_id", "a/resolve/b"}, {"filename", "c"}}},
      {"/name/resolve/", "resolve", {{"repo_id", "name"}, {"filename", ""}}},
      {"/resolve/x", "", {}},  // ".+" needs at least one character before "/resolve/"
      {"/n/42", "number", {{"num", "42"}}},
      {"/n/4a", "", {}},
      {"/n/42/", "", {}},
      {"/files/a%20b", "file", {{"name", "a b"}}},  // matched on the decoded path
      {"/files/a%2Fb", "", {}},                    // decodes to two segments
  };
  for (const auto& c : cases) {
    Request r;
    auto w = f.serve("GET", c.target, &r);
    if (std::string(c.route).empty()) {
      EXPECT_EQ(w.code(), 404) << c.target;
      continue;
    }
    EXPECT_EQ(w.body, c.route) << c.target;
    EXPECT_EQ(r.route, c.route) << c.target;
    EXPECT_EQ(r.vars, c.vars) << c.target;
  }
}

TEST(RouterTest, RejectsMalformedTemplates) {
  web::Router router;
  auto noop = [](ResponseWriter&, Request&) {};
  // In order: an unclosed brace, a stray closing brace, an empty name, an empty expression, and an
  // expression that is no valid regex.
  for (const char* tpl : {"/a/{b", "/a/b}", "/a/{}", "/a/{n:}", "/a/{n:[}"})
    EXPECT_TRUE(router.handle(tpl, noop)) << tpl;
  EXPECT_FALSE(router.handle("/a/{n:[0-9]{2}}", noop));  // nested braces in an expression
  // Only the last template was accepted, so the five refused ones left no route behind.
  EXPECT_EQ(router.size(), 1u);
}

TEST(RouterTest, HandlerSnapshotIsUnaffectedByLaterRoutes) {
  web::Router router;
  ASSERT_FALSE(router.handle("/a", [](ResponseWriter& w, Request&) { (void)w.write("a"); }));
  // Taken between the two registrations, so this handler knows /a but answers 404 for /b, while
  // the router itself serves both.
  web::Handler h = router.handler();
  ASSERT_FALSE(router.handle("/b", [](ResponseWriter& w, Request&) { (void)w.write("b"); }));
  Request r = web::newTestRequest("GET", "/b");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.code(), 404);
  ResponseRecorder w2;
  router.serve(w2, r);
  EXPECT_EQ(w2.body, "b");
}

}  // namespace
