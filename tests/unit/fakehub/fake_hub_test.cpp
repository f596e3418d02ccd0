// The fake upstream hub answers in the Hub's shapes, serves stable bytes and
// injects the faults the integration tests rely on.
#include "support/fake_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"

using testsupport::FakeHub;
using testsupport::FileFaults;
using testsupport::HubCall;
using Json = nlohmann::json;

namespace {

struct Answer {
  int status = 0;
  base::Headers headers;
  std::string body;
  base::Error bodyError;  // reading the body failed
};

class FakeHubTest : public ::testing::Test {
 public:
  static httpc::TransportOptions options() {
    httpc::TransportOptions o;
    o.proxyFromEnvironment = false;
    return o;
  }

  // One exchange; the transport error when it fails outright.
  base::Result<Answer> call(const std::string& method, const std::string& url, base::Headers headers = {},
                            std::string body = "", bool follow = false) {
    httpc::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    base::StringReader reader(body);
    if (!body.empty()) {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    req.followRedirects = follow;
    auto resp = transport_.roundTrip(std::move(req));
    if (!resp) return base::Fail(resp.error());
    Answer a{(*resp)->status, (*resp)->headers, {}, {}};
    if (auto all = base::readAll((*resp)->body()))
      a.body = *all;
    else
      a.bodyError = all.error();
    return a;
  }

  Answer get(const std::string& path, base::Headers headers = {}, bool follow = false) {
    auto a = call("GET", hub_.url() + path, std::move(headers), "", follow);
    EXPECT_TRUE(a.has_value()) << path << ": " << (a ? "" : a.error().text());
    return a.value_or(Answer{});
  }

  Answer head(const std::string& path, bool follow = false) {
    auto a = call("HEAD", hub_.url() + path, {}, "", follow);
    EXPECT_TRUE(a.has_value()) << path << ": " << (a ? "" : a.error().text());
    return a.value_or(Answer{});
  }

  FakeHub hub_;
  httpc::Transport transport_{options()};
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST_F(FakeHubTest, RepositoryInfoAndItsRefusals) {
  auto& demo = hub_.addModel("acme/demo").file("config.json", "{}").alias("demo").tags({"bert"});
  hub_.addDataset("acme/data").file("train.csv", "a,b\n");
  hub_.addModel("acme/secret").setPrivate();
  hub_.addModel("acme/gated").setGated();
  hub_.addModel("acme/broken").answer(HubCall::Info, 200, "not json");

  auto info = Json::parse(get("/api/models/acme/demo").body);
  EXPECT_EQ(info["id"], "acme/demo");
  EXPECT_EQ(info["author"], "acme");
  EXPECT_EQ(info["sha"], demo.sha());
  EXPECT_EQ(info["sha"].get<std::string>().size(), 40u);
  EXPECT_EQ(info["private"], false);
  EXPECT_EQ(info["tags"], Json::array({"bert"}));
  EXPECT_EQ(info["siblings"], Json::parse(R"([{"rfilename":"config.json"}])"));
  EXPECT_EQ(Json::parse(get("/api/datasets/acme/data").body)["id"], "acme/data");

  struct Case {
    std::string path;
    int status;
    std::string bodyHas;
    std::string location;
  } cases[] = {
      {"/api/models/demo", 307, "", "/api/models/acme/demo"},
      {"/api/models/demo/revision/main?expand=sha", 307, "", "/api/models/acme/demo/revision/main?expand=sha"},
      {"/api/models/nobody/nothing", 401, "Invalid username or password.", ""},
      {"/api/models/loner", 401, "Invalid username or password.", ""},
      {"/api/datasets/acme/demo", 401, "Invalid username or password.", ""},
      {"/api/models/acme/secret", 401, "Invalid username or password.", ""},
      {"/api/models/acme/gated", 403, "restricted", ""},
      {"/api/models/acme/broken", 200, "not json", ""},
  };
  for (const auto& c : cases) {
    auto a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.path << ": " << a.body;
    EXPECT_EQ(a.headers.get("Location"), c.location) << c.path;
  }
  EXPECT_EQ(get("/api/models/acme/secret").headers.get("X-Error-Code"), "RepoNotFound");
  EXPECT_EQ(base::toLower(get("/api/models/acme/gated").body).find("invalid username"), std::string::npos);
  // The redirect leads to the answer, as the upstream client follows it.
  EXPECT_EQ(Json::parse(get("/api/models/demo", {}, true).body)["id"], "acme/demo");

  // The token of setToken reads private and gated repositories; another
  // token does not.
  hub_.setToken("up-token");
  base::Headers right, wrong;
  right.set("Authorization", "Bearer up-token");
  wrong.set("Authorization", "Bearer other");
  auto gated = get("/api/models/acme/gated", right);
  EXPECT_EQ(gated.status, 200);
  EXPECT_EQ(Json::parse(gated.body)["gated"], "manual");
  EXPECT_EQ(Json::parse(get("/api/models/acme/secret", right).body)["private"], true);
  EXPECT_EQ(get("/api/models/acme/gated", wrong).status, 403);
  EXPECT_EQ(get("/api/models/acme/secret", wrong).status, 401);
}

TEST_F(FakeHubTest, RevisionsResolveToCommits) {
  const std::string tagged(40, 'b');
  auto& repo = hub_.addModel("acme/demo").file("a.txt", "1").tag("v1", tagged).branch("refs/pr/1").commit();
  repo.branch("main");
  hub_.addModel("acme/odd").answer(HubCall::Revision, 200, R"({"sha":")" + std::string(39, 'c') + "\"}");
  const std::string main = repo.sha("main");

  struct Case {
    std::string rev;
    int status;
    std::string sha;
  } cases[] = {
      {"main", 200, main},
      {"HEAD", 200, main},
      {"v1", 200, tagged},
      {main, 200, main},
      {std::string(40, 'B'), 200, tagged},
      {"refs%2Fpr%2F1", 200, repo.sha("refs/pr/1")},
      {"refs/pr/1", 200, repo.sha("refs/pr/1")},
      {"nope", 404, ""},
      {std::string(40, 'd'), 404, ""},
  };
  EXPECT_NE(repo.sha("refs/pr/1"), main);
  for (const auto& c : cases) {
    auto a = get("/api/models/acme/demo/revision/" + c.rev);
    EXPECT_EQ(a.status, c.status) << c.rev;
    if (c.status == 200)
      EXPECT_EQ(Json::parse(a.body)["sha"], c.sha) << c.rev;
    else
      EXPECT_EQ(a.headers.get("X-Error-Code"), "RevisionNotFound") << c.rev;
  }
  EXPECT_EQ(Json::parse(get("/api/models/acme/odd/revision/main").body)["sha"], std::string(39, 'c'));
}

TEST_F(FakeHubTest, ResolveAnswersLikeTheHub) {
  const int64_t size = 3 * 1024 * 1024 + 17;
  auto& repo = hub_.addModel("acme/demo").file("config.json", "hello").lfsFile("model.bin", size, 7);
  hub_.addDataset("acme/data").lfsFile("data/train.bin", "lfs bytes");
  const std::string sha = repo.sha();
  const std::string sha256 = testsupport::generatedSha256Hex(size, 7);
  const std::string content = testsupport::generatedBytes(size, 7);

  // A regular file: answered by the hub itself.
  auto small = head("/acme/demo/resolve/main/config.json");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.headers.get("X-Repo-Commit"), sha);
  EXPECT_EQ(small.headers.get("ETag"), quoted(base::sha1Hex(std::string("blob 5\0hello", 12))));
  EXPECT_EQ(small.headers.get("Content-Length"), "5");
  auto part = get("/acme/demo/resolve/" + sha + "/config.json", [] {
    base::Headers h;
    h.set("Range", "bytes=1-3");
    return h;
  }());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ell");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 1-3/5");

