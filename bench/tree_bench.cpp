// Commits and trees of large repositories in the git layout, through the
// real server against the local store:
//  - a one-file commit into a repository of 100 files and into one of
//    `files` files (each directory a tree: the commit rewrites its path only);
//  - the recursive tree of the large one read by its Link pages of 1,000,
//    beside 100 reads of its first page (what a page costs on its own);
//  - a commit of 10,000 small files sent inline;
//  - a fresh server's peak and final RSS after listing the whole large tree
//    and resolving files in it.
//
//   build-rel/bench/tree_bench [files=100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "bench_process.h"
#include "bench_store.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Answer {
  // Stays 0 when no response arrived at all, so the status checks below treat a failed connection
  // like an error answer.
  int status = 0;
  std::string body;
  base::Headers headers;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value instead of
  // throwing here.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends one request at a time and hands back the whole answer. Once setToken has run, requests
// given as a path carry the bearer token, unless the caller set its own Authorization header.
class Client {
 public:
  explicit Client(std::string base) : base_(std::move(base)) {}
  void setToken(const std::string& token) { auth_ = "Bearer " + token; }

  Answer send(const std::string& method, const std::string& urlOrPath, const std::string& body = "",
              base::Headers headers = {}) {
    httpc::Request req;
    req.method = method;
    // Anything starting with "http" is taken as a complete address, such as an upload href from
    // the LFS batch answer. Everything else must be a path beginning with "/", since it is
    // appended to the base as it is.
    req.url = urlOrPath.rfind("http", 0) == 0 ? urlOrPath : base_ + urlOrPath;
    // A redirect comes back as the answer itself, so resolving a file measures this server and
    // does not download the content behind it.
    req.followRedirects = false;
    req.headers = std::move(headers);
    // The token goes to this server only, never to a presigned address.
    if (!req.headers.has("Authorization") && urlOrPath.rfind("http", 0) != 0 && !auth_.empty())
      req.headers.set("Authorization", auth_);
    // The request keeps only a pointer to this reader, so it is declared at function scope to
    // outlive the round trip.
    base::StringReader reader(body);
    // An empty body still goes out with a length of 0 for these two methods, as in the PUT of the
    // admin token.
    if (method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http_.roundTrip(std::move(req));
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    // Reading the body to its end puts the transfer inside the callers' timings. If the read
    // fails, the status is kept and the body is empty.
    a.body = base::readAll((*resp)->body()).value_or("");
    return a;
  }

 private:
  std::string base_;
  std::string auth_;
  httpc::Transport http_{httpc::TransportOptions{}};
};

// Builds one line of a commit body. dump() without an indent puts no line break in its output, so
// callers can join such lines with "\n".
std::string lfsLine(const std::string& path, const std::string& oid, size_t size) {
  return nlohmann::json{{"key", "lfsFile"}, {"value", {{"path", path}, {"algo", "sha256"}, {"oid", oid}, {"size", size}}}}
      .dump();
}
std::string header(const std::string& summary) {
  return nlohmann::json{{"key", "header"}, {"value", {{"summary", summary}}}}.dump();
}


// Starts a server whose data lives under the given prefix. Two servers started one after the other
// with the same prefix see the same repositories, which the memory measurement in run() relies on.
// A failed start ends the program.
std::unique_ptr<testsupport::ServerProcess> start(const testsupport::StoreEnv& env, const std::string& prefix) {
  testsupport::ProcessOptions po;
  // An empty TESSARY_BINARY counts as unset, and the default binary stays.
  if (const char* bin = std::getenv("TESSARY_BINARY"); bin && *bin) po.binary = bin;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:1";
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    std::exit(1);
  }
  return std::move(*server);
}

