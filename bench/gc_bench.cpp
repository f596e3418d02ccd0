// A collection over many repositories in the local store: each repository
// has a chain of ten commits (today's layout: a commit record and a file
// list each) and `objects` contents, its branch at the fifth commit, so
// that half of its commits and contents are garbage. Measures a dry run
// and the run that removes, and the peak memory of each (VmHWM, reset
// before each run).
//
//   gc_bench [repos=100] [objects=1000]
// Needs the local store (scripts/store.sh start); writes below a prefix of
// its own in the store's bucket and removes it afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/parallel.h"
#include "bench_store.h"
#include "collection/collector.h"
#include "commits/model.h"
#include "store/conditional.h"
#include "store/s3_bucket.h"
#include "support/store_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const int repos = argc > 1 ? std::atoi(argv[1]) : 100;
  const int objects = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::fprintf(stderr, "store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-gc-" + base::uuidV4().substr(0, 8);
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = env.bucket;
  cfg.prefix = prefix;
  httpc::TransportOptions topts;
  topts.maxConns = 64;
  auto opened = store::openS3Bucket(cfg, std::make_shared<httpc::Transport>(topts));
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
    return 1;
  }
  const layout::Keys keys(prefix);
  auto mech = store::probeWriteMechanism(*opened, keys.writeProbe(base::uuidV4()));
  if (!mech) {
    std::fprintf(stderr, "store: %s\n", mech.error().text().c_str());
    return 1;
  }
  auto bucket = store::withWriteMechanism(*opened, *mech);
  const auto& ctx = base::Context::SharedBackground();

  // The repositories, written straight into the store.
  const auto t0 = Clock::now();
  std::vector<std::pair<std::string, std::string>> writes;  // key, bytes
  for (int r = 0; r < repos; ++r) {
    const layout::RepoRef repo{"models", "bench/r" + std::to_string(r)};
    writes.emplace_back(keys.repoRecord(repo), "{}");
    std::string parent;
    for (int c = 0; c < 10; ++c) {
      commits::Commit commit;
      commit.id = base::sha256Hex(repo.ID + "/" + std::to_string(c)).substr(0, 40);
      if (!parent.empty()) commit.parents.push_back(parent);
      commit.title = "c";
      commit.date = std::chrono::system_clock::now();
      commits::Manifest files;
      for (int i = c * objects / 10; i < (c + 1) * objects / 10; ++i) {
        const std::string bytes = repo.ID + " content " + std::to_string(i);
        commits::Entry e;
        e.path = "f" + std::to_string(i);
        e.sha256 = base::sha256Hex(bytes);
        e.size = static_cast<int64_t>(bytes.size());
        e.commit = commit.id;
        files.push_back(e);
        writes.emplace_back(keys.content(repo, e.sha256), bytes);
      }
      std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
      commit.fileCount = files.size();
      writes.emplace_back(keys.commitFiles(repo, commit.id), commits::encodeManifest(files));
      writes.emplace_back(keys.commit(repo, commit.id), commits::encodeCommit(commit));
      if (c == 4) writes.emplace_back(keys.branchHead(repo, "main"), commit.id);
      parent = commit.id;
    }
  }
  auto err = base::firstFailure(writes.size(), 48, [&](size_t i) -> base::Error {
    auto w = bucket->write(ctx, writes[i].first, writes[i].second);
    return w ? base::Error() : w.error();
  });
  if (err) {
    std::fprintf(stderr, "setup: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("setup: %d repositories, %zu objects in %.1f s\n", repos, writes.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::this_thread::sleep_for(std::chrono::seconds(2));

  collection::Options opts;
  opts.grace = std::chrono::seconds(1);
  collection::Collector collector(collection::Deps{bucket, keys, nullptr, nullptr, nullptr}, opts);
  for (bool dry : {true, false}) {
    resetPeak();
    const long before = peakKiB();
    const auto t = Clock::now();
    auto sum = collector.run(ctx, dry);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (!sum) {
      std::fprintf(stderr, "collection: %s\n", sum.error().text().c_str());
      return 1;
    }
    std::printf("%s: %.1f s, %lld found, %lld kept, %lld removed, peak RSS %ld MiB (%ld MiB before)\n",
                dry ? "dry run" : "run", s, static_cast<long long>(sum->found.objects),
                static_cast<long long>(sum->kept.objects), static_cast<long long>(sum->removed.objects),
                peakKiB() / 1024, before / 1024);
  }
  if (auto client = bench::storeClient(env)) bench::removePrefix(*client, env, prefix);
  return 0;
}