  // An LFS file: 302 to the CDN with the sha256 and the size.
  auto lfs = head("/acme/demo/resolve/main/model.bin");
  EXPECT_EQ(lfs.status, 302);
  EXPECT_TRUE(base::startsWith(lfs.headers.get("Location"), hub_.cdnUrl() + "/")) << lfs.headers.get("Location");
  EXPECT_EQ(lfs.headers.get("X-Linked-Size"), std::to_string(size));
  EXPECT_EQ(lfs.headers.get("X-Linked-Etag"), quoted(sha256));
  EXPECT_EQ(lfs.headers.get("ETag"), quoted(sha256));
  EXPECT_EQ(lfs.headers.get("X-Repo-Commit"), sha);
  EXPECT_EQ(repo.sha256("model.bin"), sha256);

  auto followedHead = head("/acme/demo/resolve/main/model.bin", true);
  EXPECT_EQ(followedHead.status, 200);
  EXPECT_EQ(followedHead.headers.get("Content-Length"), std::to_string(size));
  EXPECT_EQ(followedHead.headers.get("ETag"), quoted(sha256));

  auto whole = get("/acme/demo/resolve/main/model.bin", {}, true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), content.size());
  EXPECT_TRUE(whole.body == content);
  base::Headers range;
  range.set("Range", "bytes=2000000-");
  auto tail = get("/acme/demo/resolve/main/model.bin", range, true);
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content.substr(2000000));
  EXPECT_EQ(tail.headers.get("Content-Range"),
            "bytes 2000000-" + std::to_string(size - 1) + "/" + std::to_string(size));

  // Relative redirects stay on the hub, which serves the bytes itself.
  hub_.setRedirect(FakeHub::Redirect::Relative);
  auto relative = head("/datasets/acme/data/resolve/main/data/train.bin");
  EXPECT_TRUE(base::startsWith(relative.headers.get("Location"), "/")) << relative.headers.get("Location");
  EXPECT_EQ(get("/datasets/acme/data/resolve/main/data/train.bin", {}, true).body, "lfs bytes");

  EXPECT_EQ(get("/acme/demo/resolve/main/missing.txt").headers.get("X-Error-Code"), "EntryNotFound");
  EXPECT_EQ(get("/acme/demo/resolve/nope/config.json").headers.get("X-Error-Code"), "RevisionNotFound");
  EXPECT_EQ(head("/acme/nothing/resolve/main/config.json").status, 401);

  EXPECT_EQ(hub_.count(HubCall::ResolveHead), 5);
  EXPECT_EQ(hub_.count(HubCall::ResolveGet), 6);
  EXPECT_EQ(hub_.count(HubCall::CdnHead), 1);
  EXPECT_EQ(hub_.count(HubCall::CdnGet), 3);
}

