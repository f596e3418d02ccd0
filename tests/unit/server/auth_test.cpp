// authMW over the real route table with scripted services: which proof each
// route needs (decided by the route that matched, never by the path), the
// bearer scheme, and the administrator check (cheap refusals, what a
// failure tells the caller, repeated failures slowed down).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "httpc/client.h"
#include "s3/types.h"
#include "store/s3_bucket.h"
#include "store/key_check.h"
#include "tessary/auth_throttle.h"
#include "tessary/routes.h"
#include "web/testing.h"

namespace {

using web::Request;
using web::ResponseRecorder;

base::Error unsupported() { return base::Errorf("unsupported"); }

// The administrator check answers what the test says.
struct ScriptedCheck {
  std::atomic<int> checks{0};
  base::Error answer;
  bool sawDeadline = false;
};

// Accepts exactly one token, "good", listed for the access key "alice".
class OneToken : public credentials::Service {
 public:
  base::Result<entities::TokenEntry> AddTokenToConfig(const std::string&, const std::string&) override {
    return base::Fail(unsupported());
  }
  base::Error DeleteTokenInConfig(int, const std::string&) override { return unsupported(); }
  base::Result<std::string> GenerateAccessToken(const std::string&) override { return base::Fail(unsupported()); }
  std::vector<entities::TokenEntry> GetAllTokens() override { return {entry()}; }
  std::pair<int, std::optional<entities::TokenEntry>> GetToken(const std::string&) override { return {0, entry()}; }
  std::pair<entities::TokenEntry, bool> TokenExists(const std::string& token) override {
    return {entry(), token == "good"};
  }
  std::pair<entities::TokenEntry, bool> TokenExistsByAccessKey(const std::string&) override { return {entry(), true}; }
  base::Result<entities::TokenEntry> UpdateTokenInConfig(const std::string&, int, const std::string&) override {
    return base::Fail(unsupported());
  }
  std::string DeriveSecret(std::string_view) const override { return std::string(32, 'k'); }
  std::shared_ptr<const entities::TokenEntry> FindToken(std::string_view token) override {
    return token == "good" ? std::make_shared<const entities::TokenEntry>(entry()) : nullptr;
  }
  base::Result<entities::TokenEntry> AddNamedToken(const std::string&, const std::string&,
                                                   const credentials::TokenRequest&) override {
    return base::Fail(unsupported());
  }
  base::Result<entities::TokenEntry> RotateNamedToken(const std::string&, const std::string&,
                                                      const std::string&) override {
    return base::Fail(unsupported());
  }
  base::Error DeleteNamedToken(const std::string&, const std::string&) override { return unsupported(); }
  base::Result<credentials::ParsedToken> ValidateJWT(const std::string& token) override {
    if (token != "good") return base::Fail(base::Errorf("invalid token"));
    return credentials::ParsedToken{"alice", "velmo/tessary", 0, 0};
  }

 private:
  static entities::TokenEntry entry() {
    entities::TokenEntry e;
    e.Token = "good";
    e.Info.AccessKey = "alice";
    e.Info.Active = true;
    return e;
  }
};

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    app.credentials = std::make_shared<OneToken>();
    app.checkAdminKeys = [this](const base::Context& ctx, const std::string&, const std::string&) {
      ++velmo->checks;
      velmo->sawDeadline = ctx.deadline().has_value();
      return velmo->answer;
    };
    // The open upload routes' handler checks the link before anything else.
    app.uploads.emplace(hub::Uploads::Deps{nullptr, nullptr, nullptr,
                                           std::make_shared<hub::UploadLinks>(app.credentials, "http://x"), "", nullptr, nullptr});
  }

  ResponseRecorder serve(const std::string& method, const std::string& target, const base::Headers& headers = {}) {
    Request r = web::newTestRequest(method, target);
    for (const auto& [k, v] : headers.entries()) r.headers.set(k, v);
    ResponseRecorder w;
    router.serve(w, r);
    return w;
  }
  static base::Headers keys(const std::string& access, const std::string& secret) {
    base::Headers h;
    h.set("x-velmo-access-key", access);
    h.set("x-velmo-secret-key", secret);
    return h;
  }
  static base::Headers authorization(const std::string& value) {
    base::Headers h;
    h.set("Authorization", value);
    return h;
  }

  std::shared_ptr<ScriptedCheck> velmo = std::make_shared<ScriptedCheck>();
  tessary::App app;
  web::Router router = tessary::NewRouter(app);
};

