// Store client figures, each beside a baseline measured in the same run:
//  - peak RSS of a 1 GiB known-size upload from a non-seekable stream
//    (measured first, before anything else grows the process);
//  - PUT and GET of 256 MiB through the client vs plain curl of the same
//    object against the same store;
//  - signing cost per request (Google Benchmark).
// Needs the local store (scripts/store.sh start) for the first two parts.
// One run writes about 7.5 GiB to it; the overwritten and deleted bytes
// come back only with the store's garbage collection.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "bench_process.h"
#include "s3/client.h"
#include "s3/part_info.h"
#include "s3/signer.h"
#include "s3/streaming.h"
#include "support/store_env.h"

namespace {

using bench::seconds;

using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1024 * 1024;

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A non-seekable stream of n pseudo-random bytes.
class Generator final : public base::Reader {
 public:
  explicit Generator(int64_t n) : left_(n) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((state_ = state_ * 6364136223846793005ULL + 1) >> 56);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  uint64_t state_ = 42;
};

// A file as a seekable, random-access source (pread).
class FileReader final : public base::SeekableReader, public base::ReaderAt {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = readAt(buf, n, pos_);
    if (got) pos_ += static_cast<int64_t>(*got);
    return got;
  }
  base::Error seek(int64_t offset) override {
    pos_ = offset;
    return {};
  }
  base::Result<size_t> readAt(char* buf, size_t n, int64_t offset) override {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got < 0) return base::Fail(base::Errorf("pread failed"));
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
  int64_t pos_ = 0;
};

double cpuOf(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuOf(u);
}
double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return cpuOf(u);
}

// CPU seconds of the local store's processes (the gateway and the OSD,
// found by name in /proc); 0 when the store runs elsewhere. On a machine of
// two shared cores the wall times of a run swing by a third from one run to
// the next; the CPU a transfer costs the client and the store together
// does not, and it is what the wall time comes to on a busy machine.
double storeCpu() {
  double total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "radosgw" && name != "ceph-osd") continue;
    const double cpu = bench::cpuSeconds(static_cast<pid_t>(std::atol(e->d_name)));
    if (cpu > 0) total += cpu;
  }
  ::closedir(d);
  return total;
}

// One transfer: its wall time and the CPU it cost the side that ran it and
// the store together; wall < 0 on failure.
struct Run {
  double wall = -1;
  double cpu = 0;    // both together
  double store = 0;  // of which the store
};

template <class F>
Run measured(bool child, F transfer) {
  const double own0 = child ? childrenCpu() : selfCpu(), store0 = storeCpu();
  auto start = Clock::now();
  bool ok = transfer();
  Run r;
  r.wall = ok ? seconds(Clock::now() - start) : -1;
  r.store = storeCpu() - store0;
  r.cpu = (child ? childrenCpu() : selfCpu()) - own0 + r.store;
  return r;
}

// Runs a shell command; false on failure.
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string curlBase(const testsupport::StoreEnv& env) {
  return "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user " + env.accessKey + ":" + env.secretKey +
         " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
}

