// The catalogue and tree endpoints through the real server binary against
// the real store, each beside a floor measured in the same run:
//
// - GET /api/models over `repos` repositories (one record each), beside one
//   recursive listing pass of the records plus the same record reads issued
//   16 at a time by the benchmark itself (aim: within 2x).
// - GET /api/models/.../tree/main?recursive=true of a custom repository with
//   `files` files, beside the paths-info answer for one file of the same
//   revision (the same record read and parsed, one item answered) and a
//   plain store GET of the record. Peak RSS of a fresh server process after
//   serving each kind.
//
//   metadata_bench [repos=1000] [files=10000] [rounds=5]
// Needs the local store (scripts/store.sh start) and a release build;
// writes below a prefix of its own and removes it afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "base/parallel.h"
#include "bench_process.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using bench::median;
using bench::statusKiB;

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Peak resident set of a process in KiB (VmHWM).
struct Bench {
  testsupport::StoreEnv env = testsupport::storeEnv();
  std::string prefix = "bench-meta/" + base::uuidV4();
  std::shared_ptr<s3::Client> store;
  httpc::Transport http{httpc::TransportOptions{}};
  base::Context ctx = base::Context::Background();

  bool put(const std::string& key, const std::string& body) {
    base::StringReader r(body);
    return static_cast<bool>(store->PutObject(ctx, env.bucket, prefix + "/" + key, r,
                                              static_cast<int64_t>(body.size()), {}));
  }

  std::unique_ptr<testsupport::ServerProcess> startServer() {
    testsupport::ProcessOptions o;
    o.port = testsupport::freePort();
    o.env = testsupport::storeVariables(env);
    o.env["VELMO_PREFIX"] = prefix;
    o.env["VELMO_USE_SSL"] = "off";
    o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";  // custom repositories only: nothing upstream
    o.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(o.port);
    auto p = testsupport::ServerProcess::Start(o);
    if (!p) {
      std::fprintf(stderr, "server: %s\n", p.error().text().c_str());
      std::exit(1);
    }
    return std::move(*p);
  }

  std::string token(testsupport::ServerProcess& server) {
    httpc::Request req;
    req.method = "PUT";
    req.url = server.baseUrl() + "/admin/token";
    req.headers.set("x-velmo-access-key", env.accessKey);
    req.headers.set("x-velmo-secret-key", env.secretKey);
    base::StringReader empty("");
    req.body = &empty;
    auto resp = http.roundTrip(std::move(req));
    if (!resp) return "";
    auto body = base::readAll((*resp)->body());
    return nlohmann::json::parse(body.value_or("{}"), nullptr, false).value("token", "");
  }

  // One request and, for a GET, the pages its Link header points to; the
  // bodies' size, or -1 on failure.
  long long call(const std::string& method, const std::string& url, const std::string& token,
                 const std::string& body = "", const std::string& contentType = "") {
    httpc::Request req;
    req.method = method;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + token);
    base::StringReader reader(body);
    if (!body.empty()) {
      req.headers.set("Content-Type", contentType);
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http.roundTrip(std::move(req));
    if (!resp || (*resp)->status != 200) return -1;
    auto all = base::readAll((*resp)->body());
    if (!all) return -1;
    // The pages after this one (trees are paged like the Hub's).
    const std::string link = (*resp)->headers.get("Link");
    if (method == "GET" && link.size() > 2 && link.front() == '<') {
      const long long rest = call(method, link.substr(1, link.find('>') - 1), token);
      return rest < 0 ? -1 : static_cast<long long>(all->size()) + rest;
    }
    return static_cast<long long>(all->size());
  }