TEST_F(AuthTest, ProofFollowsTheMatchedRouteNotThePath) {
  struct Case {
    const char* method;
    const char* target;
    int status;  // without any credentials
  } cases[] = {
      // Paths under the open upload prefix that other routes match.
      {"GET", "/api/lfs/upload/org/repo/resolve/main/x.bin", 401},
      {"HEAD", "/api/lfs/upload/org/repo/resolve/main/x.bin", 401},
      {"POST", "/api/lfs/upload/x/y.git/info/lfs/objects/batch", 401},
      {"GET", "/api/lfs/upload/models/org/name", 401},
      {"POST", "/api/lfs/upload/commit/main", 401},
      // The open routes themselves: their handlers ask for a signed link.
      {"PUT", "/api/lfs/upload/models/org/name/main/f.bin", 401},
      {"POST", "/api/complete_multipart", 401},
      {"GET", "/", 200},
      {"GET", "/ui/", 200},
      {"GET", "/ui/missing.js", 404},
      // A repository of the owner "ui" needs a token like any other.
      {"GET", "/ui/org/resolve/main/index.html", 401},
      {"GET", "/api/whoami-v2", 401},
      {"GET", "/admin/tokens", 401},
      {"GET", "/metrics", 401},  // a token by default
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target << ": " << w.body;
    const bool open = std::string_view(c.target) == "/api/complete_multipart" ||
                      std::string_view(c.target).starts_with("/api/lfs/upload/models/org/name/main/");
    if (open) {
      EXPECT_NE(w.body.find("upload link signature"), std::string::npos) << c.target << ": " << w.body;
    }
  }
  EXPECT_EQ(velmo->checks, 0);
}

TEST_F(AuthTest, BearerSchemeInAnyCase) {
  struct Case {
    std::string route;
    std::string authorization;
    int status;
  } cases[] = {
      {"/api/whoami-v2", "Bearer good", 200}, {"/api/whoami-v2", "bearer good", 200},
      {"/api/whoami-v2", "BEARER good", 200}, {"/api/whoami-v2", "good", 200},
      {"/api/whoami-v2", "Bearer  good", 401}, {"/api/whoami-v2", "Basic good", 401},
      // Admin routes never take a token.
      {"/admin/tokens", "Bearer good", 401},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.route, authorization(c.authorization));
    EXPECT_EQ(w.code(), c.status) << c.route << " " << c.authorization;
  }
}

// git sends credentials only after a 401 with a Basic challenge, then the
// token as the password of any user name; the other routes keep their
// plain 401.
TEST_F(AuthTest, GitRoutesChallengeForBasicCredentials) {
  const std::string oid(64, 'a');
  struct Case {
    std::string method;
    std::string target;
    bool challenge;
  } cases[] = {
      {"POST", "/org/name.git/info/lfs/objects/batch", true},
      {"POST", "/datasets/org/name.git/info/lfs/objects/batch", true},
      {"PUT", "/api/lfs/objects/models/org/name/" + oid, true},
      {"PUT", "/api/lfs/upload/models/org/name/main/f.bin", true},
      {"POST", "/api/complete_multipart", true},
      {"POST", "/api/lfs/verify/models/org/name/" + oid, true},
      {"GET", "/api/whoami-v2", false},
      {"GET", "/org/name/resolve/main/f.bin", false},
      {"GET", "/api/models/org/name", false},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.code(), 401) << c.target;
    const std::string challenge = w.header().get("WWW-Authenticate");
    EXPECT_EQ(challenge.starts_with("Basic realm="), c.challenge) << c.target << ": " << challenge;
    EXPECT_EQ(!w.header().get("LFS-Authenticate").empty(), c.challenge) << c.target;
  }
  EXPECT_EQ(serve("GET", "/api/whoami-v2", authorization("Basic " + base::base64Encode("git:good"))).code(), 200);
  EXPECT_EQ(serve("GET", "/api/whoami-v2", authorization("Basic " + base::base64Encode("git:bad"))).code(), 401);
}

