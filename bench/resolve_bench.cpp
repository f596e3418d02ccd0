// Downloads of a stored file through the real server: GET
// /{repo}/resolve/{revision}/{path} of a custom repository (an answer that
// redirects to a presigned store URL), at a branch, at a commit id and
// without the type prefix, beside GET / of the same server in the same run
// (what the server costs with no store call at all), at 1, 32 and 256
// clients. Then a load of many clients at once: p99 latency, errors and the
// server's peak RSS. Last, a mirrored file already copied, with an
// upstream that answers in 200 ms, beside the custom file: the p99 of 32
// clients while the cached answers expire every second.
//
//   build-rel/bench/resolve_bench [seconds-per-run] [load clients] [load seconds]
// TESSARY_BINARY runs another server binary (an earlier build, for a
// before and after).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "httpc/client.h"
#include "bench_store.h"
#include "support/fake_hub.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50ms = 0;
  double p99ms = 0;
  double maxms = 0;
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
  std::sort(all.begin(), all.end());
  f.p50ms = all[all.size() / 2];
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.maxms = all.back();
  f.perSecond = static_cast<double>(all.size()) / seconds;
  return f;
}

// The peak resident memory of a process, in MiB (0 when unknown).
double peakRssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of the label; atof skips the blanks before it and
    // stops at the unit. A line with 204800 kB gives 200 MiB. The kernel keeps this as a
    // high-water mark, so it covers the process's whole life up to now, not just the latest load.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// A status of 0 means that no response arrived at all.
struct Answer {
  int status = 0;
  std::string body;
  std::string commit;
};

Answer send(httpc::Transport& t, const std::string& method, const std::string& url, const std::string& body,
            const base::Headers& headers) {
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.followRedirects = false;
  req.headers = headers;
  // The request holds only a pointer to this reader, so it has to live until the round trip is
  // over. POST and PUT get a body even when it is empty, with a length of 0.
  base::StringReader reader(body);
  if (method == "POST" || method == "PUT") {
    req.body = &reader;
    req.contentLength = static_cast<long long>(body.size());
  }
  auto resp = t.roundTrip(std::move(req));
  if (!resp) return {};
  Answer a;
  a.status = (*resp)->status;
  a.body = base::readAll((*resp)->body()).value_or("");
  a.commit = (*resp)->headers.get("X-Repo-Commit");
  return a;
}

