// A bounded mixed load against the real server and store, to see whether
// memory and descriptors stay level: readers resolving stored files and
// listing a tree (each reader its own kept-open connection), plus one
// upload a second through the server's upload route (pre-upload, LFS
// batch, PUT to the upload link: 1 MiB of new bytes each). Printed: the
// requests by kind with their p99, the server's RSS and open descriptors
// at the end of the first minute, at the end, and after the load stopped
// (once the store connections' idle period has passed), its peak RSS, and
// the log bytes it wrote per request.
//
//   build-rel/bench/soak_bench [seconds] [readers] [idle-seconds]
//
// Defaults: 300 s, 32 readers, 65 s idle (the store pool closes unused
// connections after 60 s). TESSARY_SOAK_SECONDS also sets the duration.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
using bench::openDescriptors;
using bench::send;
using bench::statusKiB;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFiles = 200;           // files of the repository the readers read
constexpr int64_t kUploadSize = 1 << 20;

// Latencies of one kind of request, from every thread.
struct Kind {
  // Guards ms alone; failed is atomic and is changed and read without the lock.
  std::mutex mu;
  std::vector<double> ms;
  std::atomic<long> failed{0};

  // A failed request keeps its latency too, so count() is attempts, not successes, and p99()
  // includes the failures.
  void add(double v, bool ok) {
    if (!ok) ++failed;
    std::lock_guard lk(mu);
    ms.push_back(v);
  }
  // Works on a copy because nth_element reorders its range. The index is cut down to a whole
  // number: 200 samples give 199 * 0.99 = 197.01, so element 197, the third largest. One sample
  // gives index 0, none gives 0 ms.
  double p99() {
    std::lock_guard lk(mu);
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    auto at = v.begin() + static_cast<long>(static_cast<double>(v.size() - 1) * 0.99);
    std::nth_element(v.begin(), at, v.end());
    return *at;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return ms.size();
  }
};

// The pre-upload and LFS batch of files of a repository; the upload links
// by object id ("" for a file the server already has).
std::vector<std::string> uploadLinks(httpc::Transport& http, const std::string& base, const std::string& repo,
                                     const std::string& token, const std::vector<std::pair<std::string, std::string>>& files) {
  // Both documents list the files in the order of `files`, so index i means the same file in pre,
  // batch and links.
  nlohmann::json pre = {{"files", nlohmann::json::array()}};
  nlohmann::json batch = {{"operation", "upload"}, {"ref", {{"name", "main"}}}, {"objects", nlohmann::json::array()}};
  for (const auto& [path, bytes] : files) {
    pre["files"].push_back({{"path", path}, {"size", bytes.size()}});
    batch["objects"].push_back({{"oid", base::sha256Hex(bytes)}, {"size", bytes.size()}});
  }
  // Sized before the first request, so that each early return still gives one entry per file and
  // callers can index the result unchecked; a failure looks like an empty link.
  std::vector<std::string> links(files.size());
  auto pre1 = send(http, "POST", base + "/api/models/" + repo + "/preupload/main", pre.dump(), token);
  if (pre1.status != 200 && pre1.status != 201) return links;
  auto answer = send(http, "POST", base + "/" + repo + ".git/info/lfs/objects/batch", batch.dump(), token);
  // Parsing without exceptions: a malformed body becomes a discarded value, which the is_object()
  // test below turns into empty links.
  auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("objects")) return links;
  // Pairs answers with files by object id, not by position. Two files with equal bytes share an id
  // and both get the link; an object without actions keeps "".
  for (const auto& o : doc["objects"])
    for (size_t i = 0; i < files.size(); ++i)
      if (o.value("oid", "") == batch["objects"][i]["oid"] && o.contains("actions"))
        links[i] = o["actions"]["upload"].value("href", "");
  return links;
}

