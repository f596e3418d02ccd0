// Downloads of a stored file: GET /{repo}/resolve/main/{path} of a custom
// repository through the real server (an answer of 302 to a presigned store
// URL), p50 latency and throughput at concurrency 1 and 32, beside the store
// calls the server makes for it issued directly by this program: the read
// of the revision's upload record and the signed HEAD of the file.
//
//   build-rel/bench/resolve_bench [seconds-per-run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"
#include "transport/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50ms = 0;
  double perSecond = 0;
  long failures = 0;
};

// Runs `op` on `concurrency` threads for `seconds`; each thread gets its
// own state from `make` (a connection of its own).
Figures drive(int concurrency, double seconds, const std::function<std::function<bool()>()>& make) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(concurrency));
  std::atomic<long> failures{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, i] {
      auto op = make();
      for (int w = 0; w < 3; ++w) op();  // connection set up, caches warm
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!op()) ++failures;
        latencies[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
  f.p50ms = all[all.size() / 2];
  f.perSecond = static_cast<double>(all.size()) / seconds;
  return f;
}

int run(double seconds) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-resolve/" + base::uuidV4();
  auto storeTransport = transport::PrepareSTSClientTransport(false);
  if (!storeTransport) return 1;
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  opts.transport = *storeTransport;
  auto client = s3::New(env.host, &opts);
  if (!client) return 1;
  auto ctx = base::Context::Background();
  auto put = [&](const std::string& key, const std::string& bytes) {
    base::StringReader r(bytes);
    return static_cast<bool>((*client)->PutObject(ctx, env.bucket, prefix + "/" + key, r,
                                                  static_cast<int64_t>(bytes.size()), {}));
  };
  const std::string commit = base::sha1Hex("bench");
  const std::string recordKey = "metadata/upload/models/acme/bench/main.json";
  const std::string fileKey = "models/acme/bench/main/weights/model.bin";
  if (!put("metadata/repo/acme/bench.json", R"({"id":"acme/bench","private":false})") ||
      !put(recordKey, R"({"commitID":")" + commit +
                          R"(","files":[{"path":"weights/model.bin","size":1048576}],"id":"acme/bench"})") ||
      !put(fileKey, base::randomBytes(1 << 20))) {
    std::printf("setting up the repository failed\n");
    return 1;
  }

  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:1";  // never asked for a custom repository
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  httpc::Transport admin(httpc::TransportOptions{});
  httpc::Request tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = (*server)->baseUrl() + "/admin/token";
  tokenReq.headers.set("x-velmo-access-key", env.accessKey);
  tokenReq.headers.set("x-velmo-secret-key", env.secretKey);
  base::StringReader empty("");
  tokenReq.body = &empty;
  auto made = admin.roundTrip(std::move(tokenReq));
  std::string token;
  if (made) token = nlohmann::json::parse(base::readAll((*made)->body()).value_or("{}"), nullptr, false).value("token", "");
  if (token.empty()) {
    std::printf("no token from the admin API\n");
    return 1;
  }
  const std::string url = (*server)->baseUrl() + "/acme/bench/resolve/main/weights/model.bin";

  auto viaServer = [&] {
    auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
    return std::function<bool()>([transport, url, token] {
      httpc::Request req;
      req.url = url;
      req.followRedirects = false;
      req.headers.set("Authorization", "Bearer " + token);
      auto resp = transport->roundTrip(std::move(req));
      if (!resp) return false;
      (void)base::readAll((*resp)->body());
      return (*resp)->status == 302;
    });
  };
  // The store calls of the server, on one shared client as in the server.
  auto direct = [&] {
    return std::function<bool()>([&] {
      auto rec = (*client)->GetObject(ctx, env.bucket, prefix + "/" + recordKey, {});
      if (!rec) return false;
      auto body = base::readAll(**rec);
      (*rec)->close();
      if (!body) return false;
      return static_cast<bool>((*client)->StatObject(ctx, env.bucket, prefix + "/" + fileKey, {}));
    });
  };

  // The same with the two listings the repository-id parse makes for a
  // "models" path (does the bucket hold dataset records of the id?).
  auto withListings = [&] {
    return std::function<bool()>([&, calls = direct()] {
      for (const char* p : {"metadata/datasets/acme/bench/", "metadata/upload/datasets/acme/bench/"}) {
        auto lister = (*client)->ListObjects(ctx, env.bucket, {prefix + "/" + p, true, false, {}});
        auto first = lister->next();
        if (first && first->Err) return false;
      }
      return calls();
    });
  };

  for (int concurrency : {1, 32}) {
    Figures s = drive(concurrency, seconds, viaServer);
    Figures d = drive(concurrency, seconds, direct);
    Figures l = drive(concurrency, seconds, withListings);
    std::printf(
        "resolve of a stored custom file, concurrency %2d: server p50 %.2f ms, %.0f req/s (%ld failed); "
        "store calls directly (record read + HEAD) p50 %.2f ms, %.0f /s; p50 ratio %.2f, throughput ratio %.2f; "
        "with the id parse's two listings p50 %.2f ms, %.0f /s\n",
        concurrency, s.p50ms, s.perSecond, s.failures, d.p50ms, d.perSecond, d.p50ms > 0 ? s.p50ms / d.p50ms : 0.0,
        s.perSecond > 0 ? d.perSecond / s.perSecond : 0.0, l.p50ms, l.perSecond);
    std::fflush(stdout);
  }

  (*server)->stop();
  auto lister = (*client)->ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)(*client)->RemoveObject(ctx, env.bucket, o->Key, {});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  return run(seconds);
}
