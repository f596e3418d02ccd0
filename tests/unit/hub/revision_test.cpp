// The revision a route names, read from the undecoded path, and the
// create_pr parameter that asks for a pull request.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/common.h"
#include "web/url.h"

namespace {

web::Request requestFor(const std::string& target) {
  web::Request r;
  auto t = web::parseTarget(target);
  EXPECT_TRUE(t) << target;
  if (t) {
    r.rawPath = t->rawPath;
    r.path = t->path;
    r.rawQuery = t->rawQuery;
  }
  return r;
}

// Routes that end with their revision take all of it: nothing ever acts on
// a shorter name than the one sent (keep/other is not keep).
TEST(RouteRevision, AWholeRevisionIsEverythingAfterTheMarker) {
  const struct Case {
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/models/acme/demo/branch/keep", "keep"},
      {"/api/models/acme/demo/branch/keep/other", "keep/other"},
      {"/api/models/acme/demo/branch/keep%2Fother", "keep/other"},
      {"/api/models/acme/demo/branch/refs%2Fpr%2F1", "refs/pr/1"},
      {"/api/models/acme/demo/branch/a/b%2Fc/d", "a/b/c/d"},
      {"/api/models/acme/demo/branch/keep/", "keep/"},  // refused later as a name git refuses
      {"/api/models/acme/demo/branch/", ""},
      {"/api/models/acme/demo/branch", std::nullopt},
      {"/api/models/acme/demo/commit/main?create_pr=1", "main"},
  };
  for (const auto& c : cases) {
    auto got = hub::wholeRevisionAfter(requestFor(c.target), 4);
    EXPECT_EQ(got, c.want) << c.target;
  }
  // The route matched the decoded path: a "/" of the repository id sent
  // escaped still parts it, and a marker reached through an escaped "/"
  // leaves nothing to read.
  EXPECT_EQ(hub::wholeRevisionAfter(requestFor("/api/models/acme%2Fdemo/branch/x/y"), 4), "x/y");
  EXPECT_EQ(hub::wholeRevisionAfter(requestFor("/api/models/acme%2fdemo/branch/x%2Fy"), 4), "x/y");
  EXPECT_EQ(hub::wholeRevisionAfter(requestFor("/api/models/acme/demo%2Fbranch/x"), 4), std::nullopt);
  EXPECT_EQ(hub::wholeRevisionAfter(requestFor("/api/models/acme/demo%2Fbranch%2Fx/y"), 4), std::nullopt);
  // A one-segment id has one segment fewer before the marker.
  EXPECT_EQ(hub::wholeRevisionAfter(requestFor("/api/models/solo/commit/dev/x"), 3), "dev/x");
  // Where a path follows (resolve, tree), the revision is the first segment
  // and a "/" in it comes escaped.
  auto at = hub::revisionAfter(requestFor("/api/models/acme/demo/tree/feat%2Fx/dir/a.txt"), 4);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->revision, "feat/x");
  EXPECT_EQ(at->rest, "dir/a.txt");
  auto escapedID = hub::revisionAfter(requestFor("/acme%2Fdemo/resolve/main/dir/a.txt"), 2);
  ASSERT_TRUE(escapedID);
  EXPECT_EQ(escapedID->revision, "main");
  EXPECT_EQ(escapedID->rest, "dir/a.txt");
}

TEST(RouteRevision, CreatePrAsksForAPullRequestUnlessZeroOrFalse) {
  for (const char* query : {"create_pr=1", "create_pr=true", "create_pr=True", "create_pr=yes", "create_pr=0&create_pr=1",
                            "x=1&create_pr=%31"})
    EXPECT_TRUE(hub::asksForPullRequest(requestFor(std::string("/api/models/a/b/commit/main?") + query))) << query;
  for (const char* query : {"", "create_pr=", "create_pr=0", "create_pr=false", "create_pr=FALSE", "pr=1"})
    EXPECT_FALSE(hub::asksForPullRequest(requestFor(std::string("/api/models/a/b/commit/main?") + query))) << query;
}

}  // namespace