  void cleanUp() {
    std::vector<std::string> keys;
    auto lister = store->ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
    while (auto o = lister->next())
      if (!o->Err) keys.push_back(o->Key);
    base::parallelFor(keys.size(), 16, [&](size_t i) { (void)store->RemoveObject(ctx, env.bucket, keys[i], {}); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int repos = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  Bench b;
  if (!testsupport::storeReachable(b.env)) {
    std::fprintf(stderr, "store not running at %s (scripts/store.sh start)\n", b.env.host.c_str());
    return 1;
  }
  s3::Options opts;
  opts.accessKey = b.env.accessKey;
  opts.secretKey = b.env.secretKey;
  auto client = s3::New(b.env.host, &opts);
  if (!client) {
    std::fprintf(stderr, "store client: %s\n", client.error().text().c_str());
    return 1;
  }
  b.store = *client;

  // ---- /api/models over `repos` repositories --------------------------------
  std::printf("writing %d records and a tree of %d files below %s ...\n", repos, files, b.prefix.c_str());
  std::vector<std::string> recordKeys;
  for (int i = 0; i < repos; ++i) {
    const std::string id = "owner" + std::to_string(i % 50) + "/repo" + std::to_string(i);
    recordKeys.push_back("metadata/models/" + id + "/main.json");
  }
  base::parallelFor(recordKeys.size(), 16, [&](size_t i) {
    (void)b.put(recordKeys[i], R"({"id":"x","private":false,"tags":["a","b"],"sha":")" + std::string(40, 'a') +
                                   R"(","revision":"main"})");
  });

  // ---- a custom repository with `files` files --------------------------------
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < files; ++i) {
    const std::string path = "data/shard" + std::to_string(i / 500) + "/part-" + std::to_string(i) + ".parquet";
    list.push_back({{"uploadMode", "lfs"}, {"path", path}, {"oid", base::sha256Hex(path)}, {"shouldIgnore", false},
                    {"size", 1000 + i}, {"sample", ""}});
  }
  const std::string record =
      nlohmann::ordered_json{{"commitID", std::string(40, 'b')}, {"files", list}, {"id", "team/big"}}.dump();
  b.put("metadata/repo/team/big.json", R"({"id":"team/big","private":false})");
  b.put("metadata/upload/models/team/big/main.json", record);

  auto server = b.startServer();
  const std::string token = b.token(*server);
  const std::string base = server->baseUrl();
  if (token.empty() || b.call("GET", base + "/api/models", token) < 0) {
    std::fprintf(stderr, "server does not answer /api/models\n%s\n", server->output().c_str());
    return 1;
  }

  std::vector<double> listed, floor;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    long long n = b.call("GET", base + "/api/models", token);
    listed.push_back(millisSince(t0));
    if (n < 0) return 1;

    t0 = Clock::now();
    std::vector<std::string> seen;
    auto lister = b.store->ListObjects(b.ctx, b.env.bucket, {b.prefix + "/metadata/models/", true, false, {}});
    while (auto o = lister->next())
      if (!o->Err) seen.push_back(o->Key);
    base::parallelFor(seen.size(), 16, [&](size_t i) {
      auto obj = b.store->GetObject(b.ctx, b.env.bucket, seen[i], {});
      if (obj) (void)base::readAll(static_cast<base::ReadCloser&>(**obj));
    });
    floor.push_back(millisSince(t0));
  }
  const double l = median(listed), f = median(floor);
  std::printf("GET /api/models over %d repositories: %.1f ms (median of %d)\n", repos, l, rounds);
  std::printf("floor (one listing pass + %d reads, 16 at a time): %.1f ms\n", repos, f);
  std::printf("ratio: %.2fx (aim: within 2x)\n\n", l / f);
  server.reset();

  // ---- the tree, each kind on a fresh server for its peak RSS -----------------
  const std::string treeURL = "/api/models/team/big/tree/main?recursive=true";
  const std::string pathsURL = "/api/models/team/big/paths-info/main";
  const std::string onePath = "paths=data/shard0/part-0.parquet";
  auto measure = [&](const char* what, auto request) {
    auto s = b.startServer();
    const std::string t = b.token(*s);
    const long idle = statusKiB(s->pid(), "VmHWM");
    std::vector<double> ms;
    long long bytes = 0;
    for (int round = 0; round < rounds; ++round) {
      auto t0 = Clock::now();
      bytes = request(s->baseUrl(), t);
      ms.push_back(millisSince(t0));
      if (bytes < 0) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
      }
    }
    const long peak = statusKiB(s->pid(), "VmHWM");
    std::printf("%s: %.1f ms (median of %d), %lld bytes; server peak RSS %.1f MiB (idle %.1f MiB)\n", what, median(ms),
                rounds, bytes, static_cast<double>(peak) / 1024, static_cast<double>(idle) / 1024);
  };
  measure("tree (recursive)", [&](const std::string& u, const std::string& t) {
    return b.call("GET", u + treeURL, t);
  });
  measure("paths-info of one file (same record)", [&](const std::string& u, const std::string& t) {
    return b.call("POST", u + pathsURL, t, onePath, "application/x-www-form-urlencoded");
  });
  std::vector<double> raw;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto obj = b.store->GetObject(b.ctx, b.env.bucket, b.prefix + "/metadata/upload/models/team/big/main.json", {});
    if (obj) (void)base::readAll(static_cast<base::ReadCloser&>(**obj));
    raw.push_back(millisSince(t0));
  }
  std::printf("store GET of the record (%zu bytes): %.1f ms (median of %d)\n", record.size(), median(raw), rounds);

  b.cleanUp();
  return 0;
}