// Sets up a server, a token and a committed repository, runs the load while sampling the process,
// then deletes what the run stored. Returns 1 when the setup fails or when at least one request of
// the load failed.
int run(double duration, int readers, double idleSeconds) {
  auto store = testsupport::storeEnv();
  if (!testsupport::storeReachable(store)) {
    std::fprintf(stderr, "store not running at %s\n", store.host.c_str());
    return 1;
  }
  // A new prefix per run keeps its objects apart from other data in the bucket and gives the
  // cleanup at the end exactly one subtree to delete.
  const std::string prefix = "bench-soak/" + base::uuidV4();
  testsupport::ProcessOptions opts;
  opts.env = testsupport::storeVariables(store);
  opts.env["VELMO_PREFIX"] = prefix;
  opts.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";  // custom repositories only
  opts.args = {"-env", "/nonexistent.env"};
  // Chosen before the start because TESSARY_ENDPOINT has to carry the port in the server's
  // environment.
  opts.port = testsupport::freePort();
  opts.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(opts.port);
  auto srv = testsupport::ServerProcess::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "server did not start: %s\n", srv.error().text().c_str());
    return 1;
  }
  const pid_t pid = (*srv)->pid();
  const std::string base = (*srv)->baseUrl();
  httpc::Transport http(httpc::TransportOptions{});

  // Built by hand rather than with send(): this request is authorized by the store's key pair in
  // two headers, as no token exists yet.
  httpc::Request tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base + "/admin/token";
  tokenReq.headers.set("x-velmo-access-key", store.accessKey);
  tokenReq.headers.set("x-velmo-secret-key", store.secretKey);
  // The request holds a plain pointer to this reader, so it has to outlive the round trip.
  base::StringReader empty("");
  tokenReq.body = &empty;
  auto made = http.roundTrip(std::move(tokenReq));
  const std::string token =
      made ? nlohmann::json::parse(base::readAll((*made)->body()).value_or("{}"), nullptr, false).value("token", "")
           : "";
  if (token.empty()) {
    std::fprintf(stderr, "no token\n");
    return 1;
  }

  // The readers' repository: kFiles small files, uploaded through the
  // server and committed.
  send(http, "POST", base + "/api/repos/create", R"({"organization":"acme","name":"soak"})", token);
  // The timed uploads go to a repository of their own and are not committed, so the tree that the
  // readers list stays at kFiles entries for the whole run.
  send(http, "POST", base + "/api/repos/create", R"({"organization":"acme","name":"incoming"})", token);
  // Ten directories of 20 files, 1,000 to 1,199 bytes long. Seeds 1 to 200 stay clear of those of
  // the timed uploads, which start at 1000.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i)
    files.emplace_back("dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin",
                       testsupport::generatedBytes(1000 + i, static_cast<uint64_t>(i + 1)));
  auto links = uploadLinks(http, base, "acme/soak", token, files);
  // The commit body is one JSON document per line: this header first, then one lfsFile line for
  // each file.
  std::string commit = nlohmann::json({{"key", "header"}, {"value", {{"summary", "soak files"}}}}).dump() + "\n";
  // Each file's bytes are stored before its line joins the commit, and the commit is sent after
  // the last one. An empty link ends the run here, since the readers need the complete set.
  for (size_t i = 0; i < files.size(); ++i) {
    if (links[i].empty() || send(http, "PUT", links[i], files[i].second).status != 200) {
      std::fprintf(stderr, "setting up file %zu failed\n", i);
      return 1;
    }
    commit += nlohmann::json({{"key", "lfsFile"},
                              {"value",
                               {{"path", files[i].first},
                                {"algo", "sha256"},
                                {"oid", base::sha256Hex(files[i].second)},
                                {"size", files[i].second.size()}}}})
                  .dump() +
              "\n";
  }
  auto committed = send(http, "POST", base + "/api/models/acme/soak/commit/main", commit, token);
  if (committed.status != 200) {
    std::fprintf(stderr, "commit failed: %d %s\n", committed.status, committed.body.c_str());
    return 1;
  }
  // The readers count 302 as success for a resolve, so one is tried first; otherwise a broken
  // setup would show up as a load full of failures.
  if (send(http, "GET", base + "/acme/soak/resolve/main/" + files[0].first, "", token).status != 302) {
    std::fprintf(stderr, "resolve of a stored file did not redirect\n");
    return 1;
  }

  Kind resolves, trees, uploads;
  std::atomic<bool> stop{false};
  // Common origin of the upload schedule and of the sampling times below.
  const auto start = Clock::now();
  // Taken after the setup, so that its log lines stay out of the bytes per request.
  const size_t logBefore = (*srv)->outputSize();

  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      httpc::Transport own(httpc::TransportOptions{});
      // Starting at r spreads the readers over the files: reader 0 begins with a tree, reader 1
      // with file 1, reader 2 with file 2.
      for (long i = r; !stop; ++i) {
        auto t0 = Clock::now();
        // One request in four lists the tree. As kFiles is a multiple of 4, the resolves go round
        // the 150 files whose index is not.
        bool tree = i % 4 == 0;
        Reply a = tree ? send(own, "GET", base + "/api/models/acme/soak/tree/main?recursive=true", "", token)
                       : send(own, "GET", base + "/acme/soak/resolve/main/" + files[i % kFiles].first, "", token);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        (tree ? trees : resolves).add(ms, a.status == (tree ? 200 : 302));
      }
    });
  threads.emplace_back([&] {
    httpc::Transport own(httpc::TransportOptions{});
    // n goes into both the path and the seed, so each upload has a new object id. Repeated bytes
    // could come back without a link, which would count as a failure.
    for (uint64_t n = 0; !stop; ++n) {
      // Due times count from the start, not from the previous upload: n = 4 ends its wait at
      // second 5. After a slow upload the next ones follow at once until the schedule is caught
      // up.
      auto next = start + seconds(n + 1);
      std::pair<std::string, std::string> file{"up/" + std::to_string(n) + ".bin",
                                               testsupport::generatedBytes(kUploadSize, 1000 + n)};
      // The clock starts after the bytes are generated and covers pre-upload, batch and PUT
      // together; the three count as one upload in the totals.
      auto t0 = Clock::now();
      auto link = uploadLinks(own, base, "acme/incoming", token, {file});
      bool ok = !link[0].empty() && send(own, "PUT", link[0], file.second).status == 200;
      uploads.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), ok);
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(milliseconds(20));
    }
  });

  // Samples: the end of minute 1 (or of the run, when shorter) and the end.
  const double firstAt = std::min(60.0, duration);
  // -1 marks a sample not taken yet; the loop below uses it to take the first one once.
  long rssFirst = -1, rssEnd = -1;
  int fdsFirst = -1, fdsEnd = -1;
  // The first sample is tested before the exit, so a run of 30 s, where firstAt equals duration,
  // still gets it in the last pass. Polling makes a sample up to about 200 ms late.
  while (true) {
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (rssFirst < 0 && t >= firstAt) {
      rssFirst = statusKiB(pid, "VmRSS");
      fdsFirst = openDescriptors(pid);
    }
    if (t >= duration) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  // Read before stop is set, so the end figures show the server still under load.
  rssEnd = statusKiB(pid, "VmRSS");
  fdsEnd = openDescriptors(pid);
  // VmHWM is the kernel's high-water mark for the process, so it covers the setup as well.
  const long peak = statusKiB(pid, "VmHWM");
  // Threads finish the request in hand before they see the flag. Joining them first makes the log
  // size and the counts below cover the same requests.
  stop = true;
  for (auto& t : threads) t.join();
  const size_t logBytes = (*srv)->outputSize() - logBefore;

  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const long rssIdle = statusKiB(pid, "VmRSS");
  const int fdsIdle = openDescriptors(pid);

  const size_t requests = resolves.count() + trees.count() + uploads.count();
  std::printf("soak of %.0f s, %d readers and one upload a second: %zu resolves (p99 %.1f ms, %ld failed), %zu trees "
              "(p99 %.1f ms, %ld failed), %zu uploads of 1 MiB (p99 %.1f ms, %ld failed); log %.0f bytes per request\n",
              duration, readers, resolves.count(), resolves.p99(), resolves.failed.load(), trees.count(), trees.p99(),
              trees.failed.load(), uploads.count(), uploads.p99(), uploads.failed.load(),
              requests ? static_cast<double>(logBytes) / static_cast<double>(requests) : 0.0);
  // Growth compares the end with the first sample; in runs of 60 s or less both are taken back to
  // back, so it says little there.
  std::printf("soak server RSS: %.1f MiB at %.0f s, %.1f MiB at the end (growth %.1f MiB), %.1f MiB %.0f s after the "
              "load; peak %.1f MiB; open descriptors %d, %d, %d\n",
              rssFirst / 1024.0, firstAt, rssEnd / 1024.0, (rssEnd - rssFirst) / 1024.0, rssIdle / 1024.0,
              idleSeconds, peak / 1024.0, fdsFirst, fdsEnd, fdsIdle);

  (*srv)->stop();
  s3::Options so;
  so.accessKey = store.accessKey;
  so.secretKey = store.secretKey;
  // Cleanup is best effort: without a client it is skipped, and its errors do not change the exit
  // status.
  auto client = s3::New(store.host, &so);
  if (client) {
    auto ctx = base::Context::Background();
    std::vector<s3::ObjectToRemove> batch;
    auto lister = (*client)->ListObjects(ctx, store.bucket, {prefix + "/", true, false, {}});
    // Empties the batch whether or not the removal worked. The empty test matters for the last
    // call, when the number of keys is an exact multiple of the limit or zero.
    auto flush = [&] {
      if (!batch.empty()) (void)(*client)->RemoveObjects(ctx, store.bucket, batch);
      batch.clear();
    };
    while (auto o = lister->next()) {
      // A listing error ends the loop, but the keys gathered so far are still removed by the final
      // flush.
      if (o->Err) break;
      batch.push_back({o->Key, ""});
      if (batch.size() == s3::kMaxRemoveObjects) flush();
    }
    flush();
  }
  return resolves.failed + trees.failed + uploads.failed == 0 ? 0 : 1;
}

}  // namespace

// An argument wins over the environment variable, which wins over 300 s. Text that is not a number
// reads as 0 and so falls back to the default for duration and readers; for idle, 0 is accepted as
// no wait.
int main(int argc, char** argv) {
  double duration = 300;
  if (const char* s = std::getenv("TESSARY_SOAK_SECONDS")) duration = std::atof(s);
  if (argc > 1) duration = std::atof(argv[1]);
  int readers = argc > 2 ? std::atoi(argv[2]) : 32;
  double idle = argc > 3 ? std::atof(argv[3]) : 65;
  if (duration <= 0) duration = 300;
  if (readers <= 0) readers = 32;
  if (idle < 0) idle = 65;
  return run(duration, readers, idle);
}
