// The fixture of the Hub endpoint tests: the server binary on loopback
// against the real store, below a store prefix of its own, with a fake
// upstream hub (no internet here) and an access token made through the
// admin API; plain HTTP calls (redirects not followed) and direct access to
// the bucket for checking what the server wrote.
//
//   class ResolveTest : public hubtest::HubServerTest {};
//   TEST_F(ResolveTest, X) {
//     hub().addModel("acme/demo").file("a.txt", "hi");
//     startServer();
//     putObject("models/acme/demo/main/a.txt", "bytes");
//     auto a = call("GET", "/acme/demo/resolve/main/a.txt");
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/fake_hub.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace hubtest {

struct Answer {
  int status = 0;
  std::string body;
  base::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(std::string_view name) const { return headers.get(name); }
};

class HubServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = "it-hub/" + base::uuidV4();
    workDir_ = std::filesystem::temp_directory_path() / ("tessary-it-hub-" + base::uuidV4());
    std::filesystem::create_directories(workDir_);
    s3::Options opts;
    opts.accessKey = env_.accessKey;
    opts.secretKey = env_.secretKey;
    auto client = s3::New(env_.host, &opts);
    ASSERT_TRUE(client) << client.error().text();
    store_ = *client;
    http_ = std::make_unique<httpc::Transport>(httpc::TransportOptions{});
    hub_ = std::make_unique<testsupport::FakeHub>();
  }

  void TearDown() override {
    server_.reset();
    if (hub_) hub_->stop();
    if (store_ && !prefix_.empty()) {
      auto lister = store_->ListObjects(ctx_, env_.bucket, {prefix_ + "/", true, false, {}});
      while (auto o = lister->next()) {
        if (o->Err) break;
        (void)store_->RemoveObject(ctx_, env_.bucket, o->Key, {});
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
  }

  testsupport::FakeHub& hub() { return *hub_; }

  // Starts (or restarts) the server for this test's prefix with a fresh
  // token. `extraEnv` adds or replaces variables (VELMO_HOST for a proxy in
  // front of the store, TESSARY_UPSTREAM_ENDPOINT for another upstream).
  void startServer(std::map<std::string, std::string> extraEnv = {}) {
    server_.reset();
    testsupport::ProcessOptions o;
    o.workDir = workDir_.string();
    o.port = testsupport::freePort();
    o.env = {{"VELMO_HOST", env_.host},
             {"VELMO_ACCESS_KEY", env_.accessKey},
             {"VELMO_SECRET_KEY", env_.secretKey},
             {"VELMO_BUCKET", env_.bucket},
             {"VELMO_PREFIX", prefix_},
             {"VELMO_USE_SSL", "off"},
             {"TESSARY_UPSTREAM_ENDPOINT", hub_->url()},
             {"TESSARY_UPSTREAM_API_TIMEOUT", "5"},
             {"TESSARY_ENDPOINT", "http://127.0.0.1:" + std::to_string(o.port)}};
    for (auto& [k, v] : extraEnv) o.env[k] = v;
    auto p = testsupport::ServerProcess::Start(o);
    ASSERT_TRUE(p) << p.error().text();
    server_ = std::move(*p);
    // The ready line is written just before the listener opens.
    testsupport::StoreEnv self{"127.0.0.1:" + std::to_string(server_->port()), "", "", ""};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testsupport::storeReachable(self) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token_.clear();
    auto made = call("PUT", "/admin/token", "", adminHeaders(), false);
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
    token_ = made.json().value("token", "");
    ASSERT_FALSE(token_.empty()) << made.body;
  }

  std::string baseUrl() const { return server_->baseUrl(); }
  testsupport::ServerProcess& server() { return *server_; }
  const std::string& token() const { return token_; }

  // One request to the server; the token goes along unless withToken is
  // false (an explicit Authorization header in `headers` wins).
  Answer call(const std::string& method, const std::string& pathAndQuery, const std::string& body = "",
              base::Headers headers = {}, bool withToken = true) {
    httpc::Request req;
    req.method = method;
    req.url = baseUrl() + pathAndQuery;
    req.followRedirects = false;
    if (withToken && !token_.empty() && !headers.has("Authorization")) headers.set("Authorization", "Bearer " + token_);
    req.headers = std::move(headers);
    base::StringReader reader(body);
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http_->roundTrip(std::move(req));
    EXPECT_TRUE(resp) << method << " " << pathAndQuery << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    auto bytes = base::readAll((*resp)->body());
    EXPECT_TRUE(bytes);
    a.body = bytes.value_or("");
    return a;
  }
  Answer callJSON(const std::string& method, const std::string& pathAndQuery, const nlohmann::json& body) {
    base::Headers h;
    h.set("Content-Type", "application/json");
    return call(method, pathAndQuery, body.dump(), std::move(h));
  }
  // A plain GET of an absolute URL (a presigned store URL, an upstream
  // location), redirects not followed.
  Answer fetch(const std::string& url, base::Headers headers = {}) {
    httpc::Request req;
    req.url = url;
    req.followRedirects = false;
    req.headers = std::move(headers);
    auto resp = http_->roundTrip(std::move(req));
    EXPECT_TRUE(resp) << url << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    a.body = base::readAll((*resp)->body()).value_or("");
    return a;
  }

  base::Headers adminHeaders() const {
    base::Headers h;
    h.set("x-velmo-access-key", env_.accessKey);
    h.set("x-velmo-secret-key", env_.secretKey);
    return h;
  }

  // Direct access to the bucket, by keys relative to the test's prefix.
  std::string key(const std::string& name) const { return prefix_ + "/" + name; }
  void putObject(const std::string& name, const std::string& bytes,
                 std::map<std::string, std::string> userMetadata = {}) {
    base::StringReader r(bytes);
    s3::PutObjectOptions opts;
    opts.UserMetadata = std::move(userMetadata);
    auto res = store_->PutObject(ctx_, env_.bucket, key(name), r, static_cast<int64_t>(bytes.size()), opts);
    ASSERT_TRUE(res) << name << ": " << res.error().text();
  }
  std::optional<std::string> getObject(const std::string& name) {
    auto obj = store_->GetObject(ctx_, env_.bucket, key(name), {});
    if (!obj) return std::nullopt;
    auto bytes = base::readAll(static_cast<base::ReadCloser&>(**obj));
    (*obj)->close();
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  std::optional<s3::ObjectInfo> statObject(const std::string& name) {
    auto st = store_->StatObject(ctx_, env_.bucket, key(name), {});
    if (!st) return std::nullopt;
    return *st;
  }
  bool exists(const std::string& name) { return statObject(name).has_value(); }
  // Keys below a relative prefix, relative to the test's prefix, in order.
  std::vector<std::string> listKeys(const std::string& relPrefix = "") {
    std::vector<std::string> out;
    auto lister = store_->ListObjects(ctx_, env_.bucket, {key(relPrefix), true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      out.push_back(o->Key.substr(prefix_.size() + 1));
    }
    return out;
  }
  // Waits until a condition holds (background copies and record writes).
  template <class F>
  bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }

  testsupport::StoreEnv env_;
  std::string prefix_;
  std::filesystem::path workDir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<s3::Client> store_;
  std::unique_ptr<httpc::Transport> http_;
  std::unique_ptr<testsupport::FakeHub> hub_;
  std::unique_ptr<testsupport::ServerProcess> server_;
  std::string token_;
};

}  // namespace hubtest
