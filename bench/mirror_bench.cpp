// The mirror copy of a 1 GiB file: the real server copying it from the fake
// upstream hub into the store after the first download request (streamed,
// sha256-checked), beside curl piping the same bytes from the same fake into
// one direct PUT of the store, and the server's peak memory.
//
// The baseline PUT goes to a presigned URL: curl's own signing cannot send a
// stream of known length (it signs a Transfer-Encoding header it then drops,
// and the store refuses chunked PUTs), while a presigned URL signs only the
// host. Each side runs once: a deleted object's space comes back only with
// the store's garbage collection (two hours later on the local gateway), so
// repeated gigabyte runs fill its 20 GiB disk.
//
//   build-rel/bench/mirror_bench [size-in-MiB]
//
// The prefetch case: a revision of `files` files (`size` in all) copied by
// a prefetch job (POST /admin/mirror/prefetch, its default four files at
// once), from the request to the job's "done", beside curl piping the same
// files into presigned PUTs four at a time (xargs -P 4):
//
//   build-rel/bench/mirror_bench prefetch [size-in-MiB] [files]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "bench_process.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/fake_hub.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using bench::cpuSeconds;
using bench::seconds;
using bench::statusKiB;

using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1 << 20;

// CPU seconds of the children this process waited for.
double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run(int64_t size) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  auto client = s3::New(env.host, &opts);
  if (!client) return 1;
  auto ctx = base::Context::Background();
  const std::string prefix = "bench-mirror/" + base::uuidV4();

  testsupport::FakeHub hub;
  auto& repo = hub.addModel("acme/big").lfsFile("model.bin", size, 42);
  hub.computeDigests();
  const std::string sha = repo.sha();
  const std::string cdnURL = hub.cdnUrl() + "/_cdn/models/acme%2Fbig/" + sha + "/model.bin";

  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = hub.url();
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  httpc::Transport http(httpc::TransportOptions{});
  auto send = [&](const std::string& method, const std::string& path, const base::Headers& headers) {
    httpc::Request req;
    req.method = method;
    req.url = (*server)->baseUrl() + path;
    req.followRedirects = false;
    req.headers = headers;
    base::StringReader empty("");
    if (method == "PUT") req.body = &empty;
    auto resp = http.roundTrip(std::move(req));
    std::pair<int, std::string> out{0, ""};
    if (resp) out = {(*resp)->status, base::readAll((*resp)->body()).value_or("")};
    return out;
  };
  base::Headers admin;
  admin.set("x-velmo-access-key", env.accessKey);
  admin.set("x-velmo-secret-key", env.secretKey);
  std::string token =
      nlohmann::json::parse(send("PUT", "/admin/token", admin).second, nullptr, false).value("token", "");
  if (token.empty()) {
    std::printf("no token from the admin API\n");
    return 1;
  }
  base::Headers auth;
  auth.set("Authorization", "Bearer " + token);
  const long rssBefore = statusKiB((*server)->pid(), "VmHWM");

  const std::string copyKey = prefix + "/models/acme/big/" + sha + "/model.bin";
  const std::string baseKey = prefix + "/baseline/model.bin";
  double copyTime = 0, curlTime = 0, copyCpu = 0, curlCpu = 0;
  auto measure = [&]() -> bool {
    // The server's copy, from the first download request to its end line.
    size_t from = (*server)->outputSize();
    const double cpu0 = cpuSeconds((*server)->pid());
    auto t0 = Clock::now();
    if (send("GET", "/acme/big/resolve/main/model.bin", auth).first != 302) {
      std::printf("the first download request was not redirected\n");
      return false;
    }
    if (auto err = (*server)->waitFor("mirror: copied ", std::chrono::minutes(10), from)) {
      std::printf("copy did not finish: %s\n", err.text().substr(0, 4000).c_str());
      return false;
    }
    copyTime = seconds(Clock::now() - t0);
    copyCpu = cpuSeconds((*server)->pid()) - cpu0;
    auto st = (*client)->StatObject(ctx, env.bucket, copyKey, {});
    if (!st || st->Size != size) {
      std::printf("copied object missing or of the wrong size\n");
      return false;
    }

    // curl | curl into a presigned PUT. A source that fails leaves the PUT
    // short, which the store refuses.
    auto url = (*client)->Presign(ctx, "PUT", env.bucket, baseKey, std::chrono::hours(1), {}, {});
    if (!url) return false;
    std::string cmd = "curl -sS --fail --max-time 600 '" + cdnURL +
                      "' | curl -sS --fail --max-time 600 -o /dev/null -T - -H 'Content-Length: " +
                      std::to_string(size) + "' -H 'Transfer-Encoding:' '" + *url + "'";
    const double children0 = childrenCpuSeconds();
    auto t1 = Clock::now();
    int rc = std::system(cmd.c_str());
    curlTime = seconds(Clock::now() - t1);
    curlCpu = childrenCpuSeconds() - children0;
    auto bst = (*client)->StatObject(ctx, env.bucket, baseKey, {});
    if (rc != 0 || !bst || bst->Size != size) {
      std::printf("baseline PUT failed (rc %d)\n", rc);
      return false;
    }
    return true;
  };
  const bool measured = measure();
  const long rssPeak = statusKiB((*server)->pid(), "VmHWM");
  const double mib = static_cast<double>(size) / MiB;
  if (measured)
    std::printf(
        "mirror copy of %.0f MiB: server %.2f s = %.0f MiB/s (sha256 checked); curl pipe into a direct PUT %.2f s = "
        "%.0f MiB/s; time ratio %.2f; CPU: server %.2f s, the two curls %.2f s; server peak RSS %.1f MiB (%.1f MiB "
        "before the copy)\n",
        mib, copyTime, mib / copyTime, curlTime, mib / curlTime, copyTime / curlTime, copyCpu, curlCpu,
        rssPeak / 1024.0, rssBefore / 1024.0);

  (*server)->stop();
  auto lister = (*client)->ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)(*client)->RemoveObject(ctx, env.bucket, o->Key, {});
  }
  return measured ? 0 : 1;
}

