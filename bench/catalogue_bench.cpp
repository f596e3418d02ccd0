// The catalogue listings:
//
// - the stored descriptions behind /api/models (listEntries) over `records`
//   records in the real store, beside its floor measured in the same run:
//   one recursive listing pass of the same prefix plus the same record
//   reads issued in parallel (16 at a time) by the benchmark itself;
// - GET /api/models?limit=100 (and with search, author, sort and the next
//   page) through the real server binary over 10 and over `repos` custom
//   repositories written as the server writes them (records and listing
//   index), with the shards kept for the cache period (1 s) and read on
//   every request (TESSARY_CACHE_TTL=1ms); aim: the large catalogue within
//   3x of the small one. Beside it, once, the list from every record as it
//   was made before the index.
//
//   catalogue_bench [records=1000] [rounds=5] [repos=10000]
// Needs the local store (scripts/store.sh start) and the server binary;
// writes below prefixes of its own and removes them afterwards.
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
#include "catalogue/records.h"
#include "catalogue/repo_index.h"
#include "catalogue/resource_infos.h"
#include "httpc/client.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/server_process.h"
#include "support/store_env.h"

#include <nlohmann/json.hpp>

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::shared_ptr<store::Bucket> openBucket(const testsupport::StoreEnv& env, const std::string& prefix,
                                          std::shared_ptr<httpc::Transport> transport) {
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = env.bucket;
  cfg.prefix = prefix;
  auto opened = store::openS3Bucket(cfg, transport);
  if (!opened) {
    std::fprintf(stderr, "cannot reach the store: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  return *opened;
}

void removeAll(store::Bucket& bucket, const std::string& prefix) {
  const base::Context ctx = base::Context::Background();
  std::vector<std::string> keys;
  auto listing = bucket.list(ctx, {prefix + "/", true, {}});
  for (auto o = listing->next(); o && *o; o = listing->next()) keys.push_back((*o)->key);
  base::parallelFor(keys.size(), 16, [&](size_t i) { (void)bucket.remove(ctx, keys[i]); });
}

// One GET; its status, body and Link target.
struct Got {
  int status = 0;
  std::string body;
  std::string next;
};
Got get(httpc::Transport& http, const std::string& url, const std::string& token) {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + token);
  auto resp = http.roundTrip(std::move(req));
  if (!resp) return {};
  Got g{(*resp)->status, base::readAll((*resp)->body()).value_or(""), ""};
  const std::string link = (*resp)->headers.get("Link");
  if (link.size() > 2 && link.front() == '<') g.next = link.substr(1, link.find('>') - 1);
  return g;
}

// The lists through the server over `repos` repositories: each query's
// median in ms, by query, with the shards cached (ttl "1s") or not ("1ms").
struct ServerRun {
  std::vector<double> ms;  // by query
  double fromRecords = 0;  // the list from every record, in process
};

const char* const kQueries[] = {
    "/api/models?limit=100",
    "/api/models?limit=100&search=zzz",
    "/api/models?limit=100&author=owner3",
    "/api/models?limit=100&sort=lastModified&direction=-1",
    "(next page of the first)",
};

ServerRun measureServer(const testsupport::StoreEnv& env, int repos, int rounds, const std::string& ttl,
                        std::shared_ptr<httpc::Transport> transport, const std::string& prefix, bool write) {
  auto bucket = openBucket(env, prefix, transport);
  layout::Keys keys(prefix);
  ServerRun run;
  if (write) {
    std::printf("writing %d repository records (and their index) below %s ...\n", repos, prefix.c_str());
    catalogue::RepoIndexOptions indexOptions;
    indexOptions.rebuildInBackground = false;
    auto index = std::make_shared<catalogue::RepoIndex>(bucket, keys, indexOptions);
    catalogue::RepoRecords records(bucket, keys, index);
    const auto t0 = Clock::now();
    base::parallelFor(static_cast<size_t>(repos), 16, [&](size_t i) {
      catalogue::RepoRecord r;
      r.type = "models";
      r.id = "owner" + std::to_string(i % 50) + "/repo" + std::to_string(i);
      r.isPrivate = i % 10 == 0;
      r.createdAt = base::TimePoint(std::chrono::system_clock::now());
      r.sha = std::string(40, 'a');
      r.lastModified = r.createdAt + std::chrono::seconds(i);
      r.tags = {"a", "b"};
      if (auto err = records.create(r)) std::fprintf(stderr, "create %s: %s\n", r.id.c_str(), err.text().c_str());
    });
    std::printf("  %.1f s for %d creations (record and index), 16 at a time\n", millisSince(t0) / 1000, repos);
    // A fresh bucket's first listing marks the index complete (it holds
    // every record already): done here, as a server would.
    if (auto first = index->records("models"); !first || static_cast<int>((*first)->size()) != repos)
      std::fprintf(stderr, "index: %s\n", first ? "wrong count" : first.error().text().c_str());
    // Before the index: the list from every record.
    catalogue::RepoRecords plain(bucket, keys);
    catalogue::ResourceInfos infos(bucket, keys);
    const auto t1 = Clock::now();
    auto all = catalogue::listRepositories(plain, infos, "models");
    run.fromRecords = millisSince(t1);
    if (!all || static_cast<int>(all->size()) != repos)
      std::fprintf(stderr, "list from the records: %s\n", all ? "wrong count" : all.error().text().c_str());
  }

  testsupport::ProcessOptions o;
  o.port = testsupport::freePort();
  o.env = testsupport::storeVariables(env);
  o.env["VELMO_PREFIX"] = prefix;
  o.env["VELMO_USE_SSL"] = "off";
  o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";
  o.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(o.port);
  o.env["TESSARY_CACHE_TTL"] = ttl;
  auto server = testsupport::ServerProcess::Start(o);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text().c_str());
    std::exit(1);
  }
  httpc::Transport http{httpc::TransportOptions{}};
  httpc::Request req;
  req.method = "PUT";
  req.url = (*server)->baseUrl() + "/admin/token";
  req.headers.set("x-velmo-access-key", env.accessKey);
  req.headers.set("x-velmo-secret-key", env.secretKey);
  base::StringReader empty("");
  req.body = &empty;
  auto resp = http.roundTrip(std::move(req));
  const std::string token =
      resp ? nlohmann::json::parse(base::readAll((*resp)->body()).value_or("{}"), nullptr, false).value("token", "") : "";
  const std::string base = (*server)->baseUrl();
  // The first listing (one of an earlier version's bucket would start the
  // rebuild here).
  auto first = get(http, base + kQueries[0], token);
  if (first.status != 200) {
    std::fprintf(stderr, "GET /api/models: %d %s\n%s\n", first.status, first.body.c_str(), (*server)->output().c_str());
    std::exit(1);
  }
  for (const char* q : kQueries) {
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
      const std::string url = q[0] == '(' ? first.next : base + q;
      if (url.empty()) break;
      const auto t0 = Clock::now();
      auto g = get(http, url, token);
      ms.push_back(millisSince(t0));
      if (g.status != 200) {
        std::fprintf(stderr, "GET %s: %d %s\n", url.c_str(), g.status, g.body.c_str());
        std::exit(1);
      }
    }
    run.ms.push_back(median(ms));
  }
  return run;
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

  // ---- GET /api/models?limit=100 over 10 and over `repos` repositories ----------
  const int repos = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int listRounds = std::max(rounds, 20);
  const std::string small = "bench-cat/" + base::uuidV4(), large = "bench-cat/" + base::uuidV4();
  std::printf("\n");
  for (const char* ttl : {"1s", "1ms"}) {
    const bool first = std::string(ttl) == "1s";
    ServerRun a = measureServer(env, 10, listRounds, ttl, transport, small, first);
    ServerRun b = measureServer(env, repos, listRounds, ttl, transport, large, first);
    if (first)
      std::printf("list from every record (before the index): %.1f ms over 10, %.1f ms over %d repositories\n",
                  a.fromRecords, b.fromRecords, repos);
    std::printf("TESSARY_CACHE_TTL=%s (%s):\n", ttl, first ? "shards kept for the period" : "shards read every request");
    for (size_t q = 0; q < a.ms.size() && q < b.ms.size(); ++q) {
      if (a.ms[q] <= 0) {  // one page only over 10 repositories
        std::printf("  %-55s %d: %6.2f ms\n", kQueries[q], repos, b.ms[q]);
        continue;
      }
      std::printf("  %-55s 10: %6.2f ms  %d: %6.2f ms  ratio: %.2fx (aim: within 3x)\n", kQueries[q], a.ms[q], repos,
                  b.ms[q], b.ms[q] / a.ms[q]);
    }
  }
  removeAll(*openBucket(env, small, transport), small);
  removeAll(*openBucket(env, large, transport), large);
  return 0;
}
