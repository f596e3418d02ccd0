// The audit trail over HTTP against the real store: each kind of write
// leaves one line with its caller (the token's name, never its value),
// repository, revision and status; lines of two servers on one bucket are
// both read back; the range and repository filters hold.
#include <set>

#include "integration/access/fixture.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

// Drives a running server over HTTP and then reads GET /admin/audit back to compare its lines with
// the requests just made. The first two tests set TESSARY_AUDIT to bucket, so lines are also
// looked for as objects under audit/; the last leaves the setting out and expects none there. Each
// test starts its server before it makes tokens or repositories, since those go through the server
// too. Audit reads use the administrator's headers, while the writes under test carry a token,
// which is how a line's caller can be told apart.
class AuditTrail : public accesstest::AccessTest {
 protected:
  // The query is appended as it stands, so it must be empty or begin with "?". A status other than
  // 200 is recorded as a failure but does not stop the test, and the body is still parsed.
  nlohmann::json audit(const std::string& query) {
    auto a = call("GET", "/admin/audit" + query, "", adminHeaders(), false);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  // The line of a route (the last one), or null.
  static nlohmann::json lineOf(const nlohmann::json& lines, const std::string& route) {
    // A default-constructed json is null and stays so when no route matches; the check on
    // handlerCreateNamedToken relies on that.
    nlohmann::json found;
    for (const auto& l : lines)
      if (l.value("route", "") == route) found = l;
    return found;
  }
};

TEST_F(AuditTrail, EachKindOfWriteLeavesOneLineWithCallerRepoRevisionAndStatus) {
  startServer({{"TESSARY_AUDIT", "bucket"}});
  const std::string writer = named("ci-writer", "write");
  const std::string reader = named("ci-reader", "read");
  auto json = [&](const std::string& tok, const std::string& method, const std::string& path, nlohmann::json body) {
    return as(tok, method, path, body.dump());
  };
  const std::string header =
      nlohmann::json{{"key", "header"}, {"value", {{"summary", "s"}, {"description", ""}}}}.dump();

  // One write and the line it must leave. The request is held as a function so that it is sent
  // inside the loop, between two audit reads, and not while the table is built.
  struct Case {
    std::string route;
    std::function<Answer()> write;
    int status;
    std::string caller, type, repo, revision;
  };
  // The order matters, because the cases share state: the commit needs the created repository, the
  // tag v1 and branch dev are made before they are deleted, discussion 1 is opened before it is
  // commented on and closed, and acme/copy is duplicated, moved to acme/moved and deleted there.
  // The revision is the one in the path: tagging main as v1 records "main", while deleting that
  // tag records "v1".
  std::vector<Case> cases = {
      {"handlerCreateRepo",
       [&] { return json(writer, "POST", "/api/repos/create", {{"name", "a"}, {"organization", "acme"}, {"type", "model"}}); },
       200, "ci-writer", "model", "acme/a", ""},
      {"handlerCommit", [&] { return as(writer, "POST", "/api/models/acme/a/commit/main", header + "\n" + inlineFile("x.txt", "x")); },
       200, "ci-writer", "model", "acme/a", "main"},
      {"handlerCreateBranch", [&] { return json(writer, "POST", "/api/models/acme/a/branch/dev", nlohmann::json::object()); },
       201, "ci-writer", "model", "acme/a", "dev"},
      {"handlerCreateTag", [&] { return json(writer, "POST", "/api/models/acme/a/tag/main", {{"tag", "v1"}}); },
       200, "ci-writer", "model", "acme/a", "main"},
      {"handlerDeleteTag", [&] { return as(writer, "DELETE", "/api/models/acme/a/tag/v1"); }, 200, "ci-writer", "model",
       "acme/a", "v1"},
      {"handlerDeleteBranch", [&] { return as(writer, "DELETE", "/api/models/acme/a/branch/dev"); }, 200, "ci-writer",
       "model", "acme/a", "dev"},
      // Pull-request actions: opening one, a comment, a status change.
      {"handlerCreateDiscussion",
       [&] { return json(writer, "POST", "/api/models/acme/a/discussions", {{"title", "t"}, {"description", "d"}, {"pullRequest", true}}); },
       200, "ci-writer", "model", "acme/a", ""},
      {"handlerChangeDiscussion",
       [&] { return json(writer, "POST", "/api/models/acme/a/discussions/1/comment", {{"comment", "looks good"}}); },
       200, "ci-writer", "model", "acme/a", ""},
      {"handlerChangeDiscussion",
       [&] { return json(writer, "POST", "/api/models/acme/a/discussions/1/status", {{"status", "closed"}}); },
       200, "ci-writer", "model", "acme/a", ""},
      {"handlerRepoSettings", [&] { return json(writer, "PUT", "/api/models/acme/a/settings", {{"private", true}}); },
       200, "ci-writer", "model", "acme/a", ""},
      {"handlerDuplicateRepo",
       [&] { return json(writer, "POST", "/api/models/acme/a/duplicate", {{"repository", "acme/copy"}}); }, 200,
       "ci-writer", "model", "acme/a", ""},
      {"handlerMoveRepo",
       [&] { return json(writer, "POST", "/api/repos/move", {{"fromRepo", "acme/copy"}, {"toRepo", "acme/moved"}, {"type", "model"}}); },
       200, "ci-writer", "model", "acme/copy", ""},
      {"handlerDeleteRepo",
       [&] { return json(writer, "DELETE", "/api/repos/delete", {{"name", "moved"}, {"organization", "acme"}, {"type", "model"}}); },
       204, "ci-writer", "model", "acme/moved", ""},
      // A refused write leaves its line too, with the refusal.
      {"handlerCreateRepo",
       [&] { return json(reader, "POST", "/api/repos/create", {{"name", "b"}, {"organization", "acme"}, {"type", "dataset"}}); },
       403, "ci-reader", "dataset", "acme/b", ""},
  };
  for (const auto& c : cases) {
    // Counting just before the write makes the check relative, so lines left by earlier requests,
    // such as making the two tokens, do not matter.
    auto before = audit("?limit=100000").size();
    auto a = c.write();
    EXPECT_EQ(a.status, c.status) << c.route << ": " << a.body;
    auto lines = audit("");
    // This must stop the test on a mismatch: the newest line is taken with back(), which needs a
    // non-empty array.
    ASSERT_EQ(lines.size(), before + 1) << c.route << ": " << lines.dump();
    const auto& l = lines.back();
    EXPECT_EQ(l.value("route", ""), c.route);
    EXPECT_EQ(l.value("status", 0), a.status) << c.route;
    EXPECT_EQ(l.value("caller", ""), c.caller) << c.route;
    EXPECT_EQ(l.value("type", ""), c.type) << c.route;
    EXPECT_EQ(l.value("repo", ""), c.repo) << c.route;
    EXPECT_EQ(l.value("revision", ""), c.revision) << c.route;
    EXPECT_EQ(l.value("address", ""), "127.0.0.1") << c.route;
    if (c.route == "handlerCommit") {
      // The defaults differ on purpose: if both the line and the answer lacked the commit id, ""
      // against "-" would still fail.
      EXPECT_EQ(l.value("commit", ""), a.json().value("commitOid", "-"));
    }
    if (c.route == "handlerMoveRepo") {
      // A move is recorded under its source, acme/copy, with the destination as target.
      EXPECT_EQ(l.value("target", ""), "acme/moved");
    }
  }
  // Reads leave none.
  const auto count = audit("").size();
  EXPECT_EQ(as(writer, "GET", "/api/models/acme/a").status, 200);
  EXPECT_EQ(audit("").size(), count);

  // Token administration: the name, never a value.
  auto made = createNamed({{"name", "rotated"}, {"role", "read"}});
  ASSERT_EQ(made.status, 201);
  auto rotated = call("PUT", "/admin/tokens/rotated", "", adminHeaders(), false);
  ASSERT_EQ(rotated.status, 200);
  auto lines = audit("");
  auto rotation = lineOf(lines, "handlerRotateNamedToken");
  EXPECT_EQ(rotation.value("target", ""), "rotated");
  // Administrator calls carry no token name, so the caller is the store's access key.
  EXPECT_EQ(rotation.value("caller", ""), env_.accessKey);
  EXPECT_FALSE(lineOf(lines, "handlerCreateNamedToken").is_null());

  // By repository, and nothing of a token's value in the stored lines.
  auto ofRepo = audit("?repo=acme/a");
  for (const auto& l : ofRepo) EXPECT_TRUE(l["repo"] == "acme/a" || l["target"] == "acme/a") << l.dump();
  // Eleven of the cases name acme/a: create, commit, two for the branch, two for the tag, three
  // for the discussion, settings and duplicate. The refused create is for acme/b, and the move and
  // deletion concern the copy.
  EXPECT_EQ(ofRepo.size(), 11u) << ofRepo.dump();
  EXPECT_EQ(audit("?repo=acme/moved").size(), 2u);  // the move and the deletion
  size_t stored = 0;
  for (const auto& k : listKeys("audit/")) {
    ++stored;
    auto body = getObject(k).value_or("");
    // Both values of the rotated token are searched for, the one from its creation and the one
    // from its rotation, along with the store's secret key.
    for (const auto& secret : {writer, reader, made.json()["token"].get<std::string>(), rotated.json()["token"].get<std::string>(),
                               env_.secretKey})
      EXPECT_EQ(body.find(secret), std::string::npos) << k;
  }
  // Without a stored object the search above would pass without having looked at anything.
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(server().output().find(writer), std::string::npos);
}

TEST_F(AuditTrail, LinesOfTwoServersAreBothKeptAndTheRangeFilters) {
  startServer({{"TESSARY_AUDIT", "bucket"}});
  auto other = startAnother({{"TESSARY_AUDIT", "bucket"}});
  ASSERT_TRUE(other);
  ASSERT_EQ(createRepo("acme/one").status, 200);
  // The other server learns the token from the bucket.
  ASSERT_TRUE(eventually([&] { return callAt(*other, "GET", "/api/whoami-v2").status == 200; }));
  auto two = callAt(*other, "POST", "/api/repos/create",
                    nlohmann::json{{"name", "two"}, {"organization", "acme"}, {"type", "model"}}.dump());
  ASSERT_EQ(two.status, 200) << two.body;
  // The other server writes its batch within its second.
  nlohmann::json lines;
  // The first server is asked for a line the second one wrote, so this passes only once the line
  // has travelled through the bucket. The last answer is kept outside the lambda for the failure
  // message.
  ASSERT_TRUE(eventually([&] {
    lines = audit("?repo=acme/two");
    return lines.size() == 1;
  })) << lines.dump();
  lines = audit("");
  // A multiset ignores the order in which the two servers' lines come back, yet still shows a line
  // that was returned twice, which a set would hide.
  std::multiset<std::string> routes;
  for (const auto& l : lines) routes.insert(l["route"].get<std::string>() + " " + l["repo"].get<std::string>());
  // The token the fixture made, and a repository from each server.
  EXPECT_EQ(routes, (std::multiset<std::string>{"handlerUpdateToken ", "handlerCreateRepo acme/one",
                                                "handlerCreateRepo acme/two"}));
  // The bounds may be a plain date or a full timestamp; both ranges lie away from the present, so
  // they must come back empty.
  EXPECT_EQ(audit("?until=2020-01-01").size(), 0u);
  EXPECT_EQ(audit("?since=2099-01-01T00:00:00Z&until=2099-01-02T00:00:00Z").size(), 0u);
  // An unreadable bound is refused rather than ignored, which would return unfiltered lines.
  auto bad = call("GET", "/admin/audit?since=yesterday", "", adminHeaders(), false);
  EXPECT_EQ(bad.status, 400) << bad.body;
  // Administrators only.
  EXPECT_EQ(call("GET", "/admin/audit").status, 401);
}

TEST_F(AuditTrail, InLogModeLinesGoToTheLogAndReadBackFromThisServer) {
  startServer();
  ASSERT_EQ(createRepo("acme/logged").status, 200);
  // Read once, without polling: the line must be available as soon as the write has been answered.
  auto lines = audit("?repo=acme/logged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(listKeys("audit/").empty());
  // The log is searched for the raw JSON text, so the match depends on there being no space after
  // the colon.
  EXPECT_TRUE(eventually([&] { return server().output().find("\"route\":\"handlerCreateRepo\"") != std::string::npos; }));
}

}  // namespace
