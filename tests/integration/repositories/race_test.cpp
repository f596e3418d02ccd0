// A commit whose branch head reaches the store only after its repository
// was deleted (the head's write held back by a proxy in front of the real
// store): the commit is taken back and answers that the repository is
// gone, and nothing of it stays visible or comes back with a new
// repository of that id.
#include <condition_variable>
#include <future>
#include <mutex>

#include "integration/access/fixture.h"
#include "support/store_fault_proxy.h"

namespace {

using accesstest::inlineFile;
using testsupport::LoopbackRequest;

class CommitRace : public accesstest::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    if (IsSkipped()) return;
    proxy_ = std::make_unique<testsupport::StoreFaultProxy>(env_.host);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    AccessTest::TearDown();  // the server stops before the proxy goes
    proxy_.reset();
  }

  std::unique_ptr<testsupport::StoreFaultProxy> proxy_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

TEST_F(CommitRace, ACommitLandingAfterTheDeletionIsTakenBack) {
  startServer({{"VELMO_HOST", proxy_->host()}, {"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/r", true);
  const std::string head = prefix_ + "/repos/models/team/r/refs/heads/main";
  proxy_->setHold([&](const LoopbackRequest& in) {
    if (in.method != "PUT" || in.target.find(head) == std::string::npos) return;
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  });
  auto committing = std::async(std::launch::async, [&] { return commit("team/r", {inlineFile("late.txt", "late")}); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_; }));
  }
  EXPECT_EQ(call("DELETE", "/api/models/team/r").status, 204);
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  auto landed = committing.get();
  proxy_->setHold(nullptr);

  EXPECT_EQ(landed.status, 404) << landed.body;
  EXPECT_EQ(landed.header("X-Error-Code"), "RepoNotFound");
  EXPECT_FALSE(exists("repos/models/team/r/refs/heads/main"));
  for (const auto& tok : {std::string(), token()})
    EXPECT_EQ(as(tok, "GET", "/api/models/team/r/tree/main").status, 404);
  ASSERT_EQ(createRepo("team/r").status, 200);
  auto tree = call("GET", "/api/models/team/r/tree/main");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.json().size(), 0u) << tree.body;
}

// The same while the repository moves: the commit held back until the move
// is done is taken back, the moved repository is as it was, and no branch
// is left under the old id.
TEST_F(CommitRace, ACommitLandingAfterAMoveIsTakenBack) {
  startServer({{"VELMO_HOST", proxy_->host()}});
  makeRepo("team/from", false);
  const std::string head = prefix_ + "/repos/models/team/from/refs/heads/main";
  proxy_->setHold([&](const LoopbackRequest& in) {
    if (in.method != "PUT" || in.target.find(head) == std::string::npos) return;
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  });
  auto committing = std::async(std::launch::async, [&] { return commit("team/from", {inlineFile("late.txt", "x")}); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_; }));
  }
  auto moved = callJSON("POST", "/api/repos/move", {{"fromRepo", "team/from"}, {"toRepo", "team/to"}, {"type", "model"}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  auto landed = committing.get();
  proxy_->setHold(nullptr);

  EXPECT_EQ(landed.status, 404) << landed.body;
  // No branch under the old id (the commit's own objects may stay: nothing
  // names them, and a repository created there removes them).
  EXPECT_TRUE(listKeys("repos/models/team/from/refs/").empty());
  auto tree = call("GET", "/api/models/team/to/tree/main");
  ASSERT_EQ(tree.status, 200) << tree.body;
  ASSERT_EQ(tree.json().size(), 1u) << tree.body;
  EXPECT_EQ(tree.json()[0].value("path", ""), "a.txt");
}

}  // namespace
