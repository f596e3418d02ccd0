// Memory of the big listings: the server's peak RSS while `clients`
// anonymous clients each read the whole recursive tree (following every
// Link) and then the `blobs=true` description of a custom repository of
// `files` files, in the commit layout (one file list object per commit),
// each kind on a fresh server process. The clients share one repository,
// or with `repos` > 1 ask for `repos` different ones (client i for
// repository i % repos). Beside it, the idle RSS of the same process and
// the size of the stored file list.
//
//   listing_bench [files=100000] [clients=16] [rounds=1] [repos=1]
// Needs the local store (scripts/store.sh start) and a release build
// (TESSARY_BINARY picks another server binary, to compare two builds);
// writes below a prefix of its own and removes it afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "bench_process.h"
#include "commits/model.h"
#include "httpc/client.h"
#include "layout/keys.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using bench::statusKiB;
using Clock = std::chrono::steady_clock;

struct Bench {
  testsupport::StoreEnv env = testsupport::storeEnv();
  std::string prefix = "bench-listing/" + base::uuidV4();
  std::shared_ptr<s3::Client> store;
  base::Context ctx = base::Context::Background();

  bool put(const std::string& key, const std::string& body) {
    base::StringReader r(body);
    return static_cast<bool>(store->PutObject(ctx, env.bucket, key, r, static_cast<int64_t>(body.size()), {}));
  }

  std::unique_ptr<testsupport::ServerProcess> startServer() {
    testsupport::ProcessOptions o;
    if (const char* bin = std::getenv("TESSARY_BINARY"); bin && *bin) o.binary = bin;
    o.port = testsupport::freePort();
    o.env = testsupport::storeVariables(env);
    o.env["VELMO_PREFIX"] = prefix;
    o.env["VELMO_USE_SSL"] = "off";
    o.env["TESSARY_ANONYMOUS_READ"] = "public";
    o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";  // custom repositories only
    o.env["TESSARY_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(o.port);
    auto p = testsupport::ServerProcess::Start(o);
    if (!p) {
      std::fprintf(stderr, "server: %s\n", p.error().text().c_str());
      std::exit(1);
    }
    return std::move(*p);
  }

  void cleanUp() {
    std::vector<std::string> keys;
    auto lister = store->ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
    while (auto o = lister->next())
      if (!o->Err) keys.push_back(o->Key);
    base::parallelFor(keys.size(), 16, [&](size_t i) { (void)store->RemoveObject(ctx, env.bucket, keys[i], {}); });
  }
};

// Reads a listing from `url` on, following Link rel="next"; the items'
// bytes and pages read, or bytes -1 on failure.
struct Read {
  long long bytes = 0;
  int pages = 0;
};

Read readAll(httpc::Transport& http, const std::string& base, std::string url) {
  Read out;
  while (!url.empty()) {
    httpc::Request req;
    req.method = "GET";
    req.url = url;
    auto resp = http.roundTrip(std::move(req));
    if (!resp || (*resp)->status != 200) return {-1, out.pages};
    auto body = base::readAll((*resp)->body());
    if (!body) return {-1, out.pages};
    out.bytes += static_cast<long long>(body->size());
    ++out.pages;
    url.clear();
    const std::string link = (*resp)->headers.get("Link");
    if (base::startsWith(link, "<" + base)) url = link.substr(1, link.find('>') - 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const int repos = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  Bench b;
  if (!testsupport::storeReachable(b.env)) {
    std::fprintf(stderr, "store not running at %s (scripts/store.sh start)\n", b.env.host.c_str());
    return 1;
  }
  s3::Options opts;
  opts.accessKey = b.env.accessKey;
  opts.secretKey = b.env.secretKey;
  auto client = s3::New(b.env.host, &opts);
  if (!client) {
    std::fprintf(stderr, "store client: %s\n", client.error().text().c_str());
    return 1;
  }
  b.store = *client;

  // ---- one custom repository with `files` files, as a commit writes it ----
  const layout::Keys keys(b.prefix);
  auto repoID = [](int i) { return i == 0 ? std::string("team/big") : "team/big" + std::to_string(i); };
  commits::Commit c;
  c.id = base::sha1Hex(b.prefix);
  c.title = "many files";
  c.date = std::chrono::system_clock::now();
  c.fileCount = static_cast<size_t>(files);
  commits::Manifest manifest;
  manifest.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    commits::Entry e;
    e.path = "data/shard" + std::to_string(i / 1000) + "/part-" + std::to_string(i) + ".parquet";
    e.sha256 = base::sha256Hex(e.path);
    e.size = 1000 + i;
    e.commit = c.id;
    manifest.push_back(std::move(e));
  }
  std::sort(manifest.begin(), manifest.end(),
            [](const commits::Entry& x, const commits::Entry& y) { return x.path < y.path; });
  const std::string list = commits::encodeManifest(manifest);
  manifest = {};
  std::printf("writing %d repositories of %d files (file list %.1f MiB) below %s ...\n", repos, files,
              static_cast<double>(list.size()) / (1 << 20), b.prefix.c_str());
  std::atomic<bool> written{true};
  base::parallelFor(static_cast<size_t>(repos), 8, [&](size_t i) {
    const layout::RepoRef repo{"models", repoID(static_cast<int>(i))};
    if (!b.put(keys.repoRecord(repo), R"({"id":")" + repo.ID + R"(","private":false})") ||
        !b.put(keys.commitFiles(repo, c.id), list) || !b.put(keys.commit(repo, c.id), commits::encodeCommit(c)) ||
        !b.put(keys.branchHead(repo, "main"), c.id))
      written = false;
  });
  if (!written) {
    std::fprintf(stderr, "cannot write the repositories\n");
    b.cleanUp();
    return 1;
  }

  // `path` with "{id}" for the repository's id.
  auto measure = [&](const char* what, const std::string& path) {
    auto s = b.startServer();
    const std::string base = s->baseUrl();
    const long idle = statusKiB(s->pid(), "VmRSS");
    Read first;
    double seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Read> reads(static_cast<size_t>(clients));
      std::vector<std::thread> threads;
      const auto t0 = Clock::now();
      for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
          httpc::Transport http{httpc::TransportOptions{}};
          std::string target = path;
          target.replace(target.find("{id}"), 4, repoID(i % repos));
          reads[static_cast<size_t>(i)] = readAll(http, base, base + target);
        });
      for (auto& t : threads) t.join();
      seconds += bench::seconds(Clock::now() - t0);
      for (const auto& r : reads)
        if (r.bytes < 0) {
          std::fprintf(stderr, "%s failed\n%s\n", what, s->output().c_str());
          b.cleanUp();
          std::exit(1);
        }
      first = reads[0];
    }
    const long peak = statusKiB(s->pid(), "VmHWM");
    std::printf("%s, %d clients at once on %d repositories: %.2f s per round (%d rounds), %lld bytes in %d pages "
                "each; server peak RSS %.1f MiB (idle %.1f MiB)\n",
                what, clients, repos, seconds / rounds, rounds, first.bytes, first.pages,
                static_cast<double>(peak) / 1024, static_cast<double>(idle) / 1024);
  };
  measure("recursive tree", "/api/models/{id}/tree/main?recursive=true");
  measure("recursive tree, expanded", "/api/models/{id}/tree/main?recursive=true&expand=true");
  measure("description with blobs", "/api/models/{id}?blobs=true");

  b.cleanUp();
  return 0;
}
