// Visibility over HTTP: each read route as each kind of caller against a
// public, a private, a mirrored and a missing repository, with anonymous
// reads on and off; a hidden repository answers exactly as a missing one,
// listings leave it out, and a change of settings holds at once on the
// server that made it and on every other within the cache period.
#include <algorithm>
#include <thread>

#include "fixture.h"

namespace {

using accesstest::Answer;

class Visibility : public accesstest::AccessTest {};

struct ReadRoute {
  const char* name;
  std::string method;
  std::string path;
  std::string body;
};

std::vector<ReadRoute> readRoutes(const std::string& id) {
  const std::string api = "/api/models/" + id;
  return {
      {"resolve", "GET", "/" + id + "/resolve/main/a.txt", ""},
      {"resolve head", "HEAD", "/" + id + "/resolve/main/a.txt", ""},
      {"info", "GET", api, ""},
      {"info at a revision", "GET", api + "/revision/main", ""},
      {"tree", "GET", api + "/tree/main", ""},
      {"paths-info", "POST", api + "/paths-info/main", R"({"paths":["a.txt"]})"},
      {"refs", "GET", api + "/refs", ""},
      {"commits", "GET", api + "/commits/main", ""},
  };
}

bool ok(int status) { return status >= 200 && status < 400; }

TEST_F(Visibility, ReadRoutesByCallerAndRepository) {
  hub().addModel("acme/mirror").file("a.txt", "upstream");
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/open", false);
  makeRepo("team/secret", true);
  const std::string reader = named("reader", "read");
  const std::string teamReader = named("team-reader", "read", {"team"});
  const std::string rivalWriter = named("rival-writer", "write", {"rival"});

  struct Case {
    const char* caller;
    std::string token;
    std::string id;
    bool sees;
  } const cases[] = {
      {"nobody", "", "team/open", true},
      {"nobody", "", "acme/mirror", true},
      {"nobody", "", "team/secret", false},
      {"the default token", token(), "team/secret", true},
      {"an unlimited read token", reader, "team/secret", true},
      {"a read token of the owner", teamReader, "team/secret", true},
      {"a write token of other owners", rivalWriter, "team/open", true},
      {"a write token of other owners", rivalWriter, "team/secret", false},
  };
  for (const auto& c : cases)
    for (const auto& route : readRoutes(c.id)) {
      // The fake upstream hub has no commit listings.
      if (c.id == "acme/mirror" && route.name == std::string("commits")) continue;
      auto a = as(c.token, route.method, route.path, route.body);
      const std::string what = std::string(c.caller) + " " + route.name + " " + c.id;
      if (c.sees) {
        EXPECT_TRUE(ok(a.status)) << what << ": " << a.status << " " << a.body;
        continue;
      }
      // Hidden: the very answer of a missing repository, with the Hub's
      // code; 401 to a caller without a token, as the Hub answers one.
      const auto absent = readRoutes("team/absent");
      const auto same = std::find_if(absent.begin(), absent.end(), [&](const ReadRoute& m) { return m.name == route.name; });
      ASSERT_NE(same, absent.end());
      const Answer missing = as(c.token, same->method, same->path, same->body);
      EXPECT_EQ(a.status, c.token.empty() ? 401 : 404) << what << ": " << a.body;
      EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << what;
      EXPECT_EQ(a.status, missing.status) << what;
      EXPECT_EQ(a.header("X-Error-Code"), missing.header("X-Error-Code")) << what;
      EXPECT_EQ(a.body, missing.body) << what;
      EXPECT_EQ(a.body.find("private"), std::string::npos) << what << ": " << a.body;
    }

  // Listings show what the caller may read, nothing else.
  auto has = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& [tok, seesSecret] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {rivalWriter, false}, {teamReader, true}, {reader, true}, {token(), true}}) {
    auto ids = listedModels(tok);
    EXPECT_TRUE(has(ids, "team/open")) << tok;
    EXPECT_EQ(has(ids, "team/secret"), seesSecret) << tok;
  }
  auto searched = as("", "GET", "/api/models?search=secret");
  EXPECT_EQ(searched.status, 200);
  EXPECT_EQ(searched.json(), nlohmann::json::array()) << searched.body;

  // Without a token: reads only. A token that is sent is checked, even on
  // a read route.
  EXPECT_EQ(as("", "POST", "/api/models/team/open/branch/dev", "{}").status, 401);
  EXPECT_EQ(as("", "POST", "/api/repos/create", R"({"name":"x","organization":"team"})").status, 401);
  EXPECT_EQ(as("", "GET", "/api/whoami-v2").status, 401);
  EXPECT_EQ(as("not-a-token", "GET", "/api/models/team/open").status, 401);
  EXPECT_EQ(as("", "GET", "/admin/tokens").status, 401);
}

