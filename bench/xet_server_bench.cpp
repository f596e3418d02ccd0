// Xet served from the bucket, measured end to end on the real server and
// store:
//   - deduplication: a file, then a copy with 1% of its bytes changed in
//     100 scattered places, both uploaded through Xet: the new xorb bytes
//     the second upload stored, against its size (aim under 10%);
//   - throughput: a file uploaded and downloaded through Xet (xorbs and a
//     shard; reconstruction and the presigned ranges it names) beside
//     another of the same size through the LFS path (16 MiB parts straight
//     to the store; the presigned redirect), with the server's CPU seconds
//     and peak RSS in each step.
// The client is tests/support/xet_client.h: it chunks and hashes in this
// process and sends one xorb at a time (the official clients send several
// at once), so its times are an upper bound of what a client sees; the
// server's CPU and memory are its own.
//
//   build-rel/bench/xet_server_bench [dedup-MiB=200] [throughput-MiB=1024]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "bench_process.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"
#include "support/xet_client.h"

namespace {

using bench::cpuSeconds;
using bench::seconds;
using bench::statusKiB;

using Clock = std::chrono::steady_clock;
// Sizes are computed in int64_t: 4096 MiB is 4294967296 bytes, which no longer fits in 32 bits.
constexpr int64_t MiB = 1 << 20;

// Starts a new peak RSS measurement of the process (Linux 4.0 and later);
// false when the kernel does not allow it (the peak is then the process's).
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 to clear_refs resets VmHWM, which measure() reads at the end of a step.
  out << "5";
  // The write stays buffered until the flush, so a refusal by the kernel shows in the stream state
  // only after it.
  out.flush();
  return static_cast<bool>(out);
}

// The same seed gives the same bytes in every run, and different seeds give unrelated content.
// Bytes are written eight at a time, so when n is not a multiple of 8 the last n % 8 bytes stay
// zero.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// 1% of the bytes replaced in `places` runs spread over the file.
std::string changedCopy(const std::string& bytes, size_t places, uint64_t seed) {
  std::string out = bytes;
  // For 200 MiB (209715200 bytes) and 100 places, run is 20971 bytes and step is 2097152, so
  // 2097100 bytes are replaced, just under 1%.
  const size_t run = bytes.size() / 100 / places;
  const std::string noise = randomBytes(run * places, seed);
  const size_t step = bytes.size() / places;
  // Each run starts in the middle of its step, the first at byte 1048576 for 200 MiB. It replaces
  // as many bytes as it inserts, so nothing after it shifts and the copy keeps its size.
  for (size_t i = 0; i < places; ++i) out.replace(i * step + step / 2, run, noise, i * run, run);
  return out;
}

// Result of one HTTP exchange. Status 0 means no response arrived, and body then holds the
// transport's error text.
struct Answer {
  int status = 0;
  std::string body;
  base::Headers headers;
};

// Runs the server as a separate process on its own key prefix, and speaks to it over HTTP and to
// the bucket through store_. start() must succeed before url(), pid() or an authorized send() is
// used, and cleanUp() comes last because it stops the server.
class Bench {
 public:
  Bench(testsupport::StoreEnv env, std::shared_ptr<s3::Client> store, std::string prefix)
      : env_(std::move(env)), store_(std::move(store)), prefix_(std::move(prefix)), http_(httpc::TransportOptions{}) {}

  // Starts the server, then asks its admin API for the token that later authorized calls send,
  // proving itself with the store's own key pair.
  base::Error start() {
    testsupport::ProcessOptions po;
    po.env = testsupport::storeVariables(env_);
    po.env["VELMO_PREFIX"] = prefix_;
    po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";
    // The port is picked before the start because the server's public endpoint, set in its
    // environment below, has to contain it.
    po.port = testsupport::freePort();
    po.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(po.port);
    auto server = testsupport::ServerProcess::Start(po);
    if (!server) return server.error();
    // url() reads server_, so the server has to be stored here before the token request below.
    server_ = std::move(*server);
    base::Headers admin;
    admin.set("x-velmo-access-key", env_.accessKey);
    admin.set("x-velmo-secret-key", env_.secretKey);
    auto made = send("PUT", url("/admin/token"), "", admin);
    token_ = nlohmann::json::parse(made.body, nullptr, false).value("token", "");
    if (token_.empty()) return base::Errorf("no token from the admin API: " + made.body);
    return {};
  }

  std::string url(const std::string& path) const { return server_->baseUrl() + path; }
  pid_t pid() const { return server_->pid(); }
  const std::string& token() const { return token_; }