// Drives one server as its administrator. The constructor fetches the token first, because the
// other methods send it with their paths.
struct Hub {
  Client c;
  base::Headers jsonType;
  explicit Hub(const testsupport::ServerProcess& s, const testsupport::StoreEnv& env) : c(s.baseUrl()) {
    base::Headers admin;
    admin.set("x-velmo-access-key", env.accessKey);
    admin.set("x-velmo-secret-key", env.secretKey);
    auto made = c.send("PUT", "/admin/token", "", admin);
    // When the PUT does not succeed, the token is read with a GET instead.
    if (made.status / 100 != 2) made = c.send("GET", "/admin/token", "", admin);
    c.setToken(made.json().value("token", ""));
    jsonType.set("Content-Type", "application/json");
  }
  void create(const std::string& name) {
    if (c.send("POST", "/api/repos/create",
               nlohmann::json{{"name", name}, {"organization", "acme"}, {"type", "model"}}.dump(), jsonType)
            .status != 200) {
      std::printf("creating %s failed\n", name.c_str());
      std::exit(1);
    }
  }
  // Stores `bytes` as LFS content of the repository; its sha256.
  std::string upload(const std::string& name, const std::string& bytes) {
    // LFS names content by its digest, so the same bytes give the same oid in both repositories.
    const std::string oid = base::sha256Hex(bytes);
    auto batch = c.send("POST", "/acme/" + name + ".git/info/lfs/objects/batch",
                        nlohmann::json{{"operation", "upload"},
                                       {"transfers", {"basic"}},
                                       {"objects", {{{"oid", oid}, {"size", bytes.size()}}}}}
                            .dump(),
                        jsonType);
    // The batch answer may leave out the upload action when the content is already stored. The
    // lookup then yields null, and the PUT is skipped.
    auto action = batch.json()["objects"][0]["actions"]["upload"];
    if (action.is_object() && c.send("PUT", action.value("href", ""), bytes).status / 100 != 2) {
      std::printf("uploading failed: %d %s\n", batch.status, batch.body.c_str());
      std::exit(1);
    }
    return oid;
  }
  // Returns the milliseconds from joining the body to having read the full answer. Building
  // `lines` is the caller's work and is not counted. The header line must come first.
  double commit(const std::string& name, const std::string& lines) {
    const auto t0 = Clock::now();
    auto r = c.send("POST", "/api/models/acme/" + name + "/commit/main", header("bench") + "\n" + lines);
    if (r.status != 200) {
      std::printf("a commit to %s failed: %d %s\n", name.c_str(), r.status, r.body.substr(0, 300).c_str());
      std::exit(1);
    }
    return msSince(t0);
  }
  // Reads a listing following its Link pages; the pages read.
  int readPages(std::string url, double* firstMs = nullptr) {
    int pages = 0;
    while (!url.empty()) {
      const auto t0 = Clock::now();
      auto r = c.send("GET", url);
      if (pages == 0 && firstMs) *firstMs = msSince(t0);
      if (r.status != 200) {
        std::printf("listing failed: %d %s\n", r.status, r.body.substr(0, 200).c_str());
        std::exit(1);
      }
      ++pages;
      // Cleared before the Link header is examined, so a page without a next link ends the loop.
      url.clear();
      const std::string link = r.headers.get("Link");
      if (const auto open = link.find('<'); open != std::string::npos && link.find("rel=\"next\"") != std::string::npos)
        url = link.substr(open + 1, link.find('>') - open - 1);
      // The token goes with paths only: the next page's path on this server.
      if (const auto scheme = url.find("://"); scheme != std::string::npos) url = url.substr(url.find('/', scheme + 3));
    }
    return pages;
  }
};

