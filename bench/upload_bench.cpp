// Single-part uploads through the server against the real binary and store:
//  - a 16 MiB PUT to the batch's upload link (client -> server -> store,
//    streamed, checked by the store against its SHA-256) beside a direct PUT
//    of the same bytes to the store with the same signed payload hash, in
//    the same run (median of alternating rounds);
//  - the server's peak RSS while 20 such uploads run at once.
//
//   build-rel/bench/upload_bench [rounds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "bench_http.h"
#include "bench_process.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/fake_hub.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using bench::Reply;
using bench::median;
using bench::seconds;
using bench::send;
using bench::statusKiB;

using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = 16LL << 20;
// Also the number of files prepared up front: their bytes, about 320 MiB, stay in this process for
// the whole run.
constexpr int kConcurrent = 20;

}  // namespace

// Times one upload by two routes in turn, then runs kConcurrent at once and reads the server's
// peak memory. The aims are printed beside the figures and do not affect the exit status.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  auto store = testsupport::storeEnv();
  if (!testsupport::storeReachable(store)) {
    std::fprintf(stderr, "store not running at %s\n", store.host.c_str());
    return 1;
  }
  // The direct PUT writes under this prefix as well, so the one listing at the end finds its
  // object along with the server's.
  const std::string prefix = "bench-uploads/" + base::uuidV4();
  testsupport::ProcessOptions opts;
  opts.env = testsupport::storeVariables(store);
  opts.env["VELMO_PREFIX"] = prefix;
  opts.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";  // no upstream here
  opts.args = {"-env", "/nonexistent.env"};
  opts.port = testsupport::freePort();
  opts.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(opts.port);
  auto srv = testsupport::ServerProcess::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "server did not start: %s\n", srv.error().text().c_str());
    return 1;
  }
  const pid_t pid = (*srv)->pid();
  const std::string base = "http://127.0.0.1:" + std::to_string((*srv)->port());
  httpc::Transport http(httpc::TransportOptions{});

  // A token, a repository, and one upload link per file.
  httpc::Request tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base + "/admin/token";
  tokenReq.headers.set("x-velmo-access-key", store.accessKey);
  tokenReq.headers.set("x-velmo-secret-key", store.secretKey);
  auto tokenResp = http.roundTrip(std::move(tokenReq));
  const std::string token =
      tokenResp ? nlohmann::json::parse(base::readAll((*tokenResp)->body()).value_or("{}"), nullptr, false)
                      .value("token", "")
                : "";
  if (token.empty()) {
    std::fprintf(stderr, "no token\n");
    return 1;
  }
  send(http, "POST", base + "/api/repos/create", R"({"organization":"bench","name":"uploads"})", token);

  // contents[i], hrefs[i] and the i-th entries of pre and batch belong to the same file; the
  // threads below rely on that.
  std::vector<std::string> contents;
  nlohmann::json pre = {{"files", nlohmann::json::array()}};
  nlohmann::json batch = {{"operation", "upload"}, {"ref", {{"name", "main"}}}, {"objects", nlohmann::json::array()}};
  for (int i = 0; i < kConcurrent; ++i) {
    // Sizes differ by a byte so that each object pairs with its own file.
    contents.push_back(testsupport::generatedBytes(kSize - i, static_cast<uint64_t>(i + 1)));
    pre["files"].push_back({{"path", "f" + std::to_string(i) + ".bin"}, {"size", kSize - i}});
    batch["objects"].push_back({{"oid", base::sha256Hex(contents.back())}, {"size", kSize - i}});
  }
  // The answer is not looked at here; if no links come of it, the check for empty ones below ends
  // the run.
  send(http, "POST", base + "/api/models/bench/uploads/preupload/main", pre.dump(), token);
  auto answer = send(http, "POST", base + "/bench/uploads.git/info/lfs/objects/batch", batch.dump(), token);
  auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  // Filled by object id, so the order of the answer does not matter; an entry left empty means the
  // server gave no link for that file.
  std::vector<std::string> hrefs(kConcurrent);
  for (const auto& o : doc["objects"])
    for (int i = 0; i < kConcurrent; ++i)
      if (o["oid"] == batch["objects"][i]["oid"]) hrefs[i] = o["actions"]["upload"]["href"];
  for (const auto& h : hrefs)
    if (h.empty()) {
      std::fprintf(stderr, "batch answer without links: %d %s\n", answer.status, answer.body.c_str());
      return 1;
    }

  // The direct PUT: the store client with the same signed payload hash.
  s3::Options so;
  so.accessKey = store.accessKey;
  so.secretKey = store.secretKey;
  auto client = s3::New(store.host, &so);
  auto ctx = base::Context::Background();
  s3::PutObjectOptions direct;
  // Hashed once before the rounds, which keeps this computation out of the direct PUT's time.
  direct.ContentSHA256 = base::sha256Hex(contents[0]);

  std::vector<double> viaServer, viaStore;
  // One pass more than asked for, since the first is dropped: 7 rounds make 8 passes and 7 samples
  // per route. Alternating the routes lets a slow spell of the machine touch both.
  for (int r = 0; r < rounds + 1; ++r) {
    auto t0 = Clock::now();
    auto put = send(http, "PUT", hrefs[0], contents[0]);
    double ts = seconds(Clock::now() - t0);
    // A reader is used up by its upload, so each pass needs a new one; it is made between the two
    // timed spans.
    base::StringReader reader(contents[0]);
    t0 = Clock::now();
    auto info = (*client)->PutObject(ctx, store.bucket, prefix + "/direct.bin", reader,
                                     static_cast<int64_t>(contents[0].size()), direct);
    double td = seconds(Clock::now() - t0);
    // A failed request has no comparable time, so it ends the run instead of entering the median.
    // This applies to the warm-up pass too.
    if (put.status != 200 || !info) {
      std::fprintf(stderr, "upload failed: %d %s %s\n", put.status, put.body.c_str(),
                   info ? "" : info.error().text().c_str());
      return 1;
    }
    if (r == 0) continue;  // warm-up
    viaServer.push_back(ts);
    viaStore.push_back(td);
  }
  // With medians of 0.200 s and 0.160 s the line shows 80 and 100 MiB/s and a ratio of 1.25x.
  const double server = median(viaServer), directT = median(viaStore);
  std::printf("16 MiB single-part PUT: through the server %.3f s (%.0f MiB/s), direct to the store %.3f s "
              "(%.0f MiB/s); ratio %.2fx (aim: at most 1.15x), median of %d rounds\n",
              server, 16 / server, directT, 16 / directT, server / directT, rounds);

  // Peak RSS of the server while 20 uploads run at once.
  const long idleRss = statusKiB(pid, "VmRSS");
  // The high-water mark does not fall when memory is released. Printed beside the later value, it
  // tells whether the concurrent uploads raised the peak or an earlier one still stands.
  const long hwmBefore = statusKiB(pid, "VmHWM");
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kConcurrent; ++i)
    threads.emplace_back([&, i] {
      // A transport per thread gives each upload its own connection to the server.
      httpc::Transport own(httpc::TransportOptions{});
      if (send(own, "PUT", hrefs[i], contents[i]).status != 200) ++failed;
    });
  // The peak and the failure count are complete only once the last upload has ended.
  for (auto& t : threads) t.join();
  double all = seconds(Clock::now() - t0);
  const long hwm = statusKiB(pid, "VmHWM");
  // The rate takes each file as 16 MiB, ignoring the few bytes by which they differ: 320 MiB in 4
  // s is 80 MiB/s.
  std::printf("%d concurrent 16 MiB uploads: %.2f s (%.0f MiB/s), %d failed; server RSS %ld KiB idle, peak %ld KiB "
              "(%.0f MiB; before them %ld KiB; aim: under 200 MiB)\n",
              kConcurrent, all, kConcurrent * 16 / all, failed.load(), idleRss, hwm, hwm / 1024.0, hwmBefore);

  (*srv)->stop();
  // Runs after the server has stopped, so no new objects can appear under the prefix while it is
  // being emptied.
  auto lister = (*client)->ListObjects(ctx, store.bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)(*client)->RemoveObject(ctx, store.bucket, o->Key, {});
  }
  // Reached only when the timed rounds succeeded, so the concurrent uploads alone decide the
  // status.
  return failed.load() == 0 ? 0 : 1;
}
