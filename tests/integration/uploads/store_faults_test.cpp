// Uploads and mirror copies while the store answers 503 SlowDown and drops
// connections (a fault proxy in front of the real store): whatever a client
// or the server is told, a file is in the bucket whole or not at all, a
// retry by the client finishes the job, and the server keeps serving.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "fixture.h"
#include "support/fake_hub.h"
#include "support/store_fault_proxy.h"

namespace {

using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::StoreFaultProxy;
using hubtest::Answer;
using uploadtest::Content;

constexpr int64_t kMiB = 1 << 20;

class StoreFaultsTest : public uploadtest::UploadsTest {
 protected:
  void SetUp() override {
    UploadsTest::SetUp();
    if (IsSkipped()) return;
    proxy_ = std::make_unique<StoreFaultProxy>(env_.host);
  }
  void TearDown() override {
    UploadsTest::TearDown();  // stops the server before the proxy goes
    proxy_.reset();
  }

  // Faults the first `times` server-made writes (PUT or POST, not a
  // presigned URL a client uses) of every object under `area` (a top
  // folder of the store prefix): 503 SlowDown, then a dropped connection,
  // alternately.
  void faultFirstWrites(std::vector<std::string> areas, int times) {
    proxy_->setRule([this, areas, times](const LoopbackRequest& r) -> std::optional<LoopbackResponse> {
      if (r.method != "PUT" && r.method != "POST") return std::nullopt;
      if (r.target.find("X-Amz-Signature=") != std::string::npos) return std::nullopt;
      const std::string path = r.path();
      bool inArea = false;
      for (const auto& area : areas) inArea = inArea || path.find("/" + prefix_ + "/" + area + "/") != std::string::npos;
      if (!inArea) return std::nullopt;
      std::lock_guard lock(mu_);
      const int n = ++writes_[path];
      if (n > times) return std::nullopt;
      if (n % 2 == 1) return StoreFaultProxy::storeError(503, "SlowDown", "Please reduce your request rate.");
      LoopbackResponse drop;
      drop.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
      return drop;
    });
  }

  void startThroughProxy() { startServer({{"VELMO_HOST", proxy_->host()}}); }

  // The server still answers its cheapest routes.
  void expectServing() {
    EXPECT_EQ(call("GET", "/").status, 200);
    EXPECT_EQ(call("GET", "/api/whoami-v2").status, 200);
  }

  std::unique_ptr<StoreFaultProxy> proxy_;
  std::mutex mu_;
  std::map<std::string, int> writes_;
};

TEST_F(StoreFaultsTest, UploadsAreWholeOrAbsentAndAClientRetryFinishes) {
  startThroughProxy();
  const Content small{"notes/a.txt", "a small file\n"};
  const Content single{"weights/one.bin", testsupport::generatedBytes(3 * kMiB, 21)};
  const Content parts{"weights/big.bin", testsupport::generatedBytes(17 * kMiB, 22)};
  const std::vector<Content> files{small, single, parts};
  ASSERT_EQ(createRepo("acme/flaky").status, 200);
  auto b = batch("acme/flaky", files);
  ASSERT_EQ(b.status, 201) << b.body;

  // Content, the uploads before their check, and the commit's own objects.
  faultFirstWrites({"repos", "incoming"}, 3);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto action = actionOf(b, f.oid());
    ASSERT_FALSE(action.is_null());
    const std::string key = "repos/models/acme/flaky/objects/" + f.oid();
    // A client retries a failed upload a few times, as the Hub's do.
    bool done = false;
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
      Answer a;
      if (action["header"].contains("chunk_size")) {
        auto ps = putParts(action, f.bytes, {1, 2});
        a = complete(action, f.oid(), ps);
      } else {
        a = send("PUT", action["href"].get<std::string>(), f.bytes);
      }
      done = a.status == 200;
      if (!done) {
        EXPECT_GE(a.status, 500) << a.body;
        // A failed attempt leaves the whole file or nothing.
        if (auto stored = getObject(key)) {
          EXPECT_EQ(base::sha256Hex(*stored), f.oid());
        }
      }
    }
    ASSERT_TRUE(done) << "no attempt succeeded";
    auto stored = getObject(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(base::sha256Hex(*stored), f.oid());
  }
  EXPECT_GT(proxy_->faults(), 0);

