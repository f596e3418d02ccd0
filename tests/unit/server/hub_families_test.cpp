// The Hub handler families behind the real route table, in this process
// over the in-memory bucket (support/app/hub_app.h): what a refused write
// leaves in the bucket (nothing, not even an attempt), what a read route
// answers when any one of its store calls fails (the store's failure, never
// a missing repository or a shorter answer), and that a commit lands whole
// or not at all whichever of its store calls fails or loses its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "support/app/hub_app.h"

namespace {

using testsupport::Answer;
using testsupport::HubApp;
using testsupport::MemoryBucket;

// Every object of the bucket with its bytes.
std::map<std::string, std::string> contentsOf(const MemoryBucket& bucket) {
  std::map<std::string, std::string> out;
  for (const auto& k : bucket.keys()) out[k] = bucket.bytes(k);
  return out;
}

// The calls that change the bucket.
size_t writeCalls(const MemoryBucket& bucket) {
  size_t n = 0;
  for (const char* op : {"write", "put", "copy", "remove", "removeVersion", "startMultipart", "completeMultipart",
                         "abortMultipart"})
    n += bucket.calls(op);
  return n;
}

std::string line(const std::string& key, nlohmann::json value) {
  return nlohmann::json{{"key", key}, {"value", std::move(value)}}.dump();
}

class HubFamiliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public and a private repository of acme, each with a branch and a
    // tag besides main.
    for (const char* id : {"acme/demo", "acme/secret"}) {
      auto created = hub.createRepo(id, std::string(id) == "acme/secret");
      ASSERT_EQ(created.status, 200) << id << ": " << created.body;
      auto c = hub.commitFiles(id, {{"README.md", "# demo\n"}, {"a/b.txt", "bytes of b"}, {"config.json", "{}"}});
      ASSERT_EQ(c.status, 200) << id << ": " << c.body;
      auto branch = hub.call("POST", "/api/models/" + std::string(id) + "/branch/dev", "{}");
      ASSERT_EQ(branch.status, 201) << id << ": " << branch.body;
      auto tag = hub.call("POST", "/api/models/" + std::string(id) + "/tag/main", R"({"tag":"v1"})");
      ASSERT_EQ(tag.status, 200) << id << ": " << tag.body;
    }
  }

  HubApp hub;
};

// A write request of the routes that change a repository, for {repo}.
struct WriteRoute {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
};

std::vector<WriteRoute> writeRoutes(const std::string& repo) {
  const std::string owner = repo.substr(0, repo.find('/'));
  const std::string name = repo.substr(repo.find('/') + 1);
  const std::string api = "/api/models/" + repo;
  const std::string commit =
      line("header", {{"summary", "s"}}) + "\n" +
      line("file", {{"path", "new.txt"}, {"content", base::base64Encode("new")}, {"encoding", "base64"}});
  const std::string oid = base::sha256Hex("lfs bytes");
  return {
      // (A commit with create_pr and an LFS batch without a ref are offered
      // by any reader, as on the Hub: they open a pull request.)
      {"commit", "POST", api + "/commit/main", commit},
      {"preupload", "POST", api + "/preupload/main", R"({"files":[{"path":"w.bin","size":9,"sample":""}]})"},
      {"LFS batch upload to a branch", "POST", "/" + repo + ".git/info/lfs/objects/batch",
       nlohmann::json{{"operation", "upload"},
                      {"ref", {{"name", "refs/heads/main"}}},
                      {"objects", {{{"oid", oid}, {"size", 9}}}}}
           .dump()},
      {"Xet write token", "GET", api + "/xet-write-token/main", ""},
      {"branch creation", "POST", api + "/branch/next", "{}"},
      {"branch deletion", "DELETE", api + "/branch/dev", ""},
      {"tag creation", "POST", api + "/tag/main", R"({"tag":"v2"})"},
      {"tag deletion", "DELETE", api + "/tag/v1", ""},
      {"settings", "PUT", api + "/settings", R"({"private":false})"},
      {"super-squash", "POST", api + "/super-squash/main", R"({"message":"squashed"})"},
      {"LFS file deletion", "POST", api + "/lfs-files/batch", nlohmann::json{{"deletions", {{"sha", {oid}}}}}.dump()},
      {"LFS file duplication into it", "POST", api + "/lfs-files/duplicate",
       nlohmann::json{{"target", {{"type", "model"}, {"name", repo}}}, {"files", {{{"sha256", oid}}}}}.dump()},
      {"move", "POST", "/api/repos/move",
       nlohmann::json{{"fromRepo", repo}, {"toRepo", owner + "/moved"}, {"type", "model"}}.dump()},
      {"deletion by body", "DELETE", "/api/repos/delete",
       nlohmann::json{{"name", name}, {"organization", owner}, {"type", "model"}}.dump()},
      {"deletion by path", "DELETE", api, ""},
  };
}

