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
#include "catalogue/resource_infos.h"
#include "object/object.h"
#include "service/velmo.h"
#include "support/store_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  service::VelmoConfig cfg{env.host, env.host, env.accessKey, env.secretKey, env.bucket, prefix, false};
  auto velmo = service::NewVelmoService(cfg, transport);
  auto object = velmo ? object::NewObjectService(*velmo, transport) : base::Fail(velmo.error());
  if (!object) {
    std::fprintf(stderr, "cannot reach the store: %s\n", object.error().text().c_str());
    return 1;
  }
  layout::Keys keys(prefix);
  catalogue::ResourceInfos infos(*velmo, *object, keys);
  const base::Context ctx = base::Context::Background();

  // 1,000 repositories of 50 owners, one "main" record each.
  std::vector<std::string> recordKeys;
  for (int i = 0; i < records; ++i) {
    const std::string id = "owner" + std::to_string(i % 50) + "/repo" + std::to_string(i);
    recordKeys.push_back(keys.ResourceMetadataKey("models", id, "main"));
  }
  std::sort(recordKeys.begin(), recordKeys.end());
  std::printf("writing %d records below %s ...\n", records, prefix.c_str());
  base::parallelFor(recordKeys.size(), 16, [&](size_t i) {
    const std::string body = R"({"id":"x","private":false,"tags":["a","b"],"sha":")" + std::string(40, 'a') +
                             R"(","revision":"main"})";
    base::StringReader r(body);
    (void)(*object)->UploadFileContentToVelmo(recordKeys[i], r, static_cast<int64_t>(body.size()), {});
  });

  std::vector<double> listed, floor;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto got = infos.ListResources("models");
    listed.push_back(millisSince(t0));
    if (!got || static_cast<int>(got->size()) != records) {
      std::fprintf(stderr, "ListResources: %s\n", got ? "wrong count" : got.error().text().c_str());
      return 1;
    }

    t0 = Clock::now();
    std::vector<std::string> keysSeen;
    auto lister = (*velmo)->ClientListObjects(ctx, env.bucket, {keys.resourceTypePrefix("models"), true, false, {}});
    while (auto o = lister->next())
      if (!o->Err) keysSeen.push_back(o->Key);
    base::parallelFor(keysSeen.size(), 16, [&](size_t i) {
      auto obj = (*object)->GetFileFromVelmo(keysSeen[i]);
      if (obj) (void)base::readAll(**obj);
    });
    floor.push_back(millisSince(t0));
  }

  const double l = median(listed), f = median(floor);
  std::printf("ListResources over %d records: %.1f ms (median of %d)\n", records, l, rounds);
  std::printf("floor (one listing pass + %d parallel reads): %.1f ms\n", records, f);
  std::printf("ratio: %.2fx (aim: within 2x)\n", l / f);

  base::parallelFor(recordKeys.size(), 16, [&](size_t i) { (void)(*object)->DeleteFileFromVelmo(recordKeys[i]); });
  return 0;
}
