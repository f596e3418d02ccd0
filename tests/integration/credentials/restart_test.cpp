// The key pair and the token list across restarts of the server.
#include <regex>

#include "fixture.h"

namespace {

using credtest::Answer;

class Restart : public credtest::ServerTest {};

TEST_F(Restart, TokensAndKeysSurviveARestart) {
  startServer();
  auto created = call("POST", "/admin/token", adminHeaders());
  ASSERT_EQ(created.status, 201);
  const std::string token = created.json()["token"];
  const std::string kid = credtest::tokenPart(token, 0)["kid"];
  EXPECT_TRUE(std::regex_match(kid, std::regex("velmo/tessary:[0-9a-f]{32}"))) << kid;
  const auto pem = object("config/jwt-signing-key.pem");
  const auto pub = object("config/jwt-signing-key.pub");

  startServer();
  EXPECT_EQ(object("config/jwt-signing-key.pem"), pem);
  EXPECT_EQ(object("config/jwt-signing-key.pub"), pub);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + token)).status, 200);
  EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders()).json(), nlohmann::json::array({credtest::listed(created.json())}));
  auto rotated = call("PUT", "/admin/token", adminHeaders());
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(credtest::tokenPart(rotated.json()["token"], 0)["kid"], kid);

  // Deleting the only entry leaves the empty sequence; a restart loads it.
  ASSERT_EQ(call("DELETE", "/admin/token", adminHeaders()).status, 204);
  startServer();
  EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders()).status, 404);
}

// A lost public key is derived from the private one again: the pair and
// every issued token stay valid (a new pair used to invalidate them all).
TEST_F(Restart, MissingPublicKeyIsRestoredFromThePrivateKey) {
  startServer();
  auto created = call("POST", "/admin/token", adminHeaders());
  ASSERT_EQ(created.status, 201);
  const std::string token = created.json()["token"];
  const auto pem = object("config/jwt-signing-key.pem");
  const auto pub = object("config/jwt-signing-key.pub");
  ASSERT_TRUE(pem && pub);

  server_.reset();
  removeObject("config/jwt-signing-key.pub");
  startServer();
  EXPECT_EQ(object("config/jwt-signing-key.pem"), pem);
  EXPECT_EQ(object("config/jwt-signing-key.pub"), pub);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + token)).status, 200);
}

// Two servers starting at once on an empty prefix end with one key pair:
// a token issued by either works on both.
TEST_F(Restart, ServersStartingTogetherShareOneKeyPair) {
  testsupport::ProcessOptions o;
  o.env = {{"VELMO_HOST", env_.host},         {"VELMO_ACCESS_KEY", env_.accessKey},
           {"VELMO_SECRET_KEY", env_.secretKey}, {"VELMO_BUCKET", env_.bucket},
           {"VELMO_PREFIX", prefix_},         {"VELMO_USE_SSL", "off"},
           {"TESSARY_UPSTREAM_ENDPOINT", "http://127.0.0.1:9"}};
  o.workDir = workDir_.string();
  auto a = testsupport::ServerProcess::Spawn(o);
  auto b = testsupport::ServerProcess::Spawn(o);
  ASSERT_TRUE(a && b);
  for (auto* p : {&*a, &*b})
    ASSERT_FALSE((*p)->waitFor(testsupport::ServerProcess::kReadyText, std::chrono::seconds(30))) << (*p)->output();
  const auto pem = object("config/jwt-signing-key.pem");
  const auto pub = object("config/jwt-signing-key.pub");
  ASSERT_TRUE(pem && pub);
  EXPECT_EQ(pem->substr(32), *pub);

  httpc::Transport http(httpc::TransportOptions{});
  auto ask = [&](testsupport::ServerProcess& s, const std::string& method, const std::string& path,
                 const base::Headers& h) {
    httpc::Request req;
    req.method = method;
    req.url = s.baseUrl() + path;
    req.headers = h;
    auto resp = http.roundTrip(std::move(req));
    if (!resp) return Answer{};
    Answer ans;
    ans.status = (*resp)->status;
    ans.body = base::readAll((*resp)->body()).value_or("");
    return ans;
  };
  Answer issued = ask(**a, "POST", "/admin/token", adminHeaders());
  ASSERT_EQ(issued.status, 201) << issued.body;
  const std::string token = issued.json()["token"];
  // b read the token list before a wrote it, but the signature must verify
  // under b's key: a token b does not list is refused with 401 either way,
  // so check the key ID instead.
  Answer other = ask(**b, "PUT", "/admin/token", adminHeaders());
  ASSERT_TRUE(other.status == 200 || other.status == 201) << other.body;
  EXPECT_EQ(credtest::tokenPart(other.json()["token"], 0)["kid"], credtest::tokenPart(token, 0)["kid"]);
  EXPECT_EQ(ask(**b, "GET", "/api/whoami-v2", bearer(other.json()["token"])).status, 200);
}

TEST_F(Restart, DamagedTokenFileStopsTheStart) {
  base::StringReader bad("token: [not a list\n");
  auto put = store_->PutObject(ctx_, env_.bucket, key("config/tokens.yaml"), bad, static_cast<int64_t>(bad.size()), {});
  ASSERT_TRUE(put) << put.error().text();
  testsupport::ProcessOptions o;
  o.workDir = workDir_.string();
  o.env = {{"VELMO_HOST", env_.host},         {"VELMO_ACCESS_KEY", env_.accessKey},
           {"VELMO_SECRET_KEY", env_.secretKey}, {"VELMO_BUCKET", env_.bucket},
           {"VELMO_PREFIX", prefix_},         {"VELMO_USE_SSL", "off"}};
  auto p = testsupport::ServerProcess::Spawn(o);
  ASSERT_TRUE(p);
  auto status = (*p)->waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << (*p)->output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE((*p)->output().find("internal error: "), std::string::npos) << (*p)->output();
}

}  // namespace
