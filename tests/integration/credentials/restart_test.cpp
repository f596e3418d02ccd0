// The key pair and the token list across restarts of the server.
#include <regex>

#include "fixture.h"

namespace {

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
  EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders()).json(), nlohmann::json::array({created.json()}));
  auto rotated = call("PUT", "/admin/token", adminHeaders());
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(credtest::tokenPart(rotated.json()["token"], 0)["kid"], kid);

  // Deleting the only entry leaves the empty sequence; a restart loads it.
  ASSERT_EQ(call("DELETE", "/admin/token", adminHeaders()).status, 204);
  startServer();
  EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders()).status, 404);
}

TEST_F(Restart, MissingPublicKeyMakesANewPair) {
  startServer();
  auto created = call("POST", "/admin/token", adminHeaders());
  ASSERT_EQ(created.status, 201);
  const std::string token = created.json()["token"];
  const auto pem = object("config/jwt-signing-key.pem");

  server_.reset();
  removeObject("config/jwt-signing-key.pub");
  startServer();
  const auto newPem = object("config/jwt-signing-key.pem");
  const auto newPub = object("config/jwt-signing-key.pub");
  ASSERT_TRUE(newPem && newPub);
  EXPECT_NE(newPem, pem);
  EXPECT_EQ(newPem->substr(32), *newPub);
  // The entry is still listed, but its signature no longer verifies.
  EXPECT_TRUE(call("GET", "/admin/token", adminHeaders()).status == 200);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + token)).status, 401);
  auto rotated = call("PUT", "/admin/token", adminHeaders());
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(rotated.json()["token"])).status, 200);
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
