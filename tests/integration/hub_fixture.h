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
#include "base/strings.h"
#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/fake_hub.h"
#include "support/server_fixture.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace hubtest {

using testsupport::Answer;

class HubServerTest : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    SetUpStore("it-hub");
    if (IsSkipped() || HasFatalFailure()) return;
    hub_ = std::make_unique<testsupport::FakeHub>();
  }

  void TearDown() override {
    server_.reset();
    if (hub_) hub_->stop();
    ServerFixture::TearDown();
  }

  testsupport::FakeHub& hub() { return *hub_; }

  // Starts (or restarts) the server for this test's prefix with a fresh
  // token. `extraEnv` adds or replaces variables (VELMO_HOST for a proxy in
  // front of the store, TESSARY_UPSTREAM_ENDPOINT for another upstream).
  void startServer(std::map<std::string, std::string> extraEnv = {}) {
    server_.reset();
    auto p = startOnFreePort(extraEnv);
    ASSERT_TRUE(p) << p.error().text();
    server_ = std::move(*p);
    waitListening(*server_);
    token_.clear();
    auto made = call("PUT", "/admin/token", "", adminHeaders(), false);
    ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
    token_ = made.json().value("token", "");
    ASSERT_FALSE(token_.empty()) << made.body;
  }

  // Another server on the same bucket and prefix (it learns the token from
  // the store within its refresh period).
  std::unique_ptr<testsupport::ServerProcess> startAnother(std::map<std::string, std::string> extraEnv = {}) {
    auto p = startOnFreePort(extraEnv);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    waitListening(**p);
    return std::move(*p);
  }

  // A server on a port that was free a moment ago: another process of the
  // parallel test run may take it in between, and then another port is
  // tried.
  base::Result<std::unique_ptr<testsupport::ServerProcess>> startOnFreePort(
      const std::map<std::string, std::string>& extraEnv) {
    for (int attempt = 0;; ++attempt) {
      auto p = testsupport::ServerProcess::Start(processOptions(extraEnv));
      if (p || attempt == 2 || p.error().text().find("Address already in use") == std::string::npos) return p;
    }
  }

  testsupport::ProcessOptions processOptions(std::map<std::string, std::string> extraEnv) {
    testsupport::ProcessOptions o;
    o.workDir = workDir_.string();
    o.port = testsupport::freePort();
    o.env = storeSettings();
    o.env["TESSARY_UPSTREAM_ENDPOINT"] = hub_->url();
    o.env["TESSARY_UPSTREAM_API_TIMEOUT"] = "5";
    o.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(o.port);
    for (auto& [k, v] : extraEnv) o.env[k] = v;
    return o;
  }

  std::string baseUrl() const { return server_->baseUrl(); }
  testsupport::ServerProcess& server() { return *server_; }
  const std::string& token() const { return token_; }

  // One request to the server; the token goes along unless withToken is
  // false (an explicit Authorization header in `headers` wins).
  Answer call(const std::string& method, const std::string& pathAndQuery, const std::string& body = "",
              base::Headers headers = {}, bool withToken = true) {
    return callAt(baseUrl(), method, pathAndQuery, body, std::move(headers), withToken);
  }
  // The same to another server.
  Answer callAt(const testsupport::ServerProcess& server, const std::string& method, const std::string& pathAndQuery,
                const std::string& body = "", base::Headers headers = {}, bool withToken = true) {
    return callAt(server.baseUrl(), method, pathAndQuery, body, std::move(headers), withToken);
  }
  Answer callAt(const std::string& base, const std::string& method, const std::string& pathAndQuery,
                const std::string& body = "", base::Headers headers = {}, bool withToken = true) {
    httpc::Request req;
    req.method = method;
    req.url = base + pathAndQuery;
    req.followRedirects = false;
    if (withToken && !token_.empty() && !headers.has("Authorization")) headers.set("Authorization", "Bearer " + token_);
    req.headers = std::move(headers);
    base::StringReader reader(body);
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    return exchange(std::move(req));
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
    return exchange(std::move(req), false);
  }

  // Direct access to the bucket, by keys relative to the test's prefix.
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

  // --- Hub flows as the clients run them ---
  Answer createRepo(const std::string& id, const std::string& type = "model") {
    // The id needs a slash: "team/custom" is split at 4 into organization "team" and name
    // "custom". The type is singular here ("model"), while commit puts the plural into its path.
    const auto slash = id.find('/');
    return callJSON("POST", "/api/repos/create",
                    {{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}, {"type", type}});
  }

  // The batch answer for objects {oid, size}.
  Answer batch(const std::string& id, const std::vector<std::pair<std::string, int64_t>>& objects) {
    nlohmann::json objs = nlohmann::json::array();
    for (const auto& [oid, size] : objects) objs.push_back({{"oid", oid}, {"size", size}});
    return callJSON("POST", "/" + id + ".git/info/lfs/objects/batch",
                    {{"operation", "upload"}, {"transfers", {"basic", "multipart"}}, {"objects", objs},
                     {"hash_algo", "sha256"}, {"ref", {{"name", "main"}}}});
  }

  // Uploads content as a client would (single PUT up to 16 MiB, parts
  // beyond); the content's sha256.
  std::string upload(const std::string& id, const std::string& bytes) {
    // The oid depends on the content alone, so equal bytes under two paths are one object and the
    // second upload may find it stored.
    const std::string oid = base::sha256Hex(bytes);
    auto b = batch(id, {{oid, static_cast<int64_t>(bytes.size())}});
    EXPECT_EQ(b.status, 201) << b.body;
    auto obj = b.json()["objects"][0];
    if (!obj.contains("actions") || !obj["actions"].contains("upload")) return oid;  // stored already
    auto action = obj["actions"]["upload"];
    const std::string href = action["href"];
    // The server's answer decides between the two ways, not the size checked here. A missing
    // "header" member is created as null by operator[], and contains() on null is false, so that
    // case is a single PUT.
    if (!action["header"].contains("chunk_size")) {
      auto put = fetchPut(href, bytes);
      EXPECT_EQ(put.status, 200) << put.body;
      return oid;
    }
    const size_t chunk = std::stoul(action["header"]["chunk_size"].get<std::string>());
    nlohmann::json parts = nlohmann::json::array();
    // i is the offset and n the part number, counted from 1. With 40 MiB and a chunk of 16 MiB, i
    // takes 0, 16 and 32 MiB, and substr shortens the third part to 8 MiB.
    for (size_t i = 0, n = 1; i < bytes.size(); i += chunk, ++n) {
      char name[8];
      // Part URLs are looked up under five-digit names, "00001" for the first part.
      std::snprintf(name, sizeof name, "%05zu", n);
      auto put = fetchPut(action["header"][name], bytes.substr(i, chunk));
      EXPECT_EQ(put.status, 200) << put.body;
      // The ETag is passed on exactly as the store returned it, in part order, for the completing
      // request.
      parts.push_back({{"partNumber", n}, {"etag", put.header("ETag")}});
    }
    // For an upload in parts, href is not a place for bytes but the URL that completes it, given
    // the oid and the list of parts.
    auto done = postAbsolute(href, nlohmann::json{{"oid", oid}, {"parts", parts}}.dump());
    EXPECT_EQ(done.status, 200) << done.body;
    return oid;
  }

  // One commit line each: {"key": ..., "value": ...}.
  static std::string line(const std::string& key, nlohmann::json value) {
    // dump() without indentation writes no line breaks and escapes those inside strings, so each
    // value stays on one line and commit can join them with newlines.
    return nlohmann::json{{"key", key}, {"value", std::move(value)}}.dump();
  }
  static std::string lfsFile(const std::string& path, const std::string& bytes) {
    // Names the content only by hash and size; the bytes have to be uploaded before the commit, as
    // put does.
    return line("lfsFile", {{"path", path}, {"algo", "sha256"}, {"oid", base::sha256Hex(bytes)},
                            {"size", bytes.size()}});
  }
  Answer commit(const std::string& id, const std::vector<std::string>& lines, const std::string& branch = "main",
                const std::string& type = "models") {
    // The header line comes first and each file line follows after a newline, so two files make
    // three lines with no newline at the end.
    std::string body = line("header", {{"summary", "a commit"}, {"description", ""}});
    for (const auto& l : lines) body += "\n" + l;
    return call("POST", "/api/" + type + "/" + id + "/commit/" + branch, body);
  }
  // Uploads and commits files in one go; the commit id.
  std::string put(const std::string& id, const std::map<std::string, std::string>& files,
                  const std::string& branch = "main") {
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : files) {
      upload(id, bytes);
      lines.push_back(lfsFile(path, bytes));
    }
    auto c = commit(id, lines, branch);
    EXPECT_EQ(c.status, 200) << c.body;
    return c.json().value("commitOid", "");
  }
  // The bytes a download serves (following the redirect to the store).
  std::string download(const std::string& id, const std::string& revision, const std::string& path) {
    auto r = call("GET", "/" + id + "/resolve/" + revision + "/" + path);
    // Any other status is returned as text such as "<404>", so a failed comparison of contents
    // shows what the server answered.
    if (r.status != 302) return "<" + std::to_string(r.status) + ">";
    return fetch(r.header("Location")).body;
  }

  Answer fetchPut(const std::string& url, const std::string& bytes) {
    httpc::Request req;
    req.method = "PUT";
    req.url = url;
    base::StringReader body(bytes);
    req.body = &body;
    req.contentLength = static_cast<long long>(bytes.size());
    return roundTrip(std::move(req));
  }
  Answer postAbsolute(const std::string& url, const std::string& body) {
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    base::StringReader reader(body);
    req.body = &reader;
    req.contentLength = static_cast<long long>(body.size());
    req.headers.set("Content-Type", "application/json");
    return roundTrip(std::move(req));
  }
  Answer roundTrip(httpc::Request req) { return exchange(std::move(req), false); }

  std::unique_ptr<testsupport::FakeHub> hub_;
  std::string token_;
};

}  // namespace hubtest