  Answer send(const std::string& method, const std::string& target, const std::string& body = "",
              base::Headers headers = {}, bool auth = false) {
    httpc::Request req;
    req.method = method;
    req.url = target;
    // Redirects come back to the caller: plainDownload() checks for the 302 itself and follows
    // Location with a separate request.
    req.followRedirects = false;
    // The bearer token goes only to calls that ask for it. Presigned URLs carry their own
    // signature in the query, and S3 refuses a request that authenticates in two ways.
    if (auth) headers.set("Authorization", "Bearer " + token_);
    req.headers = std::move(headers);
    base::StringReader reader(body);
    // A POST or PUT with nothing to send still gets a body, so it states a length of 0. Other
    // methods with an empty body send none.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    Answer a;
    auto resp = http_.roundTrip(std::move(req));
    // Status stays 0 here, so the callers' comparisons with 200, 201 or 302 fail and their
    // messages show the transport error.
    if (!resp) {
      a.body = resp.error().text();
      return a;
    }
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    a.body = base::readAll((*resp)->body()).value_or("");
    return a;
  }

  // The id has the form organization/name: "bench/dedup" is sent as organization "bench" and name
  // "dedup".
  base::Error createRepo(const std::string& id) {
    const auto slash = id.find('/');
    auto a = send("POST", url("/api/repos/create"),
                  nlohmann::json{{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}}.dump(), {},
                  true);
    if (a.status != 200) return base::Errorf("create " + id + ": " + std::to_string(a.status) + " " + a.body);
    return {};
  }

  base::Error commit(const std::string& id, const std::string& path, const std::string& bytes) {
    // The body is two JSON objects on separate lines, the header first. The file is named only by
    // its sha256 and size, so its bytes must have been uploaded before the commit.
    const std::string body =
        nlohmann::json{{"key", "header"}, {"value", {{"summary", "bench"}, {"description", ""}}}}.dump() + "\n" +
        nlohmann::json{{"key", "lfsFile"},
                       {"value", {{"path", path}, {"algo", "sha256"}, {"oid", base::sha256Hex(bytes)},
                                  {"size", bytes.size()}}}}
            .dump();
    auto a = send("POST", url("/api/models/" + id + "/commit/main"), body, {}, true);
    if (a.status != 200) return base::Errorf("commit: " + std::to_string(a.status) + " " + a.body);
    return {};
  }

  // The LFS path: batch, parts to presigned URLs, completion.
  base::Error lfsUpload(const std::string& id, const std::string& bytes) {
    const std::string oid = base::sha256Hex(bytes);
    auto b = send("POST", url("/" + id + ".git/info/lfs/objects/batch"),
                  nlohmann::json{{"operation", "upload"},
                                 {"transfers", {"basic", "multipart"}},
                                 {"objects", {{{"oid", oid}, {"size", bytes.size()}}}},
                                 {"hash_algo", "sha256"},
                                 {"ref", {{"name", "main"}}}}
                      .dump(),
                  {}, true);
    if (b.status != 201) return base::Errorf("batch: " + std::to_string(b.status) + " " + b.body);
    auto action = nlohmann::json::parse(b.body)["objects"][0]["actions"]["upload"];
    const std::string href = action["href"];
    // Without a chunk_size in the answer, the whole file goes to href in one PUT and there is no
    // completion call. With one, href is the completion URL and the header map also holds a URL
    // for each part.
    if (!action["header"].contains("chunk_size")) {
      auto put = send("PUT", href, bytes);
      return put.status == 200 ? base::Error() : base::Errorf("PUT: " + std::to_string(put.status) + " " + put.body);
    }
    const size_t chunk = std::stoul(action["header"]["chunk_size"].get<std::string>());
    nlohmann::json parts = nlohmann::json::array();
    for (size_t i = 0, n = 1; i < bytes.size(); i += chunk, ++n) {
      char name[8];
      // Part URLs are keyed by the part number in five digits, counted from 1. A 1024 MiB file in
      // 16 MiB parts uses "00001" to "00064", and substr() cuts the last part short when the size
      // is not a multiple.
      std::snprintf(name, sizeof name, "%05zu", n);
      auto put = send("PUT", action["header"][name], bytes.substr(i, chunk));
      if (put.status != 200) return base::Errorf("part: " + std::to_string(put.status) + " " + put.body);
      // The store returns an ETag for each part, and the completion request has to list them with
      // their part numbers, in ascending order.
      parts.push_back({{"partNumber", n}, {"etag", put.headers.get("ETag")}});
    }
    base::Headers h;
    h.set("Content-Type", "application/json");
    auto done = send("POST", href, nlohmann::json{{"oid", oid}, {"parts", parts}}.dump(), h);
    if (done.status != 200) return base::Errorf("complete: " + std::to_string(done.status) + " " + done.body);
    return {};
  }

