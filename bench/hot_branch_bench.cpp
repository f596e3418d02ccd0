// One hot branch: writers spread over several servers on one bucket commit
// to the same branch at once, on an unversioned bucket and on a versioned
// one of the benchmark's own. Every commit should land: commits to a branch
// take turns on each server, and a race lost to another server is retried
// within the commit's bounded wait. Reported: commits landed and refused,
// and commits per second.
//
//   build-rel/bench/hot_branch_bench [writers] [servers] [commits per writer]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "bench_http.h"
#include "bench_process.h"
#include "bench_store.h"
#include "s3/client.h"
#include "support/scratch_bucket.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

std::string fileLine(const std::string& path, const std::string& bytes) {
  return nlohmann::json{{"key", "file"},
                        {"value", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}}}}
      .dump();
}

// One full measurement on one kind of bucket. Gives 1 when the setup fails, 2 when a commit was
// refused with 503 or ended in an unexpected status, and 0 otherwise; stale parents (412) are
// reported but do not change the result.
int run(const char* kind, int writers, int servers, int each) {
  auto env = testsupport::storeEnv();
  // Stays null for the plain kind, which the cleanup at the end relies on to tell the two apart.
  std::unique_ptr<testsupport::ScratchBucket> scratch;
  if (std::string(kind) == "versioned") {
    auto made = testsupport::ScratchBucket::Create(env, "tessary-bench-hot");
    if (!made) {
      std::printf("versioned bucket: %s\n", made.error().text().c_str());
      return 1;
    }
    scratch = std::move(*made);
    // Must happen before the servers start, because their variables are built from this env.
    env.bucket = scratch->name();
  }
  // One prefix for all the servers, so they work on the same repository and truly compete for its
  // branch.
  const std::string prefix = "bench-hot/" + base::uuidV4();
  std::vector<std::unique_ptr<testsupport::ServerProcess>> procs;
  for (int i = 0; i < servers; ++i) {
    testsupport::ProcessOptions po;
    po.env = testsupport::storeVariables(env);
    po.env["VELMO_PREFIX"] = prefix;
    po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:1";
    auto p = testsupport::ServerProcess::Start(po);
    if (!p) {
      std::printf("server: %s\n", p.error().text().c_str());
      return 1;
    }
    procs.push_back(std::move(*p));
  }
  httpc::Transport http{httpc::TransportOptions{}};
  httpc::Request admin;
  admin.method = "PUT";
  admin.url = procs[0]->baseUrl() + "/admin/token";
  admin.headers.set("x-velmo-access-key", env.accessKey);
  admin.headers.set("x-velmo-secret-key", env.secretKey);
  // The request keeps only the address of this empty body, so the reader has to outlive the round
  // trip.
  base::StringReader none("");
  admin.body = &none;
  admin.contentLength = 0;
  auto made = http.roundTrip(std::move(admin));
  const std::string token =
      made ? nlohmann::json::parse(base::readAll((*made)->body()).value_or(""), nullptr, false).value("token", "") : "";
  auto created = bench::send(http, "POST", procs[0]->baseUrl() + "/api/repos/create",
                             R"({"name":"hot","organization":"acme","type":"model"})", token);
  if (created.status != 200) {
    std::printf("creating the repository failed: %d %s\n", created.status, created.body.c_str());
    return 1;
  }
  // The other servers learn the token within their refresh period.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Shared by all writer threads, hence atomic. Each commit is sent once and raises exactly one of
  // them, so together they add up to writers times commits per writer.
  std::atomic<int> landed{0}, busy{0}, stale{0}, other{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      // A transport for each writer, so that writers do not wait for one another's connections.
      httpc::Transport mine{httpc::TransportOptions{}};
      // Writers are dealt out in turn: with 12 writers and 3 servers, writers 0, 3, 6 and 9 use
      // server 0.
      const std::string base = procs[w % servers]->baseUrl();
      for (int i = 0; i < each; ++i) {
        // No two commits touch the same path (writer 3's third commit writes w3/c2), so the only
        // thing they contend for is the branch itself.
        const std::string path = "w" + std::to_string(w) + "/c" + std::to_string(i);
        const std::string body = nlohmann::json{{"key", "header"}, {"value", {{"summary", path}}}}.dump() + "\n" +
                                 fileLine(path, "bytes of " + path);
        auto r = bench::send(mine, "POST", base + "/api/models/acme/hot/commit/main", body, token);
        if (r.status == 200) ++landed;
        else if (r.status == 503) ++busy;
        else if (r.status == 412) ++stale;
        else {
          ++other;
          std::printf("commit %s: %d %s\n", path.c_str(), r.status, r.body.substr(0, 200).c_str());
        }
      }
    });
  for (auto& t : threads) t.join();
  // Taken after the last join, so the rate covers the slowest writer too.
  const double secs = bench::seconds(std::chrono::steady_clock::now() - t0);
  // Asked of the first server only, yet it should show commits taken by the others as well, which
  // checks the landed count against the stored history. The request is for at most 1000 commits.
  auto history = bench::send(http, "GET", procs[0]->baseUrl() + "/api/models/acme/hot/commits/main?limit=1000", "",
                             token);
  // A body that is not JSON gives a discarded value instead of an exception, and the report then
  // shows 0 commits.
  const auto commits = nlohmann::json::parse(history.body, nullptr, false);
  const int total = writers * each;
  std::printf("%s bucket: %d writers over %d servers, %d commits to one branch: %d landed, %d refused (503), %d "
              "stale parent (412), %d other, in %.1f s (%.1f commits/s); history holds %zu commits\n",
              kind, writers, servers, total, landed.load(), busy.load(), stale.load(), other.load(), secs,
              landed / std::max(0.001, secs), commits.is_array() ? commits.size() : 0);
  // Refused is wider here than in the line above: it adds the unexpected statuses to the 503s, the
  // same sum that decides the return value.
  std::printf("%s bucket: aim 0 refused; %d refused\n", kind, busy.load() + other.load());
  // The servers stop before the objects are removed, so none can still write below the prefix.
  for (auto& p : procs) p->stop();
  // Only the plain kind wrote into the shared bucket, where this run's prefix has to be cleared by
  // itself.
  if (!scratch) {
    s3::Options opts;
    opts.accessKey = env.accessKey;
    opts.secretKey = env.secretKey;
    if (auto store = s3::New(env.host, &opts)) bench::removePrefix(**store, env, prefix);
  }
  return busy + other == 0 ? 0 : 2;
}

}  // namespace

// Arguments are raised to at least 1, and text that is no number counts as 0 and so becomes 1 as
// well. At least one server is required, since run uses the first one directly and takes the
// writer number modulo the server count.
int main(int argc, char** argv) {
  const int writers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  const int servers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int each = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  if (!testsupport::storeReachable(testsupport::storeEnv())) {
    std::printf("store not running (scripts/store.sh start)\n");
    return 1;
  }
  int rc = 0;
  // The versioned run takes place even if the plain one failed, and the exit code is the higher of
  // the two: 0 and 2 give 2.
  for (const char* kind : {"plain", "versioned"}) rc = std::max(rc, run(kind, writers, servers, each));
  return rc;
}