// Every write route refuses a caller without the right: without a token
// 401, a read token or a write token of another owner 403; a caller who may
// not read the repository gets exactly the answer of a repository that does
// not exist. Nothing of the bucket changes and no write is even tried: the
// decision comes before the first write.
TEST_F(HubFamiliesTest, RefusedWritesTryNoWriteAndChangeNothing) {
  // onPublic, onPrivate: the status on acme/demo and acme/secret; 0 for
  // the missing repository's answer.
  struct Caller {
    const char* name;
    web::Principal who;
    int onPublic;
    int onPrivate;
  } callers[] = {
      {"no token", HubApp::anonymous(), 401, 0},
      {"a read token of the owner", HubApp::reader("acme"), 403, 403},
      {"a read token of every owner", HubApp::reader(), 403, 403},
      {"a write token of another owner", HubApp::writer("other"), 403, 0},
  };
  base::Headers json;
  json.set("Content-Type", "application/json");
  // What each request answers for a repository that does not exist, the
  // id named as the hidden one.
  auto missing = [&](const WriteRoute& route, const web::Principal& who) {
    const auto& missingRoutes = writeRoutes("acme/nothing");
    for (const auto& m : missingRoutes)
      if (std::string(m.name) == route.name) {
        auto a = hub.call(m.method, m.target, m.body, who, json);
        for (size_t at; (at = a.body.find("acme/nothing")) != std::string::npos;)
          a.body.replace(at, 12, "acme/secret");
        return a;
      }
    return Answer{};
  };
  for (const char* repo : {"acme/demo", "acme/secret"}) {
    const bool isPrivate = std::string(repo) == "acme/secret";
    for (const auto& route : writeRoutes(repo)) {
      for (const auto& caller : callers) {
        const std::string what = std::string(route.name) + " of " + repo + " by " + caller.name;
        const int expected = isPrivate ? caller.onPrivate : caller.onPublic;
        const Answer hidden = expected == 0 ? missing(route, caller.who) : Answer{};
        const auto before = contentsOf(hub.bucket());
        const size_t writesBefore = writeCalls(hub.bucket());
        auto a = hub.call(route.method, route.target, route.body, caller.who, json);
        if (expected != 0) {
          EXPECT_EQ(a.status, expected) << what << ": " << a.body;
          EXPECT_FALSE(a.json().value("error", "").empty()) << what << ": " << a.body;
        } else {
          EXPECT_GE(a.status, 400) << what << ": " << a.body;
          EXPECT_EQ(a.status, hidden.status) << what << ": " << a.body;
          EXPECT_EQ(a.body, hidden.body) << what;
        }
        EXPECT_EQ(writeCalls(hub.bucket()), writesBefore) << what;
        EXPECT_EQ(contentsOf(hub.bucket()), before) << what;
      }
    }
  }
}

// The same routes with the right to write but an id or a revision that
// must never reach a key: ids with "..", "." or empty segments, or more
// than owner/name, and revisions git would not take. Each is refused (400,
// the missing repository's 404, or the router's redirect to the cleaned
// path) before anything is written.
TEST_F(HubFamiliesTest, IdsAndRevisionsThatAreNoKeyAreRefusedBeforeAnyWrite) {
  const std::string commit = line("header", {{"summary", "s"}}) + "\n" +
                             line("file", {{"path", "x.txt"}, {"content", "eA=="}, {"encoding", "base64"}});
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/api/models/acme/../demo/commit/main", commit},
      {"POST", "/api/models/acme/%2E%2E/commit/main", commit},
      {"POST", "/api/models/acme%2F..%2Fdemo/commit/main", commit},
      {"POST", "/api/models/acme%2Fdemo%2Fx/commit/main", commit},
      {"POST", "/api/models/acme/demo/commit/..%2Fmain", commit},
      {"POST", "/api/models/acme/demo/commit/main..dev", commit},
      {"POST", "/api/models/acme/demo/commit/main%00", commit},
      {"POST", "/api/models/acme/demo/branch/a..b", "{}"},
      {"POST", "/api/models/acme/demo/branch/a%2F%2Fb", "{}"},
      {"POST", "/api/models/acme/demo/branch/.hidden", "{}"},
      {"POST", "/api/models/acme/demo/branch/x.lock", "{}"},
      {"POST", "/api/models/acme/demo/tag/main", R"({"tag":"v..2"})"},
      {"POST", "/api/models/acme/demo/tag/main", R"({"tag":"refs/heads/main"})"},
      {"POST", "/api/repos/move", R"({"fromRepo":"acme/demo","toRepo":"acme/../x","type":"model"})"},
      {"POST", "/api/repos/move", R"({"fromRepo":"acme/demo","toRepo":"acme/x/y","type":"model"})"},
      {"POST", "/api/repos/create", R"({"name":"..","organization":"acme","type":"model"})"},
      {"POST", "/api/repos/create", R"({"name":"x","organization":"acme/..","type":"model"})"},
      {"POST", "/api/repos/create", R"({"name":"a\u0001b","organization":"acme","type":"model"})"},
  };
  const auto before = contentsOf(hub.bucket());
  const size_t writesBefore = writeCalls(hub.bucket());
  for (const auto& c : cases) {
    base::Headers h;
    h.set("Content-Type", "application/json");
    auto a = hub.call(c.method, c.target, c.body, HubApp::writer(), h);
    EXPECT_TRUE(a.status == 301 || a.status == 400 || a.status == 404) << c.method << " " << c.target << " " << c.body << ": "
                                                    << a.status << " " << a.body;
  }
  EXPECT_EQ(writeCalls(hub.bucket()), writesBefore);
  EXPECT_EQ(contentsOf(hub.bucket()), before);
}

