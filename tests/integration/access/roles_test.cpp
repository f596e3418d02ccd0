// Token roles and namespaces over HTTP: every write route refuses a read
// token and a token limited to other owners (403 for a repository it may
// read, the answer of a missing one otherwise) and a caller without a
// token (401) without changing anything, and lets a write token of the
// owner through; whoami names the role.
#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "fixture.h"

namespace {

using accesstest::Answer;

class Roles : public accesstest::AccessTest {};

struct WriteRoute {
  const char* name;
  std::string method;
  std::string path;
  std::string body;
};

// The write routes of the Hub's API on the repository `id` (owner/name),
// in an order a write token can run them one after the other.
std::vector<WriteRoute> writeRoutes(const std::string& id) {
  const std::string owner = id.substr(0, id.find('/'));
  const std::string name = id.substr(id.find('/') + 1);
  const std::string bytes = "new bytes";
  const std::string oid = base::sha256Hex(bytes);
  const std::string api = "/api/models/" + id;
  return {
      {"create", "POST", "/api/repos/create",
       nlohmann::json{{"name", name + "-2"}, {"organization", owner}, {"type", "model"}}.dump()},
      {"settings", "PUT", api + "/settings", R"({"private":true})"},
      {"preupload", "POST", api + "/preupload/main",
       nlohmann::json{{"files", {{{"path", "b.bin"}, {"size", 9}, {"sample", base::base64Encode(bytes)}}}}}.dump()},
      {"batch", "POST", "/" + id + ".git/info/lfs/objects/batch",
       nlohmann::json{{"operation", "upload"},
                      {"transfers", {"basic"}},
                      {"objects", {{{"oid", oid}, {"size", bytes.size()}}}},
                      {"hash_algo", "sha256"},
                      {"ref", {{"name", "main"}}}}
           .dump()},
      // A bearer token instead of a signed link must be one that may write.
      {"upload with a token", "PUT", "/api/lfs/objects/models/" + id + "/" + oid + "?size=9", bytes},
      {"commit", "POST", api + "/commit/main", accesstest::commitBody("c.txt", "more")},
      {"branch", "POST", api + "/branch/dev", "{}"},
      {"branch deletion", "DELETE", api + "/branch/keep", ""},
      {"tag", "POST", api + "/tag/main", R"({"tag":"v1"})"},
      {"tag deletion", "DELETE", api + "/tag/v0", ""},
      {"repository deletion by path", "DELETE", "/api/models/" + owner + "/" + name + "-2", ""},
      {"repository deletion", "DELETE", "/api/repos/delete",
       nlohmann::json{{"name", name}, {"organization", owner}, {"type", "model"}}.dump()},
  };
}

TEST_F(Roles, WriteRoutesRefuseReadTokensOtherOwnersAndNobody) {
  startServer();
  makeRepo("team/model", false);
  ASSERT_EQ(callJSON("POST", "/api/models/team/model/branch/keep", nlohmann::json::object()).status, 201);
  ASSERT_EQ(callJSON("POST", "/api/models/team/model/tag/main", {{"tag", "v0"}}).status, 200);
  const std::string reader = named("reader", "read");
  const std::string teamReader = named("team-reader", "read", {"team"});
  const std::string rivalWriter = named("rival-writer", "write", {"rival"});
  // Names compare exactly: neither another letter case nor a prefix holds.
  const std::string almost = named("almost", "write", {"Team", "tea"});
  const std::string teamWriter = named("team-writer", "write", {"team", "other"});

  struct Caller {
    const char* name;
    std::string token;
    int status;
  } const refused[] = {
      {"nobody", "", 401},
      {"a read token", reader, 403},
      {"a read token of the owner", teamReader, 403},
      {"a write token of other owners", rivalWriter, 403},
      {"a write token of similar owners", almost, 403},
  };
  const auto routes = writeRoutes("team/model");
  const std::string refsBefore = call("GET", "/api/models/team/model/refs").body;
  for (const auto& c : refused)
    for (const auto& route : routes) {
      auto a = as(c.token, route.method, route.path, route.body);
      // The deletion by path names the repository the refused creation
      // would have made: a missing one.
      const int want = c.status == 403 && route.path.ends_with("-2") ? 404 : c.status;
      EXPECT_EQ(a.status, want) << c.name << ", " << route.name << ": " << a.body;
      EXPECT_FALSE(a.json().value("error", "").empty()) << c.name << ", " << route.name;
      if (want == 404) {
        EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << c.name << ", " << route.name;
      }
      if (want == 403 && c.token == reader) {
        EXPECT_NE(a.json().value("error", "").find("read"), std::string::npos) << route.name << ": " << a.body;
      }
    }
  // Nothing moved: the same refs, still public, no second repository, no content.
  EXPECT_EQ(call("GET", "/api/models/team/model/refs").body, refsBefore);
  EXPECT_EQ(call("GET", "/api/models/team/model").json().value("private", true), false);
  EXPECT_EQ(call("GET", "/api/models/team/model-2").status, 404);
  EXPECT_EQ(download("team/model", "main", "c.txt"), "<404>");
  // Reads stay open to all of them but nobody (anonymous reads are off).
  for (const auto& c : refused)
    EXPECT_EQ(as(c.token, "GET", "/api/models/team/model").status, c.token.empty() ? 401 : 200) << c.name;

  // A write token of the owner runs every route, deletion last.
  for (const auto& route : routes) {
    auto a = as(teamWriter, route.method, route.path, route.body);
    EXPECT_TRUE(a.status >= 200 && a.status < 300) << route.name << ": " << a.status << " " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/models/team/model").status, 404);
}

TEST_F(Roles, ARefusedWriteSaysNothingOfARepositoryTheCallerMayNotRead) {
  startServer();
  makeRepo("team/secret", true);
  makeRepo("team/open", false);
  const std::string reader = named("reader", "read", {"rival"});
  const std::string writer = named("writer", "write", {"rival"});
  // The same answer for a private repository and none: that of a missing
  // repository; 403 only for the public one, which the caller may read.
  for (const std::string& tok : {reader, writer}) {
    auto missing = as(tok, "POST", "/api/models/team/absent/branch/dev", "{}");
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(missing.header("X-Error-Code"), "RepoNotFound");
    auto hidden = as(tok, "POST", "/api/models/team/secret/branch/dev", "{}");
    EXPECT_EQ(hidden.status, missing.status) << hidden.body;
    EXPECT_EQ(hidden.header("X-Error-Code"), missing.header("X-Error-Code"));
    EXPECT_EQ(hidden.body, missing.body);
    auto open = as(tok, "POST", "/api/models/team/open/branch/dev", "{}");
    EXPECT_EQ(open.status, 403) << open.body;
    EXPECT_NE(open.header("X-Error-Code"), "RepoNotFound");
  }
}

TEST_F(Roles, WhoAmINamesTheRoleAndTheToken) {
  startServer();
  const std::string reader = named("ci-reader", "read", {"team"});
  const std::string writer = named("ci-writer", "write");
  struct Case {
    const char* name;
    std::string token;
    std::string displayName;
    std::string role;
  } const cases[] = {
      {"default", token(), env_.accessKey, "write"},
      {"read", reader, "ci-reader", "read"},
      {"write", writer, "ci-writer", "write"},
  };
  for (const auto& c : cases) {
    auto a = as(c.token, "GET", "/api/whoami-v2");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    const auto doc = a.json();
    EXPECT_EQ(doc["auth"]["accessToken"]["role"], c.role) << c.name;
    EXPECT_EQ(doc["auth"]["accessToken"]["displayName"], c.displayName) << c.name;
    // The account stays the store access key for every token of it.
    EXPECT_EQ(doc["name"], env_.accessKey) << c.name;
  }
  EXPECT_EQ(as("", "GET", "/api/whoami-v2").status, 401);

  // The access log names each request's token, never its value.
  ASSERT_FALSE(server().waitFor("- ci-writer [", std::chrono::seconds(5)));
  const std::string log = server().output();
  EXPECT_NE(log.find("127.0.0.1 - ci-reader ["), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 - " + env_.accessKey + " ["), std::string::npos) << log;
  for (const auto& c : cases) EXPECT_EQ(log.find(c.token), std::string::npos) << c.name;
}

// Clients log whoami answers: no token may be in one. The account's id is
// opaque and the same for every token of it, on every server of the bucket;
// a write token limited to owners names them as organisations.
TEST_F(Roles, WhoAmIGivesAnOpaqueAccountIdAndTheOwnersATokenWrites) {
  startServer();
  const std::string reader = named("ci-reader", "read", {"team"});
  const std::string writer = named("ci-writer", "write", {"team", "lab"});
  const std::string unlimited = named("ci-all", "write");
  auto other = startAnother();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> orgs;
  } const cases[] = {
      {"default", token(), {}},
      {"unlimited write", unlimited, {}},
      {"read of an owner", reader, {}},
      {"write of two owners", writer, {"team", "lab"}},
  };
  std::string accountID;
  for (const auto& c : cases) {
    auto a = as(c.token, "GET", "/api/whoami-v2");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    // Neither the token nor its signature, nor the "hf_" form.
    EXPECT_EQ(a.body.find(c.token), std::string::npos) << c.name << ": " << a.body;
    EXPECT_EQ(a.body.find(c.token.substr(c.token.rfind('.') + 1)), std::string::npos) << c.name;
    const auto doc = a.json();
    const std::string id = doc.value("id", "");
    EXPECT_EQ(id.size(), 24u) << c.name << ": " << a.body;
    if (accountID.empty()) accountID = id;
    EXPECT_EQ(id, accountID) << c.name;
    EXPECT_EQ(id.find(env_.accessKey), std::string::npos) << c.name;
    ASSERT_TRUE(doc["orgs"].is_array()) << c.name << ": " << a.body;
    std::vector<std::string> orgs;
    for (const auto& o : doc["orgs"]) {
      orgs.push_back(o.value("name", ""));
      EXPECT_EQ(o.value("id", "").size(), 24u) << c.name;
      EXPECT_NE(o.value("id", ""), id) << c.name;
    }
    EXPECT_EQ(orgs, c.orgs) << c.name;
    EXPECT_EQ(doc["name"], env_.accessKey) << c.name;
    // Another server on the bucket gives the same answer, read at once.
    hubtest::Answer there;
    for (int i = 0; i < 100; ++i) {
      there = asAt(*other, c.token, "GET", "/api/whoami-v2");
      if (there.status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(there.json(), doc) << c.name << ": " << there.body;
  }
}

}  // namespace