TEST_F(Visibility, PrivateDatasetsAreHiddenAlike) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  for (const auto& [name, isPrivate] : {std::pair{"secret", true}, std::pair{"open", false}}) {
    auto made = callJSON("POST", "/api/repos/create",
                         {{"name", name}, {"organization", "team"}, {"type", "dataset"}, {"private", isPrivate}});
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(commit(std::string("team/") + name, {accesstest::inlineFile("a.txt", "rows")}, "main", "datasets").status,
              200);
  }
  for (const std::string path : {"/api/datasets/team/secret", "/datasets/team/secret/resolve/main/a.txt",
                                 "/api/datasets/team/secret/tree/main", "/api/info?dataset=team/secret"}) {
    auto a = as("", "GET", path);
    EXPECT_EQ(a.status, 401) << path << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << path;
    EXPECT_EQ(call("GET", path).status / 100, path.find("resolve") == std::string::npos ? 2 : 3) << path;
  }
  auto anonymous = as("", "GET", "/api/datasets");
  ASSERT_EQ(anonymous.status, 200);
  std::vector<std::string> ids;
  for (const auto& e : anonymous.json()) ids.push_back(e.value("id", ""));
  EXPECT_EQ(ids, std::vector<std::string>{"team/open"});
  EXPECT_EQ(call("GET", "/api/datasets").json().size(), 2u);
}

TEST_F(Visibility, AnonymousReadsAreOffByDefault) {
  hub().addModel("acme/mirror").file("a.txt", "upstream");
  startServer();
  makeRepo("team/open", false);
  for (const std::string id : {"team/open", "acme/mirror"})
    for (const auto& route : readRoutes(id))
      EXPECT_EQ(as("", route.method, route.path, route.body).status, 401) << route.name << " " << id;
  EXPECT_EQ(as("", "GET", "/api/models").status, 401);
}

TEST_F(Visibility, SettingsChangeReachesEveryServerWithinTheCachePeriod) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/model", false);
  const std::string reader = named("reader", "read", {"rival"});
  // Started after the token was made: it knows it from the start.
  auto other = startAnother({{"TESSARY_ANONYMOUS_READ", "public"}});
  ASSERT_TRUE(other);
  auto visibleTo = [&](const std::string& tok, const std::string& path = "/api/models/team/model") {
    return asAt(*other, tok, "GET", path).status;
  };
  // The other server reuses what it read for TESSARY_CACHE_TTL (1 s): it
  // answers `status` within 3 s.
  auto becomes = [&](const std::string& tok, int status, const std::string& path = "/api/models/team/model") {
    int last = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
      last = visibleTo(tok, path);
      if (last == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return last;
  };
  EXPECT_EQ(visibleTo(""), 200);

  // The Hub clients' update_repo_settings body.
  auto made = callJSON("PUT", "/api/models/team/model/settings", {{"private", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  // At once on the server that made the change.
  EXPECT_EQ(call("GET", "/api/models/team/model").json()["private"], true);
  // Hidden: 401 RepoNotFound to a caller without a token, 404 to a token
  // of other owners.
  EXPECT_EQ(as("", "GET", "/api/models/team/model").status, 401);
  EXPECT_EQ(becomes("", 401), 401);
  EXPECT_EQ(visibleTo(reader), 404);
  EXPECT_EQ(visibleTo(token()), 200);
  EXPECT_EQ(visibleTo("", "/team/model/resolve/main/a.txt"), 401);

  // A read token of other owners may not turn it back, and learns nothing
  // of it (the answer of a missing repository); a write token may.
  EXPECT_EQ(as(reader, "PUT", "/api/models/team/model/settings", R"({"private":false})").status, 404);
  EXPECT_EQ(visibleTo(""), 401);
  ASSERT_EQ(callJSON("PUT", "/api/models/team/model/settings", {{"private", false}}).status, 200);
  EXPECT_EQ(becomes("", 200), 200);
  EXPECT_EQ(download("team/model", "main", "a.txt"), "hello");

  // A body without "private" changes nothing; a wrong one is refused.
  EXPECT_EQ(callJSON("PUT", "/api/models/team/model/settings", nlohmann::json::object()).status, 200);
  EXPECT_EQ(callJSON("PUT", "/api/models/team/model/settings", {{"private", "yes"}}).status, 400);
  EXPECT_EQ(visibleTo(""), 200);
}

}  // namespace