// A read request of the routes that read a custom repository.
struct ReadRoute {
  const char* method;
  std::string target;
  std::string body;
  // The answer carries something made at the time (a token, a link's
  // expiry): only its status is compared.
  bool timely = false;
};

// Each store call a read route makes fails in turn, on a server whose
// caches are cold (a second app on the bucket): the answer is the store's
// failure (503), or, where the call was one the route can do without, the
// same answer as with a healthy store. Never a missing repository, file or
// revision, a refusal, or a shorter list.
TEST_F(HubFamiliesTest, EachFailingStoreCallIsTheStoresFailureNeverAnotherAnswer) {
  const ReadRoute routes[] = {
      {"GET", "/api/models/acme/demo", ""},
      {"GET", "/api/models/acme/demo/revision/dev", ""},
      {"GET", "/api/models/acme/demo/tree/main?recursive=true", ""},
      {"GET", "/api/models/acme/demo/tree/v1/a", ""},
      {"POST", "/api/models/acme/demo/paths-info/main", R"({"paths":["a/b.txt","config.json"]})"},
      {"GET", "/api/models/acme/demo/refs", ""},
      {"GET", "/api/models/acme/demo/commits/main", ""},
      {"GET", "/acme/demo/resolve/main/a/b.txt", "", true},
      {"HEAD", "/acme/demo/resolve/dev/config.json", "", true},
      {"GET", "/acme/demo/raw/main/README.md", ""},
      {"GET", "/api/models/acme/demo/discussions", ""},
      {"GET", "/api/models/acme/demo/xet-read-token/main", "", true},
      {"GET", "/api/models/acme/secret", ""},
      {"GET", "/acme/secret/resolve/main/config.json", "", true},
  };
  const web::Principal who = HubApp::reader("acme");
  for (const auto& route : routes) {
    const std::string what = std::string(route.method) + " " + route.target;
    HubApp::Options cold;
    cold.bucket = hub.sharedBucket();
    std::atomic<int> calls{0};
    hub.bucket().setFaults([&](std::string_view, const std::string&) {
      ++calls;
      return base::Error();
    });
    Answer healthy;
    {
      HubApp app(cold);
      healthy = app.call(route.method, route.target, route.body, who);
    }
    ASSERT_LT(healthy.status, 400) << what << ": " << healthy.body;
    const int n = calls.load();
    ASSERT_GT(n, 0) << what;
    for (int failing = 1; failing <= n; ++failing) {
      std::atomic<int> seen{0};
      std::string failed;
      hub.bucket().setFaults([&](std::string_view op, const std::string& key) {
        if (++seen != failing) return base::Error();
        failed = std::string(op) + " " + key;
        return base::Errorf("the store is down", base::Code::kUnavailable);
      });
      HubApp app(cold);
      auto a = app.call(route.method, route.target, route.body, who);
      if (a.status == 503) continue;
      EXPECT_EQ(a.status, healthy.status) << what << " with call " << failing << " (" << failed << ") failing: "
                                          << a.body;
      if (!route.timely && a.status == healthy.status) {
        EXPECT_EQ(a.body, healthy.body) << what << " with call " << failing << " (" << failed << ") failing";
      }
    }
    hub.bucket().setFaults(nullptr);
  }
}

