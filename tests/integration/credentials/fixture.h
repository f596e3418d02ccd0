// The server binary on loopback against the real store, each test below a
// store prefix of its own, with a small HTTP helper and direct access to the
// bucket for checking what the server wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace credtest {

struct Answer {
  int status = 0;
  std::string body;
  base::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = "it-cred/" + base::uuidV4();
    workDir_ = std::filesystem::temp_directory_path() / ("tessary-it-cred-" + base::uuidV4());
    std::filesystem::create_directories(workDir_);
    s3::Options opts;
    opts.accessKey = env_.accessKey;
    opts.secretKey = env_.secretKey;
    auto client = s3::New(env_.host, &opts);
    ASSERT_TRUE(client) << client.error().text();
    store_ = *client;
    http_ = std::make_unique<httpc::Transport>(httpc::TransportOptions{});
  }

  void TearDown() override {
    server_.reset();
    if (store_) {
      auto lister = store_->ListObjects(ctx_, env_.bucket, {prefix_ + "/", true, false, {}});
      while (auto o = lister->next()) {
        if (o->Err) break;
        (void)store_->RemoveObject(ctx_, env_.bucket, o->Key, {});
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
  }

  // Starts (or restarts) the server for this test's prefix; storeHost
  // replaces VELMO_HOST (for a proxy in front of the store); `extra` adds
  // settings.
  void startServer(const std::string& storeHost = "", const std::map<std::string, std::string>& extra = {}) {
    server_.reset();
    server_ = startAnother(storeHost, extra);
    ASSERT_TRUE(server_);
  }

  // One more server on this test's prefix, beside server_ (several servers
  // on one bucket); nullptr (and a test failure) when it does not start.
  std::unique_ptr<testsupport::ServerProcess> startAnother(const std::string& storeHost = "",
                                                           const std::map<std::string, std::string>& extra = {}) {
    testsupport::ProcessOptions o;
    o.workDir = workDir_.string();
    o.env = {{"VELMO_HOST", storeHost.empty() ? env_.host : storeHost},
             {"VELMO_ACCESS_KEY", env_.accessKey},
             {"VELMO_SECRET_KEY", env_.secretKey},
             {"VELMO_BUCKET", env_.bucket},
             {"VELMO_PREFIX", prefix_},
             {"VELMO_USE_SSL", "off"},
             {"TESSARY_UPSTREAM_ENDPOINT", "http://127.0.0.1:9"}};
    for (const auto& [k, v] : extra) o.env[k] = v;
    auto p = testsupport::ServerProcess::Start(o);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    // The ready line is written just before the listener opens.
    testsupport::StoreEnv self{"127.0.0.1:" + std::to_string((*p)->port()), "", "", ""};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testsupport::storeReachable(self) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::move(*p);
  }

  // One request; `timeout` bounds the whole exchange (0: none).
  Answer call(const std::string& method, const std::string& path, const base::Headers& headers = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    return callAt(*server_, method, path, headers, timeout);
  }
  // The same to another server.
  Answer callAt(const testsupport::ServerProcess& server, const std::string& method, const std::string& path,
                const base::Headers& headers = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    httpc::Request req;
    req.method = method;
    req.url = server.baseUrl() + path;
    req.headers = headers;
    if (timeout.count() > 0) req.ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto resp = http_->roundTrip(std::move(req));
    EXPECT_TRUE(resp) << method << " " << path << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    auto body = base::readAll((*resp)->body());
    EXPECT_TRUE(body);
    a.body = body.value_or("");
    return a;
  }

  base::Headers adminHeaders() const { return adminHeaders(env_.accessKey, env_.secretKey); }
  static base::Headers adminHeaders(const std::string& accessKey, const std::string& secretKey) {
    base::Headers h;
    h.set("x-velmo-access-key", accessKey);
    h.set("x-velmo-secret-key", secretKey);
    return h;
  }
  static base::Headers bearer(const std::string& value) {
    base::Headers h;
    h.set("Authorization", value);
    return h;
  }

  std::string key(const std::string& name) const { return prefix_ + "/" + name; }
  // The bytes of an object below the prefix; nullopt when it cannot be read.
  std::optional<std::string> object(const std::string& name) {
    auto obj = store_->GetObject(ctx_, env_.bucket, key(name), {});
    if (!obj) return std::nullopt;
    auto bytes = base::readAll(static_cast<base::ReadCloser&>(**obj));
    (*obj)->close();
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  void removeObject(const std::string& name) {
    ASSERT_FALSE(store_->RemoveObject(ctx_, env_.bucket, key(name), {}));
  }

  testsupport::StoreEnv env_;
  std::string prefix_;
  std::filesystem::path workDir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<s3::Client> store_;
  std::unique_ptr<httpc::Transport> http_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

// The claims of a token, decoded without checking anything.
inline nlohmann::json tokenPart(const std::string& token, size_t part) {
  auto parts = base::split(token, '.');
  std::string raw;
  if (parts.size() != 3 || !base::base64UrlDecode(parts[part], raw)) return nullptr;
  return nlohmann::json::parse(raw, nullptr, false);
}

// How GET /admin/tokens lists the default token of an /admin/token answer:
// without its value.
inline nlohmann::json listed(const nlohmann::json& answer) {
  const auto& info = answer["info"];
  return {{"name", info["access_key"]},  {"default", true},
          {"role", "write"},             {"namespaces", nlohmann::json::array()},
          {"access_key", info["access_key"]}, {"created_at", info["created_at"]}};
}

}  // namespace credtest
