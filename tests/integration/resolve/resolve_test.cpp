// The download route against the real server, the real store and the fake
// upstream hub: stored files by presigned store URL, mirrored files upstream
// first and from the store once copied, the Hub error codes, bad input, and
// serving while the upstream hub is unreachable.
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "integration/hub_fixture.h"
#include "reply/reply.h"

namespace {

using hubtest::Answer;
using testsupport::FileFaults;
using testsupport::HubCall;

constexpr int64_t kMiB = 1 << 20;

class ResolveTest : public hubtest::HubServerTest {
 protected:
  // A custom repository: its record and the upload record of "main".
  void makeCustomRepo(const std::string& id, const std::string& commit) {
    putObject("metadata/repo/" + id + ".json", R"({"id":")" + id + R"(","private":false})");
    putObject("metadata/upload/models/" + id + "/main.json",
              R"({"commitID":")" + commit + R"(","files":[],"id":")" + id + R"("})");
  }

  std::string storeURL() const { return "http://" + env_.host + "/"; }

  // Waits for the copy of a file and returns its object info.
  std::optional<s3::ObjectInfo> copied(const std::string& key) {
    if (!eventually([&] { return exists(key); }, std::chrono::seconds(60))) return std::nullopt;
    return statObject(key);
  }

  std::string storedSha256(const std::string& key) {
    auto bytes = getObject(key);
    return bytes ? base::sha256Hex(*bytes) : "";
  }
};

TEST_F(ResolveTest, StoredFileRedirectsToAPresignedStoreURL) {
  const std::string commit = base::sha1Hex("custom commit");
  makeCustomRepo("acme/custom", commit);
  const std::string bytes = testsupport::generatedBytes(300000, 3);
  putObject("models/acme/custom/main/dir/w.bin", bytes);
  // A copy of a mirrored file stored under a revision upstream does not
  // know: the commit comes from the object's metadata.
  auto& mirrored = hub().addModel("acme/mirror");
  putObject("models/acme/mirror/v1/a.txt", "hello", {{"commit", mirrored.sha()}});
  startServer();
  auto st = statObject("models/acme/custom/main/dir/w.bin");
  ASSERT_TRUE(st);

  std::string location;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer a = call(method, "/acme/custom/resolve/main/dir/w.bin");
    EXPECT_EQ(a.status, std::string(method) == "GET" ? 302 : 200);
    EXPECT_EQ(a.header("X-Repo-Commit"), commit);
    // A file of an earlier version without a known sha256: the store's
    // ETag, quoted like every ETag.
    EXPECT_EQ(a.header("X-Linked-Etag"), "\"" + st->ETag + "\"");
    EXPECT_EQ(a.header("X-Linked-Size"), "300000");
    EXPECT_FALSE(a.headers.has("ETag"));
    EXPECT_TRUE(a.body.empty());
    location = a.header("Location");
    EXPECT_TRUE(base::startsWith(location, storeURL())) << location;
  }

  // The presigned URL works with plain HTTP, Range included.
  Answer whole = fetch(location);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes);
  base::Headers range;
  range.set("Range", "bytes=1000-1999");
  Answer part = fetch(location, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/300000");
  EXPECT_TRUE(part.body == bytes.substr(1000, 1000));

  Answer fromMetadata = call("GET", "/acme/mirror/resolve/v1/a.txt");
  EXPECT_EQ(fromMetadata.status, 302);
  EXPECT_EQ(fromMetadata.header("X-Repo-Commit"), mirrored.sha());
  EXPECT_EQ(fetch(fromMetadata.header("Location")).body, "hello");

  // With a public host the URL names it; path and signed query stay.
  startServer({{"VELMO_HOST_PUBLIC", "store.example:9000"}});
  std::string pub = call("GET", "/acme/custom/resolve/main/dir/w.bin").header("Location");
  EXPECT_TRUE(base::startsWith(pub, "http://store.example:9000/" + env_.bucket + "/" + key("models/acme/custom/")))
      << pub;
  EXPECT_NE(pub.find("X-Amz-Signature="), std::string::npos);
}

