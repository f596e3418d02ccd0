// Commits through the real server against the local store.
//  - A commit of one file into a repository of 10,000 files, beside one
//    direct PUT of an object the size of that repository's file list (what a
//    commit must write at least: the new snapshot).
//  - The completion of a multipart upload (the server reads the parts back
//    to check their sha256, then copies them into place), beside a direct GET
//    of the same bytes (the read-back alone).
//
//  - A commit of many small files sent inline (stored in parallel), beside
//    as many direct PUTs one after the other.
//
//   build-rel/bench/commit_bench [files in the repository] [multipart MiB] [inline files]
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

// A default-constructed Answer, with status 0 and an empty body, is what a failed transport call
// leaves, so the status checks in run() treat it as a failure like a refusal by the server.
struct Answer {
  int status = 0;
  std::string body;
  base::Headers headers;
  // Parsing is done with exceptions off: a body that is not JSON gives a discarded value here
  // instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class Client {
 public:
  explicit Client(std::string base) : base_(std::move(base)) {}
  void setToken(const std::string& token) { auth_ = "Bearer " + token; }

  Answer send(const std::string& method, const std::string& urlOrPath, const std::string& body = "",
              base::Headers headers = {}) {
    httpc::Request req;
    req.method = method;
    // An address starting with "http", such as an upload link handed out by the server, is used as
    // it stands; a path is appended to the server's base address.
    req.url = urlOrPath.rfind("http", 0) == 0 ? urlOrPath : base_ + urlOrPath;
    req.followRedirects = false;
    req.headers = std::move(headers);
    // The token goes to this server only, never to a presigned address.
    if (!req.headers.has("Authorization") && urlOrPath.rfind("http", 0) != 0 && !auth_.empty())
      req.headers.set("Authorization", auth_);
    // The request holds only a pointer to this reader, so the reader has to live in this scope
    // until the round trip is over.
    base::StringReader reader(body);
    // A POST or PUT carries a body even when it is empty, with a content length of 0; for other
    // methods the body argument is ignored.
    if (method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http_.roundTrip(std::move(req));
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    a.body = base::readAll((*resp)->body()).value_or("");
    return a;
  }

 private:
  std::string base_;
  // Empty until setToken is called; while it is empty, send() adds no Authorization header.
  std::string auth_;
  httpc::Transport http_{httpc::TransportOptions{}};
};

// One line of a commit body. dump() without an indent keeps the object on a single line, which the
// commit body needs because its lines are joined with "\n".
std::string lfsLine(const std::string& path, const std::string& oid, size_t size) {
  return nlohmann::json{{"key", "lfsFile"}, {"value", {{"path", path}, {"algo", "sha256"}, {"oid", oid}, {"size", size}}}}
      .dump();
}
std::string header(const std::string& summary) {
  return nlohmann::json{{"key", "header"}, {"value", {{"summary", summary}}}}.dump();
}

int run(int files, int multipartMiB, int inlineFiles) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-commit/" + base::uuidV4();
  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:1";
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  Client c((*server)->baseUrl());
  base::Headers admin;
  admin.set("x-velmo-access-key", env.accessKey);
  admin.set("x-velmo-secret-key", env.secretKey);
  c.setToken(c.send("PUT", "/admin/token", "", admin).json().value("token", ""));
  base::Headers jsonType;
  jsonType.set("Content-Type", "application/json");
  if (c.send("POST", "/api/repos/create", R"({"name":"bench","organization":"acme","type":"model"})", jsonType).status != 200) {
    std::printf("creating the repository failed\n");
    return 1;
  }

  // One content under every path: the repository's size is its file list.
  const std::string bytes = "weights";
  const std::string oid = base::sha256Hex(bytes);
  auto batch = c.send("POST", "/acme/bench.git/info/lfs/objects/batch",
                      nlohmann::json{{"operation", "upload"},
                                     {"transfers", {"basic", "multipart"}},
                                     {"objects", {{{"oid", oid}, {"size", bytes.size()}}}}}
                          .dump(),
                      jsonType);
  auto action = batch.json()["objects"][0]["actions"]["upload"];
  if (!action.is_object() || c.send("PUT", action.value("href", ""), bytes).status / 100 != 2) {
    std::printf("uploading the content failed: %d %s\n", batch.status, batch.body.c_str());
    return 1;
  }
  std::string body = header("many files");
  for (int i = 0; i < files; ++i) body += "\n" + lfsLine("dir" + std::to_string(i % 100) + "/f" + std::to_string(i), oid, bytes.size());
  auto t0 = Clock::now();
  auto big = c.send("POST", "/api/models/acme/bench/commit/main", body);
  if (big.status != 200) {
    std::printf("the commit of %d files failed: %d %s\n", files, big.status, big.body.substr(0, 300).c_str());
    return 1;
  }
  std::printf("commit of %d files at once: %.0f ms\n", files, msSince(t0));

  std::vector<double> one;
  for (int i = 0; i < 7; ++i) {
    t0 = Clock::now();
    auto r = c.send("POST", "/api/models/acme/bench/commit/main",
                    header("one more") + "\n" + lfsLine("extra/" + std::to_string(i), oid, bytes.size()));
    if (r.status != 200) {
      std::printf("a one-file commit failed: %d %s\n", r.status, r.body.c_str());
      return 1;
    }
    one.push_back(msSince(t0));
  }