TEST(GeneratedContentTest, StableAtAnyOffset) {
  const std::string whole = testsupport::generatedBytes(100003, 42);
  EXPECT_EQ(whole, testsupport::generatedBytes(100003, 42));
  EXPECT_NE(whole, testsupport::generatedBytes(100003, 43));
  // Any range can be made on its own, and a longer file begins alike.
  for (int64_t offset : {0, 1, 7, 8, 4095, 99990}) {
    std::string piece(13, '\0');
    testsupport::fillGenerated(42, offset, piece.data(), piece.size());
    EXPECT_EQ(piece, whole.substr(static_cast<size_t>(offset), 13)) << offset;
  }
  EXPECT_EQ(testsupport::generatedBytes(200000, 42).substr(0, whole.size()), whole);
  testsupport::GeneratedReader reader(100003, 42);
  EXPECT_EQ(base::readAll(reader).value_or(""), whole);
  EXPECT_EQ(testsupport::generatedSha256Hex(100003, 42), base::sha256Hex(whole));
}

TEST_F(FakeHubTest, FileFaultsBreakOneThingEach) {
  const int64_t size = 100000;
  const std::string content = testsupport::generatedBytes(size, 3);
  const std::string sha256 = base::sha256Hex(content);
  auto& repo = hub_.addModel("acme/faults");

  struct Case {
    std::string name;
    FileFaults faults;
    std::function<void(FakeHubTest&, const std::string& path)> check;
  };
  std::vector<Case> cases = {
      {"noEtag",
       {.noEtag = true},
       [](FakeHubTest& t, const std::string& p) {
         auto hubAnswer = t.head(p);
         EXPECT_FALSE(hubAnswer.headers.has("ETag") || hubAnswer.headers.has("X-Linked-Etag"));
         EXPECT_TRUE(hubAnswer.headers.has("X-Repo-Commit"));
         EXPECT_FALSE(t.head(p, true).headers.has("ETag"));
       }},
      {"bareEtag",
       {.bareEtag = true},
       [&](FakeHubTest& t, const std::string& p) { EXPECT_EQ(t.head(p).headers.get("X-Linked-Etag"), sha256); }},
      {"noCommit",
       {.noCommit = true},
       [](FakeHubTest& t, const std::string& p) {
         auto a = t.head(p);
         EXPECT_FALSE(a.headers.has("X-Repo-Commit"));
         EXPECT_TRUE(a.headers.has("ETag"));
       }},
      {"noSize",
       {.noSize = true},
       [](FakeHubTest& t, const std::string& p) {
         EXPECT_FALSE(t.head(p).headers.has("X-Linked-Size"));
         EXPECT_FALSE(t.head(p, true).headers.has("Content-Length"));
       }},
      {"sizeText",
       {.sizeText = "12abc"},
       [](FakeHubTest& t, const std::string& p) {
         EXPECT_EQ(t.head(p).headers.get("X-Linked-Size"), "12abc");
         auto cdn = t.head(p, true);
         EXPECT_EQ(cdn.headers.get("X-Linked-Size"), "12abc");
         EXPECT_FALSE(cdn.headers.has("Content-Length"));
       }},
      {"more bytes",
       {.extraBytes = 10},
       [&](FakeHubTest& t, const std::string& p) {
         EXPECT_EQ(t.head(p).headers.get("X-Linked-Size"), std::to_string(size));
         auto a = t.get(p, {}, true);
         EXPECT_EQ(a.body.size(), static_cast<size_t>(size + 10));
         EXPECT_TRUE(a.body.substr(0, content.size()) == content);
       }},
      {"fewer bytes",
       {.extraBytes = -10},
       [&](FakeHubTest& t, const std::string& p) {
         auto a = t.get(p, {}, true);
         EXPECT_TRUE(a.bodyError.ok());
         EXPECT_TRUE(a.body == content.substr(0, content.size() - 10));
       }},
      {"cut",
       {.cutAfter = 5000},
       [](FakeHubTest& t, const std::string& p) {
         auto a = t.get(p, {}, true);
         EXPECT_TRUE(httpc::isEOFError(a.bodyError)) << base::Text(a.bodyError);
       }},
      {"corrupt",
       {.corrupt = true},
       [&](FakeHubTest& t, const std::string& p) {
         EXPECT_EQ(t.head(p).headers.get("X-Linked-Etag"), quoted(sha256));
         auto a = t.get(p, {}, true);
         EXPECT_EQ(a.body.size(), content.size());
         EXPECT_NE(base::sha256Hex(a.body), sha256);
       }},
      {"paced",
       {.bytesPerSecond = 1000000},
       [&](FakeHubTest& t, const std::string& p) {
         auto begin = std::chrono::steady_clock::now();
         EXPECT_TRUE(t.get(p, {}, true).body == content);
         EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(80));  // 100 ms nominal
       }},
      {"status 500", {.status = 500}, [](FakeHubTest& t, const std::string& p) { EXPECT_EQ(t.head(p).status, 500); }},
      {"status 404",
       {.status = 404},
       [](FakeHubTest& t, const std::string& p) { EXPECT_EQ(t.get(p).headers.get("X-Error-Code"), "EntryNotFound"); }},
      {"cdn 403",
       {.cdnStatus = 403},
       [](FakeHubTest& t, const std::string& p) {
         EXPECT_EQ(t.head(p).status, 302);
         EXPECT_EQ(t.get(p, {}, true).status, 403);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) repo.lfsFile("f" + std::to_string(i), size, 3, cases[i].faults);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].check(*this, "/acme/faults/resolve/main/f" + std::to_string(i));
  }
}