TEST_F(AuthTest, KeysThatCannotBeRightAreRefusedWithoutAskingTheStore) {
  const std::pair<std::string, std::string> refused[] = {
      {"", ""},
      {"alice", ""},
      {"", "secret"},
      {"ali/ce", "secret"},
      {"ali,ce", "secret"},
      {"ali ce", "secret"},
      {std::string(16000, 'A'), "secret"},
  };
  for (const auto& [access, secret] : refused) {
    auto w = serve("GET", "/admin/tokens", keys(access, secret));
    EXPECT_EQ(w.code(), 401) << access.substr(0, 20);
    EXPECT_EQ(w.body, "{\"code\":401,\"error\":\"unauthorized\"}\n");
  }
  EXPECT_EQ(velmo->checks, 0);

  // Keys the store accepts, checked under a time limit.
  auto w = serve("GET", "/admin/tokens", keys("alice", "secret"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(velmo->checks, 1);
  EXPECT_TRUE(velmo->sawDeadline);
}

TEST_F(AuthTest, FailedCheckTellsNoStoreAddress) {
  httpc::TransportError unreachable;
  unreachable.message = "Failed to connect to 10.1.2.3 port 7480";
  httpc::TransportError slow;
  slow.message = "timeout awaiting response headers";
  slow.timeout = true;
  s3::ErrorResponse busy;
  busy.Code = "SlowDown";
  busy.StatusCode = 503;
  busy.BucketName = "secret-bucket";
  struct Case {
    base::Error err;
    std::string text;
  } cases[] = {
      {base::Error::WithPayload("HEAD \"http://10.1.2.3:7480/secret-bucket/\": connection refused", unreachable),
       "store unreachable"},
      {base::Error::WithPayload("HEAD \"http://10.1.2.3:7480/secret-bucket/\": timeout", slow),
       "store did not answer in time"},
      {s3::toError(busy), "store answered 503 SlowDown"},
  };
  for (const auto& c : cases) {
    velmo->answer = base::Wrap(store::errFailedValidatingCredentials(), store::storeError(c.err));
    testing::internal::CaptureStdout();
    auto w = serve("GET", "/admin/tokens", keys("alice", "secret"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body, "{\"code\":500,\"error\":\"failed validating Velmo credentials: " + c.text + "\"}\n");
    // The whole cause goes to the log only.
    EXPECT_NE(log.find(c.err.text()), std::string::npos) << log;
  }
  velmo->answer = base::errUnauthorized();
  EXPECT_EQ(serve("GET", "/admin/tokens", keys("alice", "wrong")).code(), 401);
}

// With anonymous reads on, a request without any Authorization reaches the
// read routes (the handlers then decide by visibility) and nothing else; a
// token that is sent is always checked, and its principal set.
TEST(AnonymousRead, OnlyReadRoutesAndOnlyWithoutAToken) {
  tessary::App app;
  app.credentials = std::make_shared<OneToken>();
  struct Case {
    const char* route;
    const char* authorization;  // "" for none
    bool on;
    int status;       // 299: the handler was reached
    const char* who;  // the principal's name then
  } cases[] = {
      {"handlerResolve", "", true, 299, ""},
      {"handlerResolve", "", false, 401, ""},
      {"handlerResolve", "Bearer wrong", true, 401, ""},
      {"handlerResolve", "Bearer good", true, 299, "alice"},
      {"handlerRepoTree", "", true, 299, ""},
      {"handlerRepoPathsInfo", "", true, 299, ""},
      {"handlerRepoRefs", "", true, 299, ""},
      {"handlerRepoCommits", "", true, 299, ""},
      {"handlerModelRepoInfo", "", true, 299, ""},
      {"handlerDatasetRepoInfo", "", true, 299, ""},
      {"handlerMetadata", "", true, 299, ""},
      {"handlerModels", "", true, 299, ""},
      {"handlerDatasets", "", true, 299, ""},
      {"handlerModels", "", false, 401, ""},
      // The Git LFS batch downloads as a resolve reads; its handler refuses
      // an upload without a token (401).
      {"handlerLfsBatch", "", true, 299, ""},
      {"handlerLfsBatch", "", false, 401, ""},
      // Writes, whoami, metrics and the admin routes never go without proof.
      {"handlerCreateRepo", "", true, 401, ""},
      {"handlerRepoSettings", "", true, 401, ""},
      {"handlerPreupload", "", true, 401, ""},
      {"handlerCommit", "", true, 401, ""},
      {"handlerCreateBranch", "", true, 401, ""},
      {"handlerDeleteRepo", "", true, 401, ""},
      {"handlerDeleteModelRepo", "", true, 401, ""},
      {"handlerValidateYAML", "", true, 401, ""},
      {"handlerWhoAmI", "", true, 401, ""},
      {"handlerMetrics", "", true, 401, ""},
      {"handlerGetAllTokens", "", true, 401, ""},
      {"handlerCreateNamedToken", "Bearer good", true, 401, ""},
      {"", "", true, 401, ""},
      // The upload callbacks are open; a valid token there becomes the
      // principal, a wrong one is ignored (the signed link decides).
      {"handlerLfsUpload", "Bearer good", false, 299, "alice"},
      {"handlerLfsUpload", "Bearer wrong", false, 299, ""},
      {"handlerCompleteMultipart", "good", false, 299, "alice"},
  };
  for (const auto& c : cases) {
    app.anonymousRead = c.on ? tessary::AnonymousRead::publicRepos : tessary::AnonymousRead::off;
    web::Principal seen;
    auto handler = tessary::authMW(app, [&](web::ResponseWriter& w, web::Request& r) {
      seen = r.principal;
      w.writeHeader(299);
    });
    Request r = web::newTestRequest("GET", "/x");
    r.route = c.route;
    if (*c.authorization) r.headers.set("Authorization", c.authorization);
    ResponseRecorder w;
    handler(w, r);
    const std::string label = std::string(c.route) + " [" + c.authorization + "] " + (c.on ? "on" : "off");
    EXPECT_EQ(w.code(), c.status) << label;
    EXPECT_EQ(seen.name, c.who) << label;
    if (*c.who) {
      EXPECT_EQ(seen.role, "write") << label;
    }
  }
}

TEST(AnonymousRead, SettingValues) {
  EXPECT_EQ(tessary::parseAnonymousRead("off").value(), tessary::AnonymousRead::off);
  EXPECT_EQ(tessary::parseAnonymousRead("public").value(), tessary::AnonymousRead::publicRepos);
  for (const char* bad : {"", "on", "Public", "true", "public "}) {
    auto parsed = tessary::parseAnonymousRead(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text().find("expected off or public"), std::string::npos);
  }
}

TEST(FailureThrottleTest, RepeatedFailuresFromOneAddressWait) {
  using namespace std::chrono;
  using T = tessary::FailureThrottle;
  T throttle;
  auto t0 = T::Clock::now();
  for (int i = 0; i < T::kFreeFailures; ++i) {
    EXPECT_EQ(throttle.delayFor("192.0.2.1", t0), milliseconds(0)) << i;
    throttle.failed("192.0.2.1", t0);
  }
  // Beyond the free failures, the wait doubles up to its cap.
  std::vector<milliseconds> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(throttle.delayFor("192.0.2.1", t0));
    throttle.failed("192.0.2.1", t0);
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(200), milliseconds(400), milliseconds(800),
                                              milliseconds(1600), milliseconds(3000), milliseconds(3000)}));
  // Other addresses do not wait; a quiet minute or a success forgets.
  EXPECT_EQ(throttle.delayFor("192.0.2.2", t0), milliseconds(0));
  EXPECT_EQ(throttle.delayFor("192.0.2.1", t0 + T::kWindow), milliseconds(0));
  for (int i = 0; i < 12; ++i) throttle.failed("192.0.2.3", t0);
  EXPECT_GT(throttle.delayFor("192.0.2.3", t0), milliseconds(0));
  throttle.succeeded("192.0.2.3");
  EXPECT_EQ(throttle.delayFor("192.0.2.3", t0), milliseconds(0));
}

}  // namespace
