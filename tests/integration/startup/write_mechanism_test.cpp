// Start-up probes how the store makes conditional writes safe, says so in
// the log, and refuses a store that gives no safe way; servers starting
// together on a versioned bucket still agree on one signing pair.
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "integration/hub_fixture.h"
#include "support/scratch_bucket.h"
#include "support/store_fault_proxy.h"

namespace {

class WriteMechanismTest : public hubtest::HubServerTest {
 protected:
  void TearDown() override {
    for (auto& s : others_) s.reset();
    HubServerTest::TearDown();
    scratch_.reset();
  }
  void useVersionedBucket() {
    // What a server left in the shared bucket goes first: the test's prefix
    // is cleaned in the bucket in use when it ends.
    server_.reset();
    for (const auto& k : listKeys()) (void)store_->RemoveObject(ctx_, env_.bucket, key(k), {});
    auto made = testsupport::ScratchBucket::Create(env_, "tessary-start");
    ASSERT_TRUE(made) << made.error().text();
    scratch_ = std::move(*made);
    env_.bucket = scratch_->name();
  }
  std::string output() const { return server_->output(); }

  std::unique_ptr<testsupport::ScratchBucket> scratch_;
  std::vector<std::unique_ptr<testsupport::ServerProcess>> others_;
};

TEST_F(WriteMechanismTest, TheLogSaysHowConditionalWritesAreMade) {
  struct Case {
    const char* bucket;
    const char* says;
  } cases[] = {
      {"plain", "Conditional writes by conditional requests"},
      {"versioned", "Conditional writes by object versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    if (std::string(c.bucket) == "versioned") useVersionedBucket();
    startServer();
    EXPECT_NE(output().find(c.says), std::string::npos) << output();
    EXPECT_TRUE(listKeys("config/.write-probe/").empty()) << "the probe leaves nothing behind";
  }
}

// A store that answers success to a create-only write over an existing
// object, on a bucket without versions, could lose any race: the server
// does not start on it.
TEST_F(WriteMechanismTest, AStoreWithoutASafeMechanismIsRefused) {
  testsupport::StoreFaultProxy proxy(env_.host);
  proxy.setRule([](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (r.method != "PUT" || !r.headers.has("If-None-Match")) return std::nullopt;
    if (r.path().find("/config/.write-probe/") == std::string::npos) return std::nullopt;
    testsupport::LoopbackResponse ok;
    ok.headers.set("ETag", "\"" + base::hexEncode(base::md5(r.body)) + "\"");
    return ok;
  });
  auto srv = testsupport::ServerProcess::Spawn(processOptions({{"VELMO_HOST", proxy.host()}}));
  ASSERT_TRUE(srv) << srv.error().text();
  auto status = (*srv)->waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE((*srv)->output().find("Failed to initialize Velmo service: the store does not honour conditional "
                                  "writes on this bucket"),
            std::string::npos)
      << (*srv)->output();
  EXPECT_TRUE(listKeys("config/").empty()) << "nothing was written before the refusal";
}

// Servers starting at once on an empty versioned bucket (where the store
// lets every create-only write in) adopt one signing pair: a token one of
// them signs is honoured by the others.
TEST_F(WriteMechanismTest, ServersStartingTogetherOnAVersionedBucketShareOnePair) {
  useVersionedBucket();
  constexpr int kServers = 3;
  // Spawned one right after the other, so all of them find the bucket empty.
  for (int i = 0; i < kServers; ++i) {
    auto s = testsupport::ServerProcess::Spawn(processOptions({}));
    ASSERT_TRUE(s) << s.error().text();
    others_.push_back(std::move(*s));
  }
  for (auto& s : others_) {
    ASSERT_FALSE(s->waitFor("Server is listening", std::chrono::seconds(30))) << s->output();
    waitListening(*s);
  }
  auto made = callAt(*others_[0], "PUT", "/admin/token", "", adminHeaders(), false);
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
  const std::string token = made.json().value("token", "");
  base::Headers bearer;
  bearer.set("Authorization", "Bearer " + token);
  for (int i = 1; i < kServers; ++i) {
    int status = 0;
    // The others read the token list within their refresh period.
    for (int wait = 0; wait < 100 && status != 200; ++wait) {
      status = callAt(*others_[i], "GET", "/api/whoami-v2", "", bearer, false).status;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200) << "server " << i << " refused a token another server signed";
  }
}

}  // namespace