TEST_F(ResolveTest, MirroredFileGoesUpstreamFirstAndToTheStoreOnceCopied) {
  auto& repo = hub().addModel("acme/demo").lfsFile("weights/model.bin", 20 * kMiB, 7).file("config.json", R"({"a":1})");
  hub().addDataset("acme/data").file("train.csv", "a,b\n1,2\n");
  startServer();
  const std::string sha = repo.sha();
  const std::string sha256 = "\"" + repo.sha256("weights/model.bin") + "\"";

  Answer first = call("GET", "/acme/demo/resolve/main/weights/model.bin");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("X-Repo-Commit"), sha);
  EXPECT_EQ(first.header("X-Linked-Etag"), sha256);
  EXPECT_EQ(first.header("ETag"), sha256);
  EXPECT_EQ(first.header("X-Linked-Size"), std::to_string(20 * kMiB));
  // Upstream by the commit the branch resolved to: what the client gets is
  // what the copy stores under that commit.
  EXPECT_EQ(first.header("Location"), hub().url() + "/acme/demo/resolve/" + sha + "/weights/model.bin");

  const std::string key = "models/acme/demo/" + sha + "/weights/model.bin";
  auto st = copied(key);
  ASSERT_TRUE(st) << server().output();
  EXPECT_EQ(st->Size, 20 * kMiB);
  EXPECT_EQ(st->UserMetadata["Commit"], sha);
  EXPECT_EQ(st->UserMetadata["Hf-Etag"], sha256);
  EXPECT_EQ(storedSha256(key), testsupport::generatedSha256Hex(20 * kMiB, 7));
  EXPECT_TRUE(exists("metadata/models/acme/demo/" + sha + ".json")) << "the revision's record";
  EXPECT_EQ(getObject("metadata/models/acme/demo/.mirror-heads/main"), sha) << "the branch's remembered head";

  // Later requests, by branch or by commit, go to the store.
  for (const std::string& rev : {std::string("main"), sha}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(rev + " " + method);
      Answer a = call(method, "/acme/demo/resolve/" + rev + "/weights/model.bin");
      EXPECT_EQ(a.status, std::string(method) == "GET" ? 302 : 200);
      EXPECT_TRUE(base::startsWith(a.header("Location"), storeURL())) << a.header("Location");
      EXPECT_EQ(a.header("X-Repo-Commit"), sha);
      // The upstream's ETag (the sha256), which the clients name cache
      // blobs by; never the store's MD5.
      EXPECT_EQ(a.header("X-Linked-Etag"), sha256);
      EXPECT_EQ(a.header("X-Linked-Size"), std::to_string(20 * kMiB));
    }
  }
  EXPECT_EQ(hub().count(HubCall::CdnGet), 1) << "one upstream download";

  // A regular file asked for with HEAD, and a dataset's file.
  Answer config = call("HEAD", "/acme/demo/resolve/main/config.json");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("ETag"), "\"" + repo.oid("config.json") + "\"");
  EXPECT_EQ(config.header("X-Linked-Size"), "7");
  auto cst = copied("models/acme/demo/" + sha + "/config.json");
  ASSERT_TRUE(cst);
  EXPECT_EQ(getObject("models/acme/demo/" + sha + "/config.json"), R"({"a":1})");

  const std::string dataSha = hub().repo("datasets", "acme/data")->sha();
  Answer data = call("GET", "/datasets/acme/data/resolve/main/train.csv");
  EXPECT_EQ(data.status, 302);
  EXPECT_EQ(data.header("Location"), hub().url() + "/datasets/acme/data/resolve/" + dataSha + "/train.csv");
  ASSERT_TRUE(copied("datasets/acme/data/" + dataSha + "/train.csv"));
}