int run(double seconds, int loadClients, double loadSeconds) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-resolve/" + base::uuidV4();
  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  // Every client is on loopback: 256 of them and the set-up connection
  // are more than one address may hold by default, and the one refused
  // would spin on its 503s, counted as answers.
  po.env["TESSARY_MAX_CONNECTIONS_PER_ADDRESS"] = "0";
  // Asked only for the mirrored repository; custom ones are never named
  // upstream.
  testsupport::FakeHub hub;
  hub.addModel("up/mirrored").lfsFile("weights/model.bin", 4096, 7);
  hub.computeDigests();
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = hub.url();
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  const std::string base = (*server)->baseUrl();
  httpc::Transport setup(httpc::TransportOptions{});
  base::Headers admin;
  admin.set("x-velmo-access-key", env.accessKey);
  admin.set("x-velmo-secret-key", env.secretKey);
  const std::string token =
      nlohmann::json::parse(send(setup, "PUT", base + "/admin/token", "", admin).body, nullptr, false)
          .value("token", "");
  if (token.empty()) {
    std::printf("no token from the admin API\n");
    return 1;
  }
  base::Headers auth;
  auth.set("Authorization", "Bearer " + token);
  base::Headers authJSON = auth;
  authJSON.set("Content-Type", "application/json");
  if (send(setup, "POST", base + "/api/repos/create", R"({"name":"bench","organization":"acme","type":"model"})",
           authJSON)
          .status != 200) {
    std::printf("creating the repository failed\n");
    return 1;
  }
  const std::string content = base::hexEncode(base::randomBytes(512));
  const std::string commitBody =
      nlohmann::json{{"key", "header"}, {"value", {{"summary", "weights"}}}}.dump() + "\n" +
      nlohmann::json{{"key", "file"},
                     {"value", {{"path", "weights/model.bin"}, {"content", content}, {"encoding", "utf-8"}}}}
          .dump();
  auto committed = send(setup, "POST", base + "/api/models/acme/bench/commit/main", commitBody, auth);
  const std::string commitId =
      nlohmann::json::parse(committed.body, nullptr, false).value("commitOid", "");
  if (committed.status != 200 || commitId.empty()) {
    std::printf("the commit failed: %d %s\n", committed.status, committed.body.c_str());
    return 1;
  }

  // One connection per client thread; an answer of 2xx or 3xx is a success.
  auto client = [&](const std::string& url, bool withToken) {
    return [url, withToken, auth] {
      auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
      return std::function<bool()>([transport, url, withToken, auth] {
        httpc::Request req;
        req.url = url;
        req.followRedirects = false;
        if (withToken) req.headers = auth;
        auto resp = transport->roundTrip(std::move(req));
        if (!resp) return false;
        (void)base::readAll((*resp)->body());
        return (*resp)->status >= 200 && (*resp)->status < 400;
      });
    };
  };
  const std::string file = "/resolve/main/weights/model.bin";
  struct Case {
    const char* name;
    std::string url;
    double aim;  // of GET /'s throughput at concurrency 32 and 256 (0: none)
  };
  const Case cases[] = {
      {"at a branch", base + "/acme/bench" + file, 0.7},
      {"at a commit id", base + "/acme/bench/resolve/" + commitId + "/weights/model.bin", 0.7},
      {"typed path at a branch", base + "/models/acme/bench" + file, 0},
  };
  for (int concurrency : {1, 32, 256}) {
    Figures root = drive(concurrency, seconds, client(base + "/", false));
    std::printf("GET / concurrency %2d: p50 %.3f ms, %.0f req/s (%ld failed)\n", concurrency, root.p50ms,
                root.perSecond, root.failures);
    double untypedP50 = 0, typedP50 = 0;
    for (const auto& c : cases) {
      Figures f = drive(concurrency, seconds, client(c.url, true));
      const double ratio = root.perSecond > 0 ? f.perSecond / root.perSecond : 0.0;
      std::printf("resolve %s, concurrency %2d: p50 %.3f ms, %.0f req/s (%ld failed); throughput ratio %.2f of GET /",
                  c.name, concurrency, f.p50ms, f.perSecond, f.failures, ratio);
      if (concurrency >= 32 && c.aim > 0) std::printf(" (aim at least %.1f)", c.aim);
      std::printf("\n");
      if (std::string(c.name) == "at a branch") untypedP50 = f.p50ms;
      if (std::string(c.name) == "typed path at a branch") typedP50 = f.p50ms;
      std::fflush(stdout);
    }
    if (typedP50 > 0)
      std::printf("resolve without the type prefix, concurrency %2d: p50 ratio %.2f of the typed path (aim at most 1.2)\n",
                  concurrency, untypedP50 / typedP50);
  }

  if (loadClients > 0) {
    Figures load = drive(loadClients, loadSeconds, client(cases[0].url, true));
    std::printf(
        "load: %d clients resolving at a branch for %.0f s: p50 %.2f ms, p99 %.2f ms, %.0f req/s, %ld failed; "
        "server peak RSS %.1f MiB\n",
        loadClients, loadSeconds, load.p50ms, load.p99ms, load.perSecond, load.failures,
        peakRssMiB((*server)->pid()));
  }

  // The mirrored file: the first request starts its copy; then the copy is
  // what resolve redirects to, and the branch and copy answers are asked
  // again upstream and in the store every second.
  {
    const std::string mirrored = base + "/up/mirrored/resolve/main/weights/model.bin";
    const size_t from = (*server)->outputSize();
    (void)send(setup, "GET", mirrored, "", auth);
    if (auto err = (*server)->waitFor("mirror: copied ", std::chrono::seconds(60), from)) {
      std::printf("the mirror copy did not finish: %s\n", err.text().substr(0, 2000).c_str());
    } else {
      hub.setDelay(std::chrono::milliseconds(200));
      hub.reset();
      Figures m = drive(32, std::max(seconds, 3.0), client(mirrored, true));
      const int upstreamCalls = hub.count(testsupport::HubCall::Revision);
      Figures c = drive(32, std::max(seconds, 3.0), client(cases[0].url, true));
      std::printf(
          "resolve of a copied mirrored file, upstream answering in 200 ms, concurrency 32: p50 %.3f ms, p99 %.2f ms, "
          "max %.0f ms, %d upstream revision calls in %.0f s (%ld failed); custom file p99 %.2f ms; p99 ratio %.2f of "
          "the custom file (aim at most 3)\n",
          m.p50ms, m.p99ms, m.maxms, upstreamCalls, std::max(seconds, 3.0), m.failures, c.p99ms,
          c.p99ms > 0 ? m.p99ms / c.p99ms : 0.0);
    }
  }

  (*server)->stop();
  if (auto store = bench::storeClient(env)) bench::removePrefix(*store, env, prefix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, so such an argument falls back to the default, as
  // does a negative one. The client count has no such fallback, which leaves 0 as the way to turn
  // the load off.
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  const int loadClients = argc > 2 ? std::atoi(argv[2]) : 256;
  double loadSeconds = argc > 3 ? std::atof(argv[3]) : 20.0;
  if (loadSeconds <= 0) loadSeconds = 20.0;
  return run(seconds, loadClients, loadSeconds);
}
