// What the fixtures that run the server binary share: the real store below
// a store prefix of the test's own (emptied at the end), a work folder, the
// server's store settings, waiting for its listener, and HTTP exchanges
// read into an Answer.
//
//   class MyTest : public testsupport::ServerFixture {
//     void SetUp() override {
//       SetUpStore("it-mine");
//       if (IsSkipped() || HasFatalFailure()) return;
//       ...
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/headers.h"
#include "base/io.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/answer.h"
#include "support/server_process.h"
#include "support/store_env.h"
#include "support/test_prefix.h"

namespace testsupport {

class ServerFixture : public ::testing::Test {
 protected:
  // The store's settings (skipped when it is not running), the prefix
  // AREA/<random>, a work folder, a store client and an HTTP transport.
  void SetUpStore(const std::string& area) {
    env_ = storeEnv();
    if (!storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = testPrefix(area);
    workDir_ = std::filesystem::temp_directory_path() / ("tessary-" + area + "-" + base::uuidV4());
    std::filesystem::create_directories(workDir_);
    s3::Options opts;
    opts.accessKey = env_.accessKey;
    opts.secretKey = env_.secretKey;
    auto client = s3::New(env_.host, &opts);
    ASSERT_TRUE(client) << client.error().text();
    store_ = *client;
    http_ = std::make_unique<httpc::Transport>(httpc::TransportOptions{});
  }

  // Stops the server, empties the prefix and removes the work folder.
  void TearDown() override {
    server_.reset();
    if (store_ && !prefix_.empty()) removeUnder(*store_, env_.bucket, prefix_);
    std::error_code ec;
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ec);
  }

  // The settings of a server on this test's store and prefix (plain HTTP
  // to the store); `storeHost` replaces VELMO_HOST (a proxy in front of
  // the store).
  std::map<std::string, std::string> storeSettings(const std::string& storeHost = "") const {
    return {{"VELMO_HOST", storeHost.empty() ? env_.host : storeHost},
            {"VELMO_ACCESS_KEY", env_.accessKey},
            {"VELMO_SECRET_KEY", env_.secretKey},
            {"VELMO_BUCKET", env_.bucket},
            {"VELMO_PREFIX", prefix_},
            {"VELMO_USE_SSL", "off"}};
  }

  // The ready line is written just before the listener opens.
  static void waitListening(const ServerProcess& p) {
    StoreEnv self{"127.0.0.1:" + std::to_string(p.port()), "", "", ""};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!storeReachable(self) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One exchange; a failure to get an answer is a test failure (and an
  // empty Answer), and so is a body that cannot be read when `checkBody`.
  Answer exchange(httpc::Request req, bool checkBody = true) {
    const std::string what = req.method + " " + req.url;
    auto resp = http_->roundTrip(std::move(req));
    EXPECT_TRUE(resp) << what << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    auto bytes = base::readAll((*resp)->body());
    if (checkBody) {
      EXPECT_TRUE(bytes) << what;
    }
    a.body = bytes.value_or("");
    return a;
  }

  // The store keys of administrators.
  base::Headers adminHeaders() const { return adminHeaders(env_.accessKey, env_.secretKey); }
  static base::Headers adminHeaders(const std::string& accessKey, const std::string& secretKey) {
    base::Headers h;
    h.set("x-velmo-access-key", accessKey);
    h.set("x-velmo-secret-key", secretKey);
    return h;
  }

  // The bucket key of a key relative to the test's prefix.
  std::string key(const std::string& name) const { return prefix_ + "/" + name; }

  StoreEnv env_;
  std::string prefix_;
  std::filesystem::path workDir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<s3::Client> store_;
  std::unique_ptr<httpc::Transport> http_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace testsupport