TEST_F(ResolveTest, UpstreamHeaderVariants) {
  struct Case {
    const char* path;
    FileFaults faults;
    const char* size;  // X-Linked-Size answered
    enum { Sha256, Commit, Time } etag;
  } cases[] = {
      {"no-size.bin", {.noSize = true}, "", Case::Sha256},
      {"text-size.bin", {.sizeText = "12abc"}, "12abc", Case::Sha256},
      {"no-etag.bin", {.noEtag = true}, "65536", Case::Commit},
      {"no-commit.bin", {.noCommit = true}, "65536", Case::Sha256},
      // The commit the branch resolved to stands in for both.
      {"bare.bin", {.noEtag = true, .noCommit = true}, "65536", Case::Commit},
  };
  auto& repo = hub().addModel("acme/vary");
  for (const auto& c : cases) repo.lfsFile(c.path, 65536, 2, c.faults);
  startServer();
  const std::string sha = repo.sha();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const long long before = std::time(nullptr);
    Answer a = call("GET", "/acme/vary/resolve/main/" + path);
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), hub().url() + "/acme/vary/resolve/" + sha + "/" + path);
    EXPECT_EQ(a.header("X-Linked-Size"), c.size);
    // The commit the branch resolved to, also when the file's answer
    // does not name it.
    EXPECT_EQ(a.header("X-Repo-Commit"), sha);
    std::string etag = a.header("ETag");
    switch (c.etag) {
      case Case::Sha256:
        EXPECT_EQ(etag, "\"" + repo.sha256(path) + "\"");
        EXPECT_EQ(a.header("X-Linked-Etag"), etag);
        break;
      case Case::Commit:
        EXPECT_EQ(etag, "\"" + sha + "\"");
        EXPECT_EQ(a.header("X-Linked-Etag"), "");
        break;
      case Case::Time: {
        ASSERT_GE(etag.size(), 3u);
        long long t = std::stoll(etag.substr(1, etag.size() - 2));
        EXPECT_GE(t, before);
        EXPECT_LE(t, std::time(nullptr));
        EXPECT_EQ(a.header("X-Linked-Etag"), "");
        break;
      }
    }
    auto st = copied("models/acme/vary/" + sha + "/" + path);
    ASSERT_TRUE(st) << server().output();
    EXPECT_EQ(st->Size, 65536);
    EXPECT_EQ(st->UserMetadata["Commit"], sha);
    EXPECT_EQ(st->UserMetadata["Hf-Etag"], etag);
  }

  // The hub redirecting with a relative Location (followed by the probe):
  // the client is sent to the file's upstream URL.
  hub().setRedirect(testsupport::FakeHub::Redirect::Relative);
  repo.lfsFile("relative.bin", 4096, 8);
  Answer rel = call("GET", "/acme/vary/resolve/main/relative.bin");
  EXPECT_EQ(rel.header("Location"), hub().url() + "/acme/vary/resolve/" + sha + "/relative.bin");
  ASSERT_TRUE(copied("models/acme/vary/" + sha + "/relative.bin"));

  // A final answer that carries a relative Location: it is made absolute on
  // the upstream hub, for the client and for the copy.
  auto& scripted = hub().addModel("acme/scripted").lfsFile("s.bin", 4096, 9);
  const std::string cdnPath = "/_cdn/models/acme%2Fscripted/" + scripted.sha() + "/s.bin";
  base::Headers moved;
  moved.set("Location", cdnPath);
  scripted.answer(HubCall::ResolveHead, 200, "", moved);
  Answer s = call("GET", "/acme/scripted/resolve/main/s.bin");
  EXPECT_EQ(s.status, 302);
  EXPECT_EQ(s.header("Location"), hub().url() + cdnPath);
  auto sst = copied("models/acme/scripted/" + scripted.sha() + "/s.bin");
  ASSERT_TRUE(sst);
  EXPECT_EQ(sst->Size, 4096);
}

TEST_F(ResolveTest, NotFoundAnswersCarryTheHubErrorCode) {
  makeCustomRepo("acme/custom", base::sha1Hex("c"));
  putObject("models/acme/custom/main/a.txt", "a");
  hub().addModel("acme/demo").lfsFile("a.bin", 1024, 1);
  startServer();
  const std::pair<const char*, std::string_view> cases[] = {
      {"/acme/nobody/resolve/main/a.txt", reply::kRepoNotFound},
      {"/acme/custom/resolve/nobranch/a.txt", reply::kRevisionNotFound},
      {"/acme/custom/resolve/main/missing.txt", reply::kEntryNotFound},
      {"/acme/demo/resolve/main/missing.bin", reply::kEntryNotFound},
      {"/acme/demo/resolve/nobranch/a.bin", reply::kRevisionNotFound},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    Answer a = call("GET", path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.header("X-Error-Code"), code);
    EXPECT_EQ(a.header("X-Error-Message"), "not found");
    EXPECT_EQ(a.json(), nlohmann::json::parse(R"({"code":404,"error":"not found"})"));
    EXPECT_EQ(call("HEAD", path).header("X-Error-Code"), code);
  }
  EXPECT_EQ(hub().count(HubCall::CdnGet), 0) << "no copy started";
  EXPECT_TRUE(listKeys("models/acme/demo/").empty());
}