TEST_F(FakeHubTest, TreePathsInfoAndRefs) {
  auto& repo = hub_.addModel("acme/demo").file("a.txt", "a").file("dir/b.txt", "bb").lfsFile("dir/sub/c.bin", 1000, 5);
  repo.tag("v1");
  const std::string sha = repo.sha();
  auto paths = [](const std::string& body) {
    std::vector<std::string> out;
    for (const auto& item : Json::parse(body))
      out.push_back(item["type"].get<std::string>() + ":" + item["path"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(get("/api/models/acme/demo/tree/main").body), (V{"file:a.txt", "directory:dir"}));
  EXPECT_EQ(paths(get("/api/models/acme/demo/tree/main?recursive=true").body),
            (V{"file:a.txt", "directory:dir", "file:dir/b.txt", "directory:dir/sub", "file:dir/sub/c.bin"}));
  EXPECT_EQ(paths(get("/api/models/acme/demo/tree/" + sha + "/dir").body), (V{"file:dir/b.txt", "directory:dir/sub"}));
  EXPECT_EQ(paths(get("/api/models/acme/demo/tree/main/dir%2Fsub").body), (V{"file:dir/sub/c.bin"}));
  EXPECT_EQ(get("/api/models/acme/demo/tree/nope").status, 404);
  EXPECT_EQ(get("/api/models/acme/demo/tree/main/nothing").headers.get("X-Error-Code"), "EntryNotFound");

  auto lfsItem = Json::parse(get("/api/models/acme/demo/tree/main/dir/sub?expand=true").body)[0];
  EXPECT_EQ(lfsItem["size"], 1000);
  EXPECT_EQ(lfsItem["oid"], repo.oid("dir/sub/c.bin"));
  EXPECT_EQ(lfsItem["lfs"]["oid"], testsupport::generatedSha256Hex(1000, 5));
  EXPECT_EQ(lfsItem["lfs"]["size"], 1000);
  EXPECT_GT(lfsItem["lfs"]["pointerSize"].get<int>(), 100);
  EXPECT_EQ(lfsItem["lastCommit"]["id"], sha);

  // Pages follow the absolute Link until the end, and add up to the listing.
  std::string next = hub_.url() + "/api/models/acme/demo/tree/main?recursive=true&limit=2";
  V all;
  int pages = 0;
  while (!next.empty() && pages < 10) {
    auto a = call("GET", next).value_or(Answer{});
    for (auto& p : paths(a.body)) all.push_back(p);
    std::string link = a.headers.get("Link");
    next = link.empty() ? "" : link.substr(1, link.find('>') - 1);
    EXPECT_TRUE(link.empty() || base::endsWith(link, ">; rel=\"next\"")) << link;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all, paths(get("/api/models/acme/demo/tree/main?recursive=true").body));

  // paths-info: form fields repeated or comma-separated, and JSON bodies.
  base::Headers form;
  form.set("Content-Type", "application/x-www-form-urlencoded");
  auto byForm = call("POST", hub_.url() + "/api/models/acme/demo/paths-info/main", form,
                     "paths=a.txt%2Cdir&paths=missing&paths=dir%2Fsub%2Fc.bin&expand=true");
  ASSERT_TRUE(byForm.has_value());
  EXPECT_EQ(paths(byForm->body), (V{"file:a.txt", "directory:dir", "file:dir/sub/c.bin"}));
  base::Headers json;
  json.set("Content-Type", "application/json");
  auto byJson = call("POST", hub_.url() + "/api/models/acme/demo/paths-info/" + sha, json,
                     R"({"paths":["dir/b.txt"],"expand":true})");
  ASSERT_TRUE(byJson.has_value());
  auto items = Json::parse(byJson->body);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["oid"], repo.oid("dir/b.txt"));
  EXPECT_EQ(items[0]["lastCommit"]["id"], sha);
  EXPECT_EQ(call("POST", hub_.url() + "/api/models/acme/demo/paths-info/main", json, "[1]")->status, 400);

  auto refs = Json::parse(get("/api/models/acme/demo/refs").body);
  EXPECT_EQ(refs["branches"],
            Json::parse(R"([{"name":"main","ref":"refs/heads/main","targetCommit":")" + sha + "\"}]"));
  EXPECT_EQ(refs["tags"][0]["name"], "v1");
  EXPECT_EQ(refs["converts"], Json::array());
}