  // The commit's writes meet the same faults; the client retries.
  int status = 0;
  for (int attempt = 0; attempt < 4 && status != 200; ++attempt) status = commit("acme/flaky", files).status;
  EXPECT_EQ(status, 200);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto a = call("GET", "/acme/flaky/resolve/main/" + f.path);
    ASSERT_EQ(a.status, 302) << a.body;
    auto got = fetch(a.header("Location"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(base::sha256Hex(got.body), f.oid());
  }
  expectServing();
}

TEST_F(StoreFaultsTest, MirrorCopiesAreWholeOrAbsentAndALaterDownloadCopiesAgain) {
  auto& repo = hub().addModel("acme/mirrored").lfsFile("w.bin", 2 * kMiB, 31).file("c.json", R"({"a":1})");
  const std::string want = testsupport::generatedSha256Hex(2 * kMiB, 31);
  startThroughProxy();
  faultFirstWrites({"models"}, 2);

  const std::string key = "models/acme/mirrored/" + repo.sha() + "/w.bin";
  std::string stored;
  for (int attempt = 0; attempt < 6 && stored.empty(); ++attempt) {
    auto a = call("GET", "/acme/mirrored/resolve/main/w.bin");
    ASSERT_EQ(a.status, 302) << a.body;
    // The copy that this download started ends one way or the other.
    eventually([&] { return exists(key); }, std::chrono::seconds(3));
    if (auto bytes = getObject(key)) {
      EXPECT_EQ(base::sha256Hex(*bytes), want) << "a partial or wrong copy was stored";
      stored = *bytes;
    }
  }
  ASSERT_FALSE(stored.empty()) << "no copy finished";
  // Once copied, downloads come from the store.
  auto a = call("GET", "/acme/mirrored/resolve/main/w.bin");
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(a.header("Location").find(hub().url()), std::string::npos) << a.header("Location");
  expectServing();
}

// A commit of many small inline files (written to the store in parallel)
// whose one file the store refuses: the commit fails as a whole, the branch
// stays where it was and no commit is stored; the same commit goes through
// once the store takes the file.
TEST_F(StoreFaultsTest, AnInlineFileTheStoreRefusesLeavesNoCommit) {
  startThroughProxy();
  ASSERT_EQ(createRepo("acme/inline").status, 200);
  const std::string head = call("GET", "/api/models/acme/inline/revision/main").json().value("sha", "");
  ASSERT_FALSE(head.empty());
  const auto commitsBefore = listKeys("repos/models/acme/inline/commits/").size();

  constexpr int kFiles = 300;  // two batches
  std::string body = nlohmann::json{{"key", "header"}, {"value", {{"summary", "many small files"}}}}.dump();
  for (int i = 0; i < kFiles; ++i)
    body += "\n" + nlohmann::json{{"key", "file"},
                                  {"value", {{"path", "small/f" + std::to_string(i) + ".txt"},
                                             {"content", base::base64Encode("file " + std::to_string(i) + "\n")},
                                             {"encoding", "base64"}}}}
                       .dump();
  const std::string refused = "/objects/" + base::sha256Hex("file 280\n");
  proxy_->setRule([&](const LoopbackRequest& r) -> std::optional<LoopbackResponse> {
    if (r.method != "PUT" || r.path().find(refused) == std::string::npos) return std::nullopt;
    return StoreFaultProxy::storeError(500, "InternalError", "We encountered an internal error.");
  });
  auto failed = commitRaw("acme/inline", body);
  EXPECT_GE(failed.status, 500) << failed.body;
  EXPECT_GT(proxy_->faults(), 0);
  EXPECT_EQ(call("GET", "/api/models/acme/inline/revision/main").json().value("sha", ""), head);
  EXPECT_EQ(listKeys("repos/models/acme/inline/commits/").size(), commitsBefore);
  EXPECT_EQ(call("GET", "/acme/inline/resolve/main/small/f0.txt").status, 404);

  proxy_->setRule(nullptr);
  auto done = commitRaw("acme/inline", body);
  ASSERT_EQ(done.status, 200) << done.body;
  for (int i : {0, 280, kFiles - 1}) {
    auto a = call("GET", "/acme/inline/resolve/main/small/f" + std::to_string(i) + ".txt");
    ASSERT_EQ(a.status, 302) << a.body;
    EXPECT_EQ(fetch(a.header("Location")).body, "file " + std::to_string(i) + "\n");
  }
  expectServing();
}

}  // namespace