TEST_F(ResolveTest, BadInputIsRefusedBeforeAnythingIsAsked) {
  hub().addModel("acme/demo").lfsFile("a.bin", 1024, 1);
  startServer();
  EXPECT_EQ(call("GET", "/acme/demo/resolve/main/a.bin", "", {}, false).status, 401);
  const std::pair<const char*, int> cases[] = {
      {"/acme/demo/resolve/main", 400},                // no file path
      {"/acme/demo/resolve/", 400},                    // no revision
      {"/acme/demo/resolve/main/a%01b.bin", 400},      // control characters
      {"/acme/demo/resolve/ma%1Bin/a.bin", 400},
      {"/acme/demo/resolve/ma%0Ain/a.bin", 400},       // a line break
      {"/ac%7Fme/demo/resolve/main/a.bin", 400},
      // Dot segments never reach the handler: the router answers with the
      // cleaned path, which stays inside the repository or fails to match.
      {"/acme/demo/resolve/main/%2E%2E/%2E%2E/other/x", 301},
      {"/acme/demo/resolve/%2E%2E/a.bin", 301},
      {"/acme/demo/resolve/main/./a.bin", 301},
  };
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    Answer a = call("GET", path);
    EXPECT_EQ(a.status, status);
    if (status == 301) {
      EXPECT_EQ(a.header("Location").find(".."), std::string::npos) << a.header("Location");
    }
  }
  EXPECT_EQ(hub().count(HubCall::ResolveHead), 0);
  EXPECT_EQ(hub().count(HubCall::CdnGet), 0);
  EXPECT_TRUE(listKeys("models/").empty());
}

TEST_F(ResolveTest, ConcurrentFirstRequestsMakeOneDownload) {
  // 2 MiB at 2 MiB/s: the copy runs for about a second.
  hub().addModel("acme/slow").lfsFile("w.bin", 2 * kMiB, 4, {.bytesPerSecond = 2 * kMiB});
  startServer();
  const std::string upstreamURL =
      hub().url() + "/acme/slow/resolve/" + hub().repo("models", "acme/slow")->sha() + "/w.bin";
  Answer answers[3];
  {
    std::thread a([&] { answers[0] = call("GET", "/acme/slow/resolve/main/w.bin"); });
    std::thread b([&] { answers[1] = call("GET", "/acme/slow/resolve/main/w.bin"); });
    a.join();
    b.join();
  }
  answers[2] = call("GET", "/acme/slow/resolve/main/w.bin");  // while the copy runs
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.header("Location"), upstreamURL);
  }
  ASSERT_TRUE(copied("models/acme/slow/" + hub().repo("models", "acme/slow")->sha() + "/w.bin"));
  EXPECT_EQ(hub().count(HubCall::CdnGet), 1) << "one copy however many requests";
}

TEST_F(ResolveTest, UpstreamUnreachableAfterACopyStillServesIt) {
  auto& repo = hub().addModel("acme/off").lfsFile("a.bin", 1 * kMiB, 1).lfsFile("b.bin", 1 * kMiB, 2);
  // Nothing reused from memory: upstream is asked on every request.
  startServer({{"TESSARY_CACHE_TTL", "0"}});
  const std::string sha = repo.sha();
  ASSERT_EQ(call("GET", "/acme/off/resolve/main/a.bin").status, 302);
  ASSERT_TRUE(copied("models/acme/off/" + sha + "/a.bin"));

  ASSERT_TRUE(hub().setUnreachable(true));
  // In the same process, and after a restart (nothing cached in memory).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same process" : "restarted");
    if (round == 1) startServer({{"TESSARY_CACHE_TTL", "0"}});
    Answer a = call("GET", "/acme/off/resolve/main/a.bin");
    EXPECT_EQ(a.status, 302);
    EXPECT_TRUE(base::startsWith(a.header("Location"), storeURL())) << a.header("Location");
    EXPECT_EQ(a.header("X-Repo-Commit"), sha);
    Answer b = call("GET", "/acme/off/resolve/main/b.bin");
    EXPECT_EQ(b.status, 502);
    EXPECT_NE(b.json().value("error", "").find("not mirrored yet"), std::string::npos) << b.body;
    EXPECT_FALSE(b.headers.has("Location"));
    EXPECT_NE(server().output().find("using the last resolved commit " + sha), std::string::npos);
  }

  // An upstream hub that does not answer in time: 504.
  ASSERT_TRUE(hub().setUnreachable(false));
  hub().setDelay(std::chrono::milliseconds(2500));
  startServer({{"TESSARY_UPSTREAM_API_TIMEOUT", "1"}});
  EXPECT_EQ(call("GET", "/acme/off/resolve/main/a.bin").status, 302);
  EXPECT_EQ(call("GET", "/acme/off/resolve/main/b.bin").status, 504);
  EXPECT_FALSE(exists("models/acme/off/" + sha + "/b.bin"));
}

}  // namespace
