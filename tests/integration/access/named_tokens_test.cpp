// Named tokens through the admin routes: made with a role and namespaces,
// listed without their values, rotated and deleted by name, refused on
// another server of the bucket once deleted; bad input is 400.
#include <thread>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using accesstest::Answer;

class NamedTokens : public accesstest::AccessTest {
 protected:
  Answer admin(const std::string& method, const std::string& path) {
    return call(method, path, "", adminHeaders(), false);
  }
  // Polls whoami on `at` until it answers `status` (10 s at most; the
  // refresh period is 2 s).
  int whoamiBecomes(const testsupport::ServerProcess& at, const std::string& tok, int status) {
    int last = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
      last = asAt(at, tok, "GET", "/api/whoami-v2").status;
      if (last == status) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return last;
  }
};

TEST_F(NamedTokens, BadInputIs400AndWritesNothing) {
  startServer();
  named("taken", "read");
  const auto before = getObject("config/tokens.yaml");
  struct Case {
    const char* name;
    std::string body;
  } const cases[] = {
      {"unknown role", R"({"name":"a","role":"admin"})"},
      {"role in capitals", R"({"name":"a","role":"WRITE"})"},
      {"no role", R"({"name":"a"})"},
      {"no name", R"({"role":"read"})"},
      {"name with a slash", R"({"name":"a/b","role":"read"})"},
      {"name with a blank", R"({"name":"a b","role":"read"})"},
      {"name of dots", R"({"name":"..","role":"read"})"},
      {"name in use", R"({"name":"taken","role":"write"})"},
      {"name of the account", nlohmann::json{{"name", env_.accessKey}, {"role", "read"}}.dump()},
      {"namespace with a slash", R"({"name":"a","role":"read","namespaces":["team/x"]})"},
      {"empty namespace", R"({"name":"a","role":"read","namespaces":[""]})"},
      {"namespace of dots", R"({"name":"a","role":"read","namespaces":["a..b"]})"},
      {"namespaces not a list", R"({"name":"a","role":"read","namespaces":"team"})"},
      {"namespace not a string", R"({"name":"a","role":"read","namespaces":[1]})"},
      // Leaving the member out asks for every owner; a computed list that
      // came out empty must not.
      {"an empty namespace list", R"({"name":"a","role":"write","namespaces":[]})"},
      {"null namespaces", R"({"name":"a","role":"write","namespaces":null})"},
      {"namespaces nested 30,000 deep",
       R"({"name":"a","role":"read","namespaces":)" + std::string(30000, '[') + std::string(30000, ']') + "}"},
      {"unknown member", R"({"name":"a","role":"read","scopes":["x"]})"},
      {"not an object", R"(["a"])"},
      {"not JSON", "name=a&role=read"},
  };
  for (const auto& c : cases) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    auto a = call("POST", "/admin/tokens", c.body, std::move(h), false);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_FALSE(a.json().value("error", "").empty()) << c.name;
  }
  EXPECT_EQ(getObject("config/tokens.yaml"), before);
  // Only an administrator manages tokens: a token, even a write one, is not one.
  EXPECT_EQ(as(token(), "POST", "/admin/tokens", R"({"name":"b","role":"write"})").status, 401);
  EXPECT_EQ(as(token(), "DELETE", "/admin/tokens/taken").status, 401);
}

TEST_F(NamedTokens, WholeLifeAcrossTwoServers) {
  startServer();
  auto other = startAnother();
  ASSERT_TRUE(other);

  auto made = createNamed({{"name", "ci"}, {"role", "read"}, {"namespaces", {"team", "lab", "team"}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const auto entry = made.json();
  const std::string ci = entry["token"];
  EXPECT_EQ(entry["info"]["name"], "ci");
  EXPECT_EQ(entry["info"]["role"], "read");
  EXPECT_EQ(entry["info"]["namespaces"], nlohmann::json::array({"team", "lab"}));
  EXPECT_EQ(whoamiBecomes(*other, ci, 200), 200);
  EXPECT_EQ(asAt(*other, ci, "GET", "/api/whoami-v2").json()["auth"]["accessToken"]["role"], "read");
  const std::string deploy = named("deploy", "write");

  // The default token is untouched by named ones, and listed beside them;
  // no value is ever listed again.
  auto list = admin("GET", "/admin/tokens");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find(ci), std::string::npos);
  EXPECT_EQ(list.body.find(token()), std::string::npos);
  std::map<std::string, nlohmann::json> byName;
  for (const auto& e : list.json()) byName[e["name"]] = e;
  ASSERT_EQ(byName.size(), 3u) << list.body;
  EXPECT_EQ(byName["ci"]["role"], "read");
  EXPECT_EQ(byName["ci"]["namespaces"], nlohmann::json::array({"team", "lab"}));
  EXPECT_EQ(byName["ci"]["created_at"], entry["info"]["created_at"]);
  EXPECT_EQ(byName["ci"]["default"], false);
  EXPECT_EQ(byName["deploy"]["namespaces"], nlohmann::json::array());
  EXPECT_EQ(byName[env_.accessKey]["default"], true);
  EXPECT_EQ(byName[env_.accessKey]["role"], "write");
  EXPECT_EQ(admin("GET", "/admin/token").json()["token"], token());

  // Rotation: a new value with the same role and namespaces; the old one is
  // refused here at once and on the other server within the refresh period.
  auto rotated = admin("PUT", "/admin/tokens/ci");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string ci2 = rotated.json()["token"];
  EXPECT_NE(ci2, ci);
  EXPECT_EQ(rotated.json()["info"]["role"], "read");
  EXPECT_EQ(rotated.json()["info"]["namespaces"], nlohmann::json::array({"team", "lab"}));
  EXPECT_EQ(as(ci, "GET", "/api/whoami-v2").status, 401);
  EXPECT_EQ(as(ci2, "GET", "/api/whoami-v2").status, 200);
  EXPECT_EQ(whoamiBecomes(*other, ci, 401), 401);
  EXPECT_EQ(whoamiBecomes(*other, ci2, 200), 200);

  // Deletion on the other server: refused there at once, here within the
  // refresh period; the rest stay.
  auto deleted = callAt(*other, "DELETE", "/admin/tokens/ci", "", adminHeaders(), false);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(asAt(*other, ci2, "GET", "/api/whoami-v2").status, 401);
  EXPECT_EQ(whoamiBecomes(*server_, ci2, 401), 401);
  EXPECT_EQ(as(deploy, "GET", "/api/whoami-v2").status, 200);
  EXPECT_EQ(as(token(), "GET", "/api/whoami-v2").status, 200);

  // Unknown names: 404; the default token is not a named one.
  EXPECT_EQ(admin("DELETE", "/admin/tokens/ci").status, 404);
  EXPECT_EQ(admin("PUT", "/admin/tokens/ci").status, 404);
  EXPECT_EQ(admin("DELETE", "/admin/tokens/" + env_.accessKey).status, 404);
  EXPECT_EQ(as(token(), "GET", "/api/whoami-v2").status, 200);
  // A deleted name may be used again.
  EXPECT_EQ(createNamed({{"name", "ci"}, {"role", "write"}}).status, 201);
}

}  // namespace