// The files of acme/demo at main as a server with cold caches reads them
// (a healthy store): path to bytes, or the failure's status.
std::map<std::string, std::string> filesAtMain(const std::shared_ptr<MemoryBucket>& bucket) {
  HubApp::Options cold;
  cold.bucket = bucket;
  HubApp app(cold);
  std::map<std::string, std::string> out;
  auto tree = app.call("GET", "/api/models/acme/demo/tree/main?recursive=true", "", HubApp::reader());
  if (tree.status != 200) return {{"<tree>", std::to_string(tree.status) + " " + tree.body}};
  for (const auto& item : tree.json()) {
    const std::string path = item.value("path", "");
    // The creation's own file, which the commit leaves alone.
    if (item.value("type", "") != "file" || path == ".gitattributes") continue;
    auto raw = app.call("GET", "/acme/demo/raw/main/" + path, "", HubApp::reader());
    out[path] = raw.status == 200 ? raw.body : "<" + std::to_string(raw.status) + ">";
  }
  return out;
}

// A commit that changes a file, adds one and deletes one, while one of its
// store calls fails in turn, or (the second round) one of its writes lands
// but its answer is lost on the way back: the commit lands whole or not at
// all, a 200 says it landed, and every other answer is the store's 503.
TEST(HubFamiliesCommit, ACommitLandsWholeOrNotAtAllWhicheverStoreCallFails) {
  const std::map<std::string, std::string> before = {
      {"README.md", "# demo\n"}, {"a/b.txt", "bytes of b"}, {"config.json", "{}"}};
  const std::map<std::string, std::string> after = {
      {"README.md", "# demo\n"}, {"a/b.txt", "new bytes of b"}, {"c.txt", "added"}};
  const std::string body =
      line("header", {{"summary", "change"}}) + "\n" +
      line("file", {{"path", "a/b.txt"}, {"content", base::base64Encode("new bytes of b")}, {"encoding", "base64"}}) +
      "\n" + line("file", {{"path", "c.txt"}, {"content", base::base64Encode("added")}, {"encoding", "base64"}}) +
      "\n" + line("deletedFile", {{"path", "config.json"}});
  // A bucket holding acme/demo with the files before.
  auto prepared = [&] {
    HubApp app;
    EXPECT_EQ(app.createRepo("acme/demo").status, 200);
    EXPECT_EQ(app.commitFiles("acme/demo", {before.begin(), before.end()}).status, 200);
    return app.sharedBucket();
  };
  // The calls of the commit on a healthy store (and its writes).
  int calls = 0, writes = 0;
  {
    auto bucket = prepared();
    bucket->setFaults([&](std::string_view op, const std::string&) {
      ++calls;
      if (op == "write" || op == "put") ++writes;
      return base::Error();
    });
    HubApp::Options cold;
    cold.bucket = bucket;
    HubApp app(cold);
    auto a = app.call("POST", "/api/models/acme/demo/commit/main", body);
    ASSERT_EQ(a.status, 200) << a.body;
    bucket->setFaults(nullptr);
    ASSERT_EQ(filesAtMain(bucket), after);
  }
  ASSERT_GT(writes, 0);
  // Statuses by round: some failures must reach the answer.
  std::map<int, int> answered[2];
  for (const bool lost : {false, true}) {
    for (int failing = 1; failing <= (lost ? writes : calls); ++failing) {
      const std::string what = std::string(lost ? "the answer of write " : "call ") + std::to_string(failing);
      auto bucket = prepared();
      std::atomic<int> seen{0};
      auto hook = [&](std::string_view, const std::string&) {
        if (++seen != failing) return base::Error();
        return base::Errorf("the store is down", base::Code::kUnavailable);
      };
      if (lost) bucket->setLostAnswers(hook);
      else bucket->setFaults(hook);
      HubApp::Options cold;
      cold.bucket = bucket;
      HubApp app(cold);
      auto a = app.call("POST", "/api/models/acme/demo/commit/main", body);
      bucket->setFaults(nullptr);
      bucket->setLostAnswers(nullptr);
      const auto files = filesAtMain(bucket);
      EXPECT_TRUE(a.status == 200 || a.status == 503) << what << ": " << a.status << " " << a.body;
      ++answered[lost][a.status];
      if (a.status == 200) {
        EXPECT_EQ(files, after) << what;
      } else {
        EXPECT_TRUE(files == before || files == after) << what << ": " << ::testing::PrintToString(files);
      }
    }
  }
  EXPECT_GT(answered[0][503], 0) << ::testing::PrintToString(answered[0]);
}

}  // namespace
