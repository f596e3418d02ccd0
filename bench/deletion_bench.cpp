// Repository deletion over 1,000 object versions in a versioned bucket of
// its own, beside the same number of direct DELETE calls (one per version,
// issued sequentially) measured in the same run. The deletion runs with each
// way of removing: one DELETE at a time, bounded parallel DELETEs (the
// server's choice), and the store's multi-object delete split over as many
// parallel requests.
//
//   deletion_bench [versions=1000] [rounds=3] [workers=16]
// Needs the local store (scripts/store.sh start); creates a bucket of its
// own and removes it afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/parallel.h"
#include "bench_process.h"
#include "catalogue/repos.h"
#include "deletion/remover.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/scratch_bucket.h"
#include "support/store_env.h"
#include "upstream/hub.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int versions = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t workers = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 16;
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::fprintf(stderr, "store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  auto bucket = testsupport::ScratchBucket::Create(env, "tessary-bench-deletion");
  if (!bucket) {
    std::fprintf(stderr, "cannot create a versioned bucket: %s\n", bucket.error().text().c_str());
    return 1;
  }
  const std::string name = (*bucket)->name();
  const std::string prefix = "bench-del";
  auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = name;
  cfg.prefix = prefix;
  auto opened = store::openS3Bucket(cfg, transport);
  if (!opened) {
    std::fprintf(stderr, "cannot reach the store: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::shared_ptr<store::Bucket> store = *opened;
  auto marks = std::make_shared<store::DeletionMarks>();
  layout::Keys keys(prefix);
  // The deletion never asks the upstream hub.
  auto hub = std::make_shared<upstream::Hub>(transport, upstream::HubOptions{"http://127.0.0.1:9", {}});
  auto repos = std::make_shared<catalogue::Repos>(store, hub, keys);
  const base::Context ctx = base::Context::Background();

  // Two versions of versions/2 files, plus the repository's records.
  auto writeRepository = [&](const std::string& id) {
    const int files = versions / 2;
    base::parallelFor(static_cast<size_t>(files) * 2, 16, [&](size_t i) {
      const std::string key = keys.file({"models", id}, std::string(40, 'a'), "dir/f" + std::to_string(i / 2));
      (void)store->write(ctx, key, "version " + std::to_string(i % 2));
    });
    for (const auto& key : {keys.repoRecord({"models", id}), keys.resourceInfo({"models", id}, "main")})
      (void)store->write(ctx, key, "{}");
  };
  auto listVersions = [&](const std::string& relPrefix) {
    std::vector<store::Version> out;
    auto listing = store->listVersions(ctx, keys.withPrefix(relPrefix));
    for (auto o = listing->next(); o && *o; o = listing->next()) out.push_back(**o);
    return out;
  };

  struct Way {
    const char* label;
    deletion::Removal removal;
    std::vector<double> ms;
  };
  std::vector<Way> ways = {{"sequential DELETEs", deletion::Removal::kSequential, {}},
                           {"parallel DELETEs", deletion::Removal::kParallel, {}},
                           {"multi-object delete", deletion::Removal::kBatch, {}}};
  std::vector<double> direct;
  size_t directCount = 0;
  std::printf("bucket %s, %d versions per repository, %d rounds\n", name.c_str(), versions, rounds);
  for (int round = 0; round < rounds; ++round) {
    // Baseline: the same number of versions removed by direct DELETE calls.
    const std::string id = "bench/direct" + std::to_string(round);
    writeRepository(id);
    auto all = listVersions("models/" + id + "/");
    directCount = all.size();
    auto t0 = Clock::now();
    for (const auto& v : all) (void)store->removeVersion(ctx, v);
    direct.push_back(millisSince(t0));

    for (size_t w = 0; w < ways.size(); ++w) {
      Way& way = ways[w];
      const std::string repo = "bench/repo" + std::to_string(round) + "-" + std::to_string(w);
      writeRepository(repo);
      deletion::Options opts;
      opts.removal = way.removal;
      opts.workers = workers;
      deletion::Remover remover(store, repos, marks, opts);
      t0 = Clock::now();
      auto err = remover.deleteRepository({"models", repo});
      way.ms.push_back(millisSince(t0));
      if (err) {
        std::fprintf(stderr, "%s: %s\n", way.label, err.text().c_str());
        return 1;
      }
      if (!listVersions("models/" + repo + "/").empty()) {
        std::fprintf(stderr, "%s: versions left behind\n", way.label);
        return 1;
      }
    }
  }

  const double d = median(direct);
  std::printf("direct DELETE calls, sequential (%zu versions): %.1f ms (median of %d)\n", directCount, d, rounds);
  for (const auto& way : ways) {
    const double m = median(way.ms);
    std::printf("deleteRepository, %-21s %.1f ms (%.2fx the direct calls)\n",
                (std::string(way.label) + ":").c_str(), m, m / d);
  }
  if (auto err = (*bucket)->drop()) std::fprintf(stderr, "dropping %s: %s\n", name.c_str(), err.text().c_str());
  return 0;
}