int runPrefetch(int64_t size, int files) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  auto client = s3::New(env.host, &opts);
  if (!client) return 1;
  auto ctx = base::Context::Background();
  const std::string prefix = "bench-prefetch/" + base::uuidV4();
  const int64_t each = size / files;

  testsupport::FakeHub hub;
  auto& repo = hub.addModel("acme/set");
  for (int i = 0; i < files; ++i) repo.lfsFile("shard-" + std::to_string(i) + ".bin", each, 100 + i);
  hub.computeDigests();
  const std::string sha = repo.sha();

  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = hub.url();
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  httpc::Transport http(httpc::TransportOptions{});
  base::Headers admin;
  admin.set("x-velmo-access-key", env.accessKey);
  admin.set("x-velmo-secret-key", env.secretKey);
  admin.set("Content-Type", "application/json");
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpc::Request req;
    req.method = method;
    req.url = (*server)->baseUrl() + path;
    req.followRedirects = false;
    req.headers = admin;
    base::StringReader reader(body);
    if (method == "POST") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http.roundTrip(std::move(req));
    std::pair<int, std::string> out{0, ""};
    if (resp) out = {(*resp)->status, base::readAll((*resp)->body()).value_or("")};
    return out;
  };

  const double cpu0 = cpuSeconds((*server)->pid());
  auto t0 = Clock::now();
  auto submitted = send("POST", "/admin/mirror/prefetch", R"({"type":"model","id":"acme/set"})");
  const std::string id = nlohmann::json::parse(submitted.second, nullptr, false).value("id", "");
  if (submitted.first != 202 || id.empty()) {
    std::printf("prefetch not accepted: %d %s\n", submitted.first, submitted.second.c_str());
    return 1;
  }
  nlohmann::json job;
  for (;;) {
    job = nlohmann::json::parse(send("GET", "/admin/mirror/jobs/" + id, "").second, nullptr, false);
    if (job.is_object() && (job["state"] == "done" || job["state"] == "failed")) break;
    if (Clock::now() - t0 > std::chrono::minutes(20)) break;
    usleep(20000);
  }
  const double prefetchTime = seconds(Clock::now() - t0);
  const double prefetchCpu = cpuSeconds((*server)->pid()) - cpu0;
  const long rssPeak = statusKiB((*server)->pid(), "VmHWM");
  if (!job.is_object() || job["state"] != "done") {
    std::printf("prefetch did not finish: %s\n", job.dump().c_str());
    return 1;
  }

  // curl | curl for each file, four at a time, into presigned PUTs.
  std::string list;
  for (int i = 0; i < files; ++i) {
    const std::string path = "shard-" + std::to_string(i) + ".bin";
    auto url = (*client)->Presign(ctx, "PUT", env.bucket, prefix + "/baseline/" + path, std::chrono::hours(1), {}, {});
    if (!url) return 1;
    list += hub.cdnUrl() + "/_cdn/models/acme%2Fset/" + sha + "/" + path + " " + *url + "\n";
  }
  const std::string listFile = "/tmp/tessary-prefetch-bench-" + base::uuidV4();
  std::ofstream(listFile) << list;
  const std::string cmd = "xargs -P 4 -n 2 sh -c 'curl -sS --fail --max-time 600 \"$0\" | curl -sS --fail --max-time "
                          "600 -o /dev/null -T - -H \"Content-Length: " +
                          std::to_string(each) + "\" -H \"Transfer-Encoding:\" \"$1\"' < " + listFile;
  const double children0 = childrenCpuSeconds();
  auto t1 = Clock::now();
  int rc = std::system(cmd.c_str());
  const double curlTime = seconds(Clock::now() - t1);
  const double curlCpu = childrenCpuSeconds() - children0;
  std::remove(listFile.c_str());
  const double mib = static_cast<double>(each) * files / MiB;
  if (rc == 0)
    std::printf(
        "prefetch of %.0f MiB in %d files: server %.2f s = %.0f MiB/s (sha256 checked); curl pipes into direct PUTs, "
        "4 at a time, %.2f s = %.0f MiB/s; time ratio %.2f; CPU: server %.2f s, the curls %.2f s; server peak RSS "
        "%.1f MiB\n",
        mib, files, prefetchTime, mib / prefetchTime, curlTime, mib / curlTime, prefetchTime / curlTime, prefetchCpu,
        curlCpu, rssPeak / 1024.0);
  else
    std::printf("baseline curls failed (rc %d)\n", rc);

  (*server)->stop();
  auto lister = (*client)->ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)(*client)->RemoveObject(ctx, env.bucket, o->Key, {});
  }
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "prefetch") {
    int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
    int files = argc > 3 ? std::atoi(argv[3]) : 20;
    if (mib <= 0) mib = 1024;
    if (files <= 0) files = 20;
    return runPrefetch(mib * MiB, files);
  }
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (mib <= 0) mib = 1024;
  return run(mib * MiB);
}