// Puts 1,000 files in each directory: 999 gives d0/f999.bin and 12345 gives d12/f12345.bin. The
// 100 files of the small repository therefore all share d0.
std::string path(int i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin"; }

int run(int files) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  // A new prefix per run keeps runs apart and lets the cleanup at the end delete just this run's
  // objects.
  const std::string prefix = "bench-tree/" + base::uuidV4();
  auto store = bench::storeClient(env);
  if (!store) return 1;
  {
    auto server = start(env, prefix);
    Hub hub(*server, env);
    hub.create("small");
    hub.create("big");
    // "weights" is 7 bytes long, which is the size passed to every lfsLine call below; change them
    // together.
    const std::string small = hub.upload("small", "weights"), big = hub.upload("big", "weights");
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += (i ? "\n" : "") + lfsLine(path(i), small, 7);
    hub.commit("small", lines);
    auto t0 = Clock::now();
    constexpr int kPerCommit = 25000;
    // The last commit takes what is left: 30,000 files become commits of 25,000 and 5,000.
    for (int from = 0; from < files; from += kPerCommit) {
      lines.clear();
      for (int i = from; i < std::min(files, from + kPerCommit); ++i) lines += (i > from ? "\n" : "") + lfsLine(path(i), big, 7);
      hub.commit("big", lines);
    }
    std::printf("filling a repository of %d files in commits of %d: %.1f s\n", files, kPerCommit,
                msSince(t0) / 1000);

    std::vector<double> intoSmall, intoBig;
    // Small and big take turns, so a slow spell of the machine touches both medians.
    for (int i = 0; i < 7; ++i) {
      intoSmall.push_back(hub.commit("small", lfsLine("more/" + std::to_string(i), small, 7)));
      // The step of 7919 spreads the commits over directories: with 100,000 files, i = 1 lands in
      // d7 and i = 2 in d15. The ".new" suffix makes each one an added file, not a replaced one.
      intoBig.push_back(hub.commit("big", lfsLine(path(i * 7919 % files) + ".new", big, 7)));
    }
    std::printf("one-file commit: %.1f ms into 100 files, %.1f ms into %d files (medians of 7); ratio %.2fx\n",
                median(intoSmall), median(intoBig), files, median(intoBig) / std::max(0.001, median(intoSmall)));

    const std::string tree = "/api/models/acme/big/tree/main?recursive=true";
    std::vector<double> firsts;
    for (int i = 0; i < 5; ++i) {
      auto t1 = Clock::now();
      // send() does not follow Link, so this reads the first page alone.
      if (hub.c.send("GET", tree).status != 200) return 1;
      firsts.push_back(msSince(t1));
    }
    t0 = Clock::now();
    const int pages = hub.readPages(tree);
    const double whole = msSince(t0);
    // A last figure near 1 means later pages cost about what the first does. For example, 100
    // pages in 2,000 ms at 10 ms for one page gives 2.00.
    std::printf("recursive tree of %d files by pages of 1,000: %d pages in %.0f ms; one page %.1f ms (median of 5); "
                "all pages / (pages x one page) %.2f\n",
                files, pages, whole, median(firsts), whole / std::max(0.001, pages * median(firsts)));

    hub.create("inline");
    lines.clear();
    for (int i = 0; i < 10000; ++i)
      lines += (i ? "\n" : "") + nlohmann::json{{"key", "file"},
                                                 {"value", {{"path", "small/" + std::to_string(i) + ".txt"},
                                                            {"content", base::base64Encode("file " + std::to_string(i))},
                                                            {"encoding", "base64"}}}}
                                     .dump();
    std::printf("commit of 10,000 small files sent inline: %.0f ms\n", hub.commit("inline", lines));
    // This server stops before the next one starts, so the memory figures below carry nothing over
    // from filling the repositories.
    server->stop();
  }
  {
    // A fresh server: what listing and resolving in the large repository
    // cost it in memory.
    auto server = start(env, prefix);
    Hub hub(*server, env);
    // Taken after the Hub has fetched its token, so the idle figure already includes that request.
    const long idle = bench::statusKiB(server->pid(), "VmRSS");
    hub.readPages("/api/models/acme/big/tree/main?recursive=true");
    hub.readPages("/api/models/acme/big/tree/main?recursive=true&expand=true");
    // The remainder keeps every index below `files`, so each path is one that was committed. With
    // 100,000 files, i = 1 asks for f4729 in d4. Answers are ignored because only the server's
    // memory is being measured.
    for (int i = 0; i < 200; ++i) (void)hub.c.send("GET", "/acme/big/resolve/main/" + path(i * 104729 % files));
    (void)hub.c.send("GET", "/api/models/acme/big");
    // VmHWM is the kernel's record of the highest resident size since the process started, so it
    // catches peaks between readings.
    std::printf("server RSS after listing and resolving in %d files: peak %.1f MiB, now %.1f MiB (idle %.1f MiB)\n",
                files, bench::statusKiB(server->pid(), "VmHWM") / 1024.0,
                bench::statusKiB(server->pid(), "VmRSS") / 1024.0, idle / 1024.0);
    server->stop();
  }
  bench::removePrefix(*store, env, prefix);
  return 0;
}

}  // namespace

// The count is raised to at least 1,000, and text that is not a number also ends up there, so the
// remainders by `files` never divide by zero.
int main(int argc, char** argv) { return run(argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000); }