  // The plain download: resolve, then the store's URL; the body's sha256.
  base::Result<std::string> plainDownload(const std::string& id, const std::string& path) {
    auto r = send("GET", url("/" + id + "/resolve/main/" + path), "", {}, true);
    if (r.status != 302) return base::Fail(base::Errorf("resolve: " + std::to_string(r.status)));
    // Sent without the bearer token, as the Location URL is already signed.
    auto got = send("GET", r.headers.get("Location"));
    if (got.status != 200) return base::Fail(base::Errorf("store GET: " + std::to_string(got.status)));
    return base::sha256Hex(got.body);
  }

  // Serialized bytes of the stored xorbs.
  uint64_t xorbBytes() {
    uint64_t n = 0;
    // Only keys under this run's prefix are counted, so a difference between two calls is what the
    // server stored in between.
    auto lister = store_->ListObjects(ctx_, env_.bucket, {prefix_ + "/xet/xorbs/", true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      n += static_cast<uint64_t>(o->Size);
    }
    return n;
  }
  // A failed request also counts as absent, so the polling loop in run() simply tries again after
  // an error.
  bool exists(const std::string& rel) {
    return static_cast<bool>(store_->StatObject(ctx_, env_.bucket, prefix_ + "/" + rel, {}));
  }

  // Stops the server before deleting, so that it cannot add objects under the prefix while they
  // are being listed. server_ is null when start() failed early.
  void cleanUp() {
    if (server_) server_->stop();
    auto lister = store_->ListObjects(ctx_, env_.bucket, {prefix_ + "/", true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      (void)store_->RemoveObject(ctx_, env_.bucket, o->Key, {});
    }
  }

 private:
  testsupport::StoreEnv env_;
  std::shared_ptr<s3::Client> store_;
  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  httpc::Transport http_;
  // Null until start() has launched the process; url() and pid() dereference it unchecked.
  std::unique_ptr<testsupport::ServerProcess> server_;
  std::string token_;
};

// One measured step: wall time, the server's CPU and peak RSS.
struct Step {
  double wall = 0, cpu = 0;
  long peakKiB = 0;
};

// Runs fn once and charges to it what the server used meanwhile, background work included. fn's
// return value is dropped, so callers report failure through a captured variable.
template <class F>
Step measure(pid_t pid, F&& fn) {
  resetPeak(pid);
  const double cpu0 = cpuSeconds(pid);
  // The clock starts after the first CPU reading and stops before the second, which keeps the
  // reads of process statistics out of the wall time.
  const auto t0 = Clock::now();
  fn();
  Step s;
  s.wall = seconds(Clock::now() - t0);
  s.cpu = cpuSeconds(pid) - cpu0;
  s.peakKiB = statusKiB(pid, "VmHWM");
  return s;
}

void report(const char* what, double mib, const Step& s) {
  std::printf("%-34s %7.2f s = %6.0f MiB/s; server CPU %6.2f s; server peak RSS %.1f MiB\n", what, s.wall,
              mib / s.wall, s.cpu, static_cast<double>(s.peakKiB) / 1024.0);
}

// Measures deduplication first, then each throughput step in turn, and stops at the first failure.
// Returns the process exit code: 0 when the figures were printed, 1 otherwise.
int run(int64_t dedupSize, int64_t size) {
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
  // The file contents repeat from run to run because their seeds are fixed. A new UUID in the
  // prefix keeps this run's objects apart from those of earlier runs, for counting and for
  // deletion.
  Bench b(env, *client, "bench-xet/" + base::uuidV4());
  // Every failure from here on leaves through this lambda, so the server is stopped and the
  // objects are removed. It returns 1 for run() to pass on.
  auto fail = [&](const std::string& what, const base::Error& err) {
    std::printf("%s: %s\n", what.c_str(), err.text().substr(0, 4000).c_str());
    b.cleanUp();
    return 1;
  };
  if (auto err = b.start()) return fail("server", err);
  for (auto id : {"bench/dedup", "bench/xet", "bench/lfs"})
    if (auto err = b.createRepo(id)) return fail("repository", err);
  testsupport::XetClient xc(b.url(""), b.token());
  auto write = xc.token("models", "bench/dedup", "main", true);
  if (!write) return fail("token", write.error());

  // --- deduplication ---
  {
    // The enclosing block frees both deduplication buffers before the larger throughput files are
    // made.
    const std::string first = randomBytes(static_cast<size_t>(dedupSize), 1);
    auto up = xc.upload(*write, {first});
    if (!up || up->shardStatus != 200) return fail("dedup upload", up ? base::Errorf(up->shardBody) : up.error());
    // Taken after the first upload and before the second, so that the difference below holds only
    // the copy's xorbs. With a 200 MiB file, 20 MiB added would print as 10.0%.
    const uint64_t before = b.xorbBytes();
    const std::string second = changedCopy(first, 100, 2);
    auto again = xc.upload(*write, {second});
    if (!again || again->shardStatus != 200)
      return fail("dedup upload", again ? base::Errorf(again->shardBody) : again.error());
    const uint64_t added = b.xorbBytes() - before;
    std::printf(
        "xet dedup: a %.0f MiB file, then a copy with 1%% changed in 100 places: %.2f MiB of new xorbs stored = "
        "%.1f%% of the copy (aim under 10%%; %zu deduplication queries)\n",
        static_cast<double>(dedupSize) / MiB, static_cast<double>(added) / MiB,
        100.0 * static_cast<double>(added) / static_cast<double>(dedupSize), again->dedupQueries);
  }

  // --- throughput ---
  const double mib = static_cast<double>(size) / MiB;
  const std::string xetFile = randomBytes(static_cast<size_t>(size), 3);
  // A seed of its own gives this file a different sha256 and different content from the Xet file,
  // so neither path can profit from bytes the other one stored.
  const std::string lfsFile = randomBytes(static_cast<size_t>(size), 4);
  auto xw = xc.token("models", "bench/xet", "main", true);
  if (!xw) return fail("token", xw.error());
  // Shared by the measured steps: each lambda sets it, and it is checked right after measure()
  // returns, before the next step relies on the result.
  base::Error err;
  testsupport::XetUploaded uploaded;
  Step xetUp = measure(b.pid(), [&] {
    auto up = xc.upload(*xw, {xetFile});
    if (!up) err = up.error();
    else if (up->shardStatus != 200) err = base::Errorf("shard: " + up->shardBody);
    else uploaded = *up;
  });
  if (err) return fail("xet upload", err);
  // The commit, then the file written whole in the background.
  Step whole = measure(b.pid(), [&] {
    // The server accepts the commit before the object is in place, so this step goes on until the
    // whole file appears under its sha256 key. Polling every 100 ms can add about that much to the
    // time.
    if ((err = b.commit("bench/xet", "f.bin", xetFile))) return;
    const std::string key = "repos/models/bench/xet/objects/" + base::sha256Hex(xetFile);
    const auto deadline = Clock::now() + std::chrono::minutes(20);
    while (!b.exists(key) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked once more because the loop ends either on success or at the deadline; only a file
    // still absent is an error.
    if (!b.exists(key)) err = base::Errorf("not written whole in 20 minutes");
  });
  if (err) return fail("xet commit", err);
  auto xr = xc.token("models", "bench/xet", "main", false);
  if (!xr) return fail("token", xr.error());
  Step xetDown = measure(b.pid(), [&] {
    // The download asks for the Xet hash that the upload returned, not for the sha256 or the path
    // in the repository. Hashing the received and the original bytes falls inside the measured
    // time, as it does in the LFS download step.
    auto got = xc.download(*xr, uploaded.files[0].hash.hex());
    if (!got) err = got.error();
    else if (base::sha256Hex(*got) != base::sha256Hex(xetFile)) err = base::Errorf("wrong bytes");
  });
  if (err) return fail("xet download", err);

  // This time includes the commit, while for Xet the commit is measured in its own step above.
  // Keep that in mind when reading the upload ratio printed at the end.
  Step lfsUp = measure(b.pid(), [&] {
    if ((err = b.lfsUpload("bench/lfs", lfsFile))) return;
    err = b.commit("bench/lfs", "f.bin", lfsFile);
  });
  if (err) return fail("lfs upload", err);
  Step lfsDown = measure(b.pid(), [&] {
    auto got = b.plainDownload("bench/lfs", "f.bin");
    if (!got) err = got.error();
    else if (*got != base::sha256Hex(lfsFile)) err = base::Errorf("wrong bytes");
  });
  if (err) return fail("lfs download", err);

  std::printf("throughput of a %.0f MiB file (client and server on one machine):\n", mib);
  report("xet upload (xorbs, shard)", mib, xetUp);
  report("xet commit, written whole", mib, whole);
  report("xet download (reconstruction)", mib, xetDown);
  report("lfs upload (parts, commit)", mib, lfsUp);
  report("lfs download (redirect)", mib, lfsDown);
  // A ratio above 1 means Xet was slower: 12 s against 8 s prints 1.50x.
  std::printf("xet upload time ratio %.2fx the LFS path; xet download %.2fx\n", xetUp.wall / lfsUp.wall,
              xetDown.wall / lfsDown.wall);
  b.cleanUp();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoll gives 0 for text that is not a number, so "abc" falls back to the default below, as zero
  // and negative values do. Sizes are therefore at least 1 MiB, and the divisions by size in run()
  // never meet zero.
  int64_t dedup = argc > 1 ? std::atoll(argv[1]) : 200;
  int64_t size = argc > 2 ? std::atoll(argv[2]) : 1024;
  if (dedup <= 0) dedup = 200;
  if (size <= 0) size = 1024;
  return run(dedup * MiB, size * MiB);
}