void storeFigures() {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s: skipping the transfer figures\n", env.host.c_str());
    return;
  }
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  auto client = s3::New(env.host, &opts);
  if (!client) {
    std::printf("client: %s\n", client.error().text().c_str());
    return;
  }
  auto ctx = base::Context::Background();
  const std::string prefix = "bench-s3/" + base::uuidV4() + "/";

  // 1. Peak RSS of a 1 GiB upload from a non-seekable stream of known size.
  {
    long before = maxRssKiB();
    Generator g(1024 * MiB);
    auto start = Clock::now();
    auto info = (*client)->PutObject(ctx, env.bucket, prefix + "rss-1g", g, 1024 * MiB, {});
    double t = seconds(Clock::now() - start);
    if (!info) std::printf("1 GiB upload failed: %s\n", info.error().text().c_str());
    std::printf("1 GiB non-seekable upload (%s): %.1f s, %.0f MiB/s, peak RSS %ld KiB before, %ld KiB after\n",
                info ? info->ETag.c_str() : "-", t, 1024 / t, before, maxRssKiB());
    (void)(*client)->RemoveObject(ctx, env.bucket, prefix + "rss-1g", {});
  }

  // 2. 256 MiB through the client and through curl.
  const std::string file = "/tmp/tessary-s3-bench-256m.bin";
  {
    Generator g(256 * MiB);
    FILE* f = std::fopen(file.c_str(), "wb");
    std::string buf(MiB, '\0');
    for (int i = 0; i < 256; ++i) {
      (void)g.read(buf.data(), buf.size());
      std::fwrite(buf.data(), 1, buf.size(), f);
    }
    std::fclose(f);
  }
  const std::string url = "http://" + env.host + "/" + env.bucket + "/" + prefix;

  auto put = [&](const char* name, const std::string& key, s3::PutObjectOptions o) {
    return measured(false, [&] {
      FileReader r(file);
      auto info = (*client)->PutObject(ctx, env.bucket, key, r, 256 * MiB, o);
      if (!info) std::printf("%s failed: %s\n", name, info.error().text().c_str());
      return info.has_value();
    });
  };
  s3::PutObjectOptions single;
  single.DisableMultipart = true;
  // curl signing the payload with its digest (computed here, not timed):
  // what the store costs when it checks every byte, as it does for the
  // client's uploads, beside curl's unsigned baseline.
  const std::string digest = [&] {
    FileReader r(file);
    base::Sha256 h;
    std::string buf(MiB, '\0');
    for (;;) {
      auto n = r.read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      h.update(std::string_view(buf.data(), *n));
    }
    return base::hexEncode(h.finish());
  }();
  const std::string curlSigned = "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user " + env.accessKey + ":" +
                                 env.secretKey + " -H 'x-amz-content-sha256: " + digest + "' ";
  // curl sending the file as four 64 MiB objects at once, unsigned: what
  // four concurrent streams cost this store, beside the client's four
  // parallel parts.
  const std::string pieces = file + ".piece.";
  const bool split = shell("split -b 64M -d " + file + " " + pieces);
  std::string curlFour = "pids=; for i in 00 01 02 03; do " + curlBase(env) + "-o /dev/null -T " + pieces +
                         "$i '" + url + "curl-four-'$i & pids=\"$pids $!\"; done; for p in $pids; do wait $p || exit 1; "
                         "done";
  // The PUTs take turns, five rounds, medians: the machine is shared, and
  // one pair of runs differed by 30% from the next.
  constexpr int kRounds = 5;
  std::vector<Run> multis, singles, curls, curlsSigned, curlsFour;
  for (int round = 0; round < kRounds; ++round) {
    multis.push_back(put("client multipart PUT", prefix + "client-mp", {}));
    singles.push_back(put("client single PUT", prefix + "client-single", single));
    curls.push_back(measured(true, [&] { return shell(curlBase(env) + "-o /dev/null -T " + file + " '" + url + "curl'"); }));
    if (split) curlsFour.push_back(measured(true, [&] { return shell(curlFour); }));
    curlsSigned.push_back(
        measured(true, [&] { return shell(curlSigned + "-o /dev/null -T " + file + " '" + url + "curl-signed'"); }));
  }
  auto median = [](const std::vector<Run>& runs, double Run::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double clientMultipart = median(multis, &Run::wall), clientSingle = median(singles, &Run::wall);
  double curlPut = median(curls, &Run::wall);

  Run clientGet = measured(false, [&] {
    auto obj = (*client)->GetObject(ctx, env.bucket, prefix + "curl", {});
    std::string buf(MiB, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = (*obj)->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    if (total != 256 * MiB) std::printf("client GET read %lld bytes\n", static_cast<long long>(total));
    return total == 256 * MiB;
  });
  Run curlGet = measured(true, [&] { return shell(curlBase(env) + "-o /dev/null '" + url + "curl'"); });

  auto rate = [](double t) { return t > 0 ? 256 / t : 0.0; };
  const double curlSignedPut = median(curlsSigned, &Run::wall);
  std::printf("256 MiB PUT: client multipart (%d parallel parts, aws-chunked) %.2f s = %.0f MiB/s; "
              "client single PUT (aws-chunked) %.2f s = %.0f MiB/s; curl (unsigned payload) "
              "%.2f s = %.0f MiB/s; curl (signed with its digest, hashing not timed) %.2f s = %.0f MiB/s (medians of "
              "%d alternating rounds); ratio client multipart/curl %.2f, client single/curl %.2f; against curl signed: "
              "%.2f, %.2f\n",
              s3::kParallelPartUploads, clientMultipart, rate(clientMultipart), clientSingle, rate(clientSingle),
              curlPut, rate(curlPut), curlSignedPut, rate(curlSignedPut), kRounds, rate(clientMultipart) / rate(curlPut),
              rate(clientSingle) / rate(curlPut), rate(clientMultipart) / rate(curlSignedPut),
              rate(clientSingle) / rate(curlSignedPut));
  if (split) {
    const double four = median(curlsFour, &Run::wall);
    std::printf("256 MiB PUT as four concurrent streams: curl (four 64 MiB objects at once, unsigned) %.2f s = %.0f "
                "MiB/s, CPU %.2f s (of which the store %.2f s); ratio client multipart/curl four streams %.2f\n",
                four, rate(four), median(curlsFour, &Run::cpu), median(curlsFour, &Run::store),
                rate(clientMultipart) / rate(four));
  }
  const double cpuMultipart = median(multis, &Run::cpu), cpuSingle = median(singles, &Run::cpu),
               cpuCurl = median(curls, &Run::cpu);
  std::printf("256 MiB PUT, CPU of the sender and the store together (medians; in brackets, the store's share): client multipart "
              "%.2f s (%.2f s), client single %.2f s (%.2f s), curl %.2f s (%.2f s), curl signed %.2f s (%.2f s); CPU "
              "ratio curl/client multipart %.2f, curl/client single %.2f\n",
              cpuMultipart, median(multis, &Run::store), cpuSingle, median(singles, &Run::store), cpuCurl,
              median(curls, &Run::store), median(curlsSigned, &Run::cpu), median(curlsSigned, &Run::store),
              cpuCurl / cpuMultipart, cpuCurl / cpuSingle);
  std::printf("256 MiB GET: client %.2f s = %.0f MiB/s; curl %.2f s = %.0f MiB/s; ratio client/curl %.2f; CPU with "
              "the store: client %.2f s, curl %.2f s\n",
              clientGet.wall, rate(clientGet.wall), curlGet.wall, rate(curlGet.wall),
              rate(clientGet.wall) / rate(curlGet.wall), clientGet.cpu, curlGet.cpu);

  for (const char* k : {"client-mp", "client-single", "curl", "curl-signed"}) (void)(*client)->RemoveObject(ctx, env.bucket, prefix + k, {});
  for (const char* i : {"00", "01", "02", "03"}) {
    (void)(*client)->RemoveObject(ctx, env.bucket, prefix + "curl-four-" + i, {});
    std::remove((pieces + i).c_str());
  }
  std::remove(file.c_str());
}

// --- signing cost ---

s3::sigv4::Request typicalRequest() {
  s3::sigv4::Request req{"GET", "127.0.0.1:7480", "/tessary/models/owner/name/0123456789abcdef/config.json", "", {}};
  req.headers.set("User-Agent", "Velmo (linux; amd64) velmo-sdk/v7.0.95");
  req.headers.set("X-Amz-Content-Sha256", std::string(s3::sigv4::kEmptySHA256));
  return req;
}

const s3::sigv4::Credentials kCred{"tessary-dev-access", "tessary-dev-secret", ""};

void BM_SignV4Header(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto req = typicalRequest();
    auto s = s3::sigv4::signV4(req, kCred, "us-east-1", s3::sigv4::kEmptySHA256, now);
    benchmark::DoNotOptimize(s.signature);
  }
}
BENCHMARK(BM_SignV4Header);

void BM_PreSignV4(benchmark::State& state) {
  auto now = std::chrono::system_clock::now();
  auto req = typicalRequest();
  req.headers = {};
  for (auto _ : state) benchmark::DoNotOptimize(s3::sigv4::preSignV4(req, kCred, "us-east-1", 3600, now));
}
BENCHMARK(BM_PreSignV4);

// The extra cost of the streamed signature per 64 KiB chunk (hash + HMAC),
// against hashing the same chunk alone.
void BM_ChunkSignature64KiB(benchmark::State& state) {
  std::string chunk(64 * 1024, 'x');
  s3::sigv4::ChunkSigner signer(std::string(32, 'k'), "20240101T000000Z", "20240101/us-east-1/s3/aws4_request",
                                std::string(64, '0'));
  for (auto _ : state) benchmark::DoNotOptimize(signer.next(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_ChunkSignature64KiB);

void BM_Sha256Baseline64KiB(benchmark::State& state) {
  std::string chunk(64 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_Sha256Baseline64KiB);

}  // namespace

int main(int argc, char** argv) {
  storeFigures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
