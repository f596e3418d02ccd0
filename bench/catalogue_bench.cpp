// The catalogue listing behind /api/models: ListResources over 1,000 records
// in the real store, beside its floor measured in the same run: one
// recursive listing pass of the same prefix plus the same record reads
// issued in parallel (16 at a time) by the benchmark itself.
//
//   catalogue_bench [records=1000] [rounds=5]
// Needs the local store (scripts/store.sh start); writes below a prefix of
// its own and removes it afterwards.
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
#include "catalogue/resource_infos.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/store_env.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::fprintf(stderr, "store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-cat/" + base::uuidV4();
  auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = env.bucket;
  cfg.prefix = prefix;
  auto opened = store::openS3Bucket(cfg, transport);
  if (!opened) {
    std::fprintf(stderr, "cannot reach the store: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::shared_ptr<store::Bucket> bucket = *opened;
  layout::Keys keys(prefix);
  catalogue::ResourceInfos infos(bucket, keys);
  const base::Context ctx = base::Context::Background();

  // 1,000 repositories of 50 owners, one "main" record each.
  std::vector<std::string> recordKeys;
  for (int i = 0; i < records; ++i) {
    const std::string id = "owner" + std::to_string(i % 50) + "/repo" + std::to_string(i);
    recordKeys.push_back(keys.resourceInfo({"models", id}, "main"));
  }
  std::sort(recordKeys.begin(), recordKeys.end());
  std::printf("writing %d records below %s ...\n", records, prefix.c_str());
  base::parallelFor(recordKeys.size(), 16, [&](size_t i) {
    const std::string body = R"({"id":"x","private":false,"tags":["a","b"],"sha":")" + std::string(40, 'a') +
                             R"(","revision":"main"})";
    (void)bucket->write(ctx, recordKeys[i], body);
  });

  std::vector<double> listed, floor;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto got = infos.listEntries("models");
    listed.push_back(millisSince(t0));
    if (!got || static_cast<int>(got->size()) != records) {
      std::fprintf(stderr, "listEntries: %s\n", got ? "wrong count" : got.error().text().c_str());
      return 1;
    }

    t0 = Clock::now();
    std::vector<std::string> keysSeen;
    auto listing = bucket->list(ctx, {keys.resourceTypePrefix("models"), true, {}});
    for (auto o = listing->next(); o && *o; o = listing->next()) keysSeen.push_back((*o)->key);
    base::parallelFor(keysSeen.size(), 16, [&](size_t i) { (void)bucket->read(ctx, keysSeen[i], 1 << 20); });
    floor.push_back(millisSince(t0));
  }

  const double l = median(listed), f = median(floor);
  std::printf("listing of the records over %d records: %.1f ms (median of %d)\n", records, l, rounds);
  std::printf("floor (one listing pass + %d parallel reads): %.1f ms\n", records, f);
  std::printf("ratio: %.2fx (aim: within 2x)\n", l / f);

  base::parallelFor(recordKeys.size(), 16, [&](size_t i) { (void)bucket->remove(ctx, recordKeys[i]); });
  return 0;
}