  // The direct PUT of an object the size of the file list.
  auto store = bench::storeClient(env);
  if (!store) return 1;
  auto ctx = base::Context::Background();
  const size_t listBytes = static_cast<size_t>(files) * 190;
  const std::string list = base::randomBytes(listBytes);
  std::vector<double> direct;
  for (int i = 0; i < 7; ++i) {
    base::StringReader r(list);
    t0 = Clock::now();
    if (!store->PutObject(ctx, env.bucket, prefix + "/direct", r, static_cast<int64_t>(list.size()), {})) return 1;
    direct.push_back(msSince(t0));
  }
  std::printf(
      "one-file commit into %d files: %.1f ms (median of 7); one direct PUT of %zu bytes %.1f ms; ratio %.2fx\n", files,
      median(one), listBytes, median(direct), median(one) / std::max(0.001, median(direct)));

  if (inlineFiles > 0) {
    // A commit of small files sent inline, beside the same number of
    // direct PUTs one after the other (what storing them one by one costs).
    std::string many = header("small files");
    for (int i = 0; i < inlineFiles; ++i)
      many += "\n" + nlohmann::json{{"key", "file"},
                                    {"value", {{"path", "small/" + std::to_string(i) + ".json"},
                                               {"content", base::base64Encode("{\"n\": " + std::to_string(i) + "}\n")},
                                               {"encoding", "base64"}}}}
                         .dump();
    t0 = Clock::now();
    auto r = c.send("POST", "/api/models/acme/bench/commit/main", many);
    const double committed = msSince(t0);
    if (r.status != 200) {
      std::printf("the commit of %d inline files failed: %d %s\n", inlineFiles, r.status, r.body.substr(0, 300).c_str());
      return 1;
    }
    t0 = Clock::now();
    for (int i = 0; i < inlineFiles; ++i) {
      const std::string small = "{\"n\": " + std::to_string(i) + "}\n";
      base::StringReader in(small);
      if (!store->PutObject(ctx, env.bucket, prefix + "/small/" + std::to_string(i), in,
                            static_cast<int64_t>(small.size()), {}))
        return 1;
    }
    const double sequential = msSince(t0);
    std::printf(
        "commit of %d small inline files: %.0f ms; %d direct PUTs one after the other %.0f ms; ratio %.2fx (aim: at "
        "least 8x)\n",
        inlineFiles, committed, inlineFiles, sequential, sequential / std::max(0.001, committed));
  }

  if (multipartMiB > 0) {
    const std::string large = base::randomBytes(static_cast<size_t>(multipartMiB) << 20);
    const std::string largeOid = base::sha256Hex(large);
    auto b = c.send("POST", "/acme/bench.git/info/lfs/objects/batch",
                    nlohmann::json{{"operation", "upload"},
                                   {"transfers", {"basic", "multipart"}},
                                   {"objects", {{{"oid", largeOid}, {"size", large.size()}}}}}
                        .dump(),
                    jsonType);
    auto up = b.json()["objects"][0]["actions"]["upload"];
    if (!up.is_object() || !up["header"].contains("chunk_size")) {
      std::printf("no multipart upload offered: %s\n", b.body.substr(0, 300).c_str());
      return 1;
    }
    const size_t chunk = std::stoul(up["header"]["chunk_size"].get<std::string>());
    nlohmann::json parts = nlohmann::json::array();
    for (size_t off = 0, n = 1; off < large.size(); off += chunk, ++n) {
      char name[8];
      std::snprintf(name, sizeof name, "%05zu", n);
      auto put = c.send("PUT", up["header"][name].get<std::string>(), large.substr(off, chunk));
      if (put.status != 200) return 1;
      parts.push_back({{"partNumber", n}, {"etag", put.headers.get("ETag")}});
    }
    t0 = Clock::now();
    auto done = c.send("POST", up.value("href", ""), nlohmann::json{{"oid", largeOid}, {"parts", parts}}.dump(),
                       jsonType);
    const double completion = msSince(t0);
    if (done.status / 100 != 2) {
      std::printf("completion failed: %d %s\n", done.status, done.body.c_str());
      return 1;
    }
    base::StringReader r(large);
    (void)store->PutObject(ctx, env.bucket, prefix + "/large", r, static_cast<int64_t>(large.size()), {});
    t0 = Clock::now();
    auto get = store->GetObject(ctx, env.bucket, prefix + "/large", {});
    if (get) (void)base::readAll(**get);
    const double readBack = msSince(t0);
    std::printf(
        "multipart completion of %d MiB (read back, sha256 checked, copied into place): %.0f ms; a direct GET of "
        "it %.0f ms; ratio %.2fx\n",
        multipartMiB, completion, readBack, completion / std::max(0.001, readBack));
  }

  (*server)->stop();
  bench::removePrefix(*store, env, prefix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int multipartMiB = argc > 2 ? std::atoi(argv[2]) : 64;
  const int inlineFiles = argc > 3 ? std::atoi(argv[3]) : 10000;
  return run(files, multipartMiB, inlineFiles);
}