TEST_F(FakeHubTest, UnreachableSlowFailingAndCutModes) {
  hub_.addModel("acme/demo");
  const std::string info = hub_.url() + "/api/models/acme/demo";

  ASSERT_TRUE(hub_.setUnreachable(true));
  auto refused = call("GET", info);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(httpc::isTimeoutError(refused.error())) << refused.error().text();
  ASSERT_TRUE(hub_.setUnreachable(false));
  EXPECT_EQ(call("GET", info).value_or(Answer{}).status, 200);  // same port again

  hub_.setFailAll(503);
  EXPECT_EQ(call("GET", info).value_or(Answer{}).status, 503);
  hub_.setFailAll(0);

  hub_.setCutBodiesAfter(10);
  auto cut = call("GET", info);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(httpc::isEOFError(cut->bodyError)) << base::Text(cut->bodyError);
  hub_.setCutBodiesAfter(-1);

  hub_.setDelay(std::chrono::milliseconds(3000));
  httpc::TransportOptions impatient = options();
  impatient.overallTimeout = std::chrono::milliseconds(200);
  httpc::Transport t(impatient);
  httpc::Request req;
  req.url = info;
  auto slow = t.roundTrip(std::move(req));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(httpc::isTimeoutError(slow.error())) << slow.error().text();
}

TEST_F(FakeHubTest, RecordsEveryRequest) {
  hub_.addModel("acme/demo").lfsFile("m.bin", "abc");
  base::Headers auth;
  auth.set("Authorization", "Bearer secret");
  get("/api/models/acme/demo/tree/main?recursive=true&expand=false", auth);
  get("/acme/demo/resolve/main/m.bin", {}, true);
  (void)call("POST", hub_.url() + "/api/models/acme/demo/paths-info/main", {}, "paths=m.bin");

  auto records = hub_.requests();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, HubCall::Tree);
  EXPECT_EQ(records[0].path, "/api/models/acme/demo/tree/main");
  EXPECT_EQ(records[0].query, "recursive=true&expand=false");
  EXPECT_EQ(records[0].headers.get("Authorization"), "Bearer secret");
  EXPECT_FALSE(records[1].headers.has("Authorization"));
  EXPECT_EQ(records[2].server, "cdn");
  EXPECT_EQ(records[2].kind, HubCall::CdnGet);
  EXPECT_EQ(records[3].body, "paths=m.bin");
  EXPECT_EQ(hub_.count(HubCall::PathsInfo), 1);

  hub_.reset();
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(hub_.count(HubCall::Tree), 0);
}

}  // namespace
