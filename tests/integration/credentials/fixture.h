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
#include "support/server_fixture.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace credtest {

using testsupport::Answer;

class ServerTest : public testsupport::ServerFixture {
 protected:
  void SetUp() override { SetUpStore("it-cred"); }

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
    o.env = storeSettings(storeHost);
    o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";
    for (const auto& [k, v] : extra) o.env[k] = v;
    auto p = testsupport::ServerProcess::Start(o);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    waitListening(**p);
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
    return exchange(std::move(req));
  }
  static base::Headers bearer(const std::string& value) {
    base::Headers h;
    h.set("Authorization", value);
    return h;
  }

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
