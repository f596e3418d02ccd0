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
  std::vector<std::string> mainPaths(const std::string& id) {
    auto tree = call("GET", "/api/models/" + id + "/tree/main");
    EXPECT_EQ(tree.status, 200) << tree.body;
    std::vector<std::string> paths;
    for (const auto& e : tree.json()) paths.push_back(e.value("path", ""));
    return paths;
  }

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
  // Missing for everyone (401 to a caller without a token, as the Hub).
  for (const auto& [tok, status] : {std::pair{std::string(), 401}, std::pair{token(), 404}}) {
    auto gone = as(tok, "GET", "/api/models/team/r/tree/main");
    EXPECT_EQ(gone.status, status) << gone.body;
    EXPECT_EQ(gone.header("X-Error-Code"), "RepoNotFound");
  }
  // A repository created again holds its first commit only.
  ASSERT_EQ(createRepo("team/r").status, 200);
  EXPECT_EQ(mainPaths("team/r"), std::vector<std::string>{".gitattributes"});
  EXPECT_EQ(call("GET", "/api/models/team/r/commits/main").json().size(), 1u);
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
  EXPECT_EQ(mainPaths("team/to"), (std::vector<std::string>{".gitattributes", "a.txt"}));
  EXPECT_EQ(call("GET", "/api/models/team/to/commits/main").json().size(), 2u);
}

// Deletion marks are per process: a commit another server lets into the
// old id while the move copies lands there, answered 200. The move's second
// pass, after the redirect, carries it over: no answered commit is lost.
TEST_F(CommitRace, ACommitOnAnotherServerDuringAMoveFollowsIt) {
  startServer({{"VELMO_HOST", proxy_->host()}});
  makeRepo("team/src", false);
  auto other = startAnother({{"VELMO_HOST", proxy_->host()}});
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] { return callAt(*other, "GET", "/api/models/team/src").status == 200; }));
  const std::string head = prefix_ + "/repos/models/team/src/refs/heads/main";
  const std::string redirect = prefix_ + "/metadata/repos/models/team/src.json";
  bool redirectArrived = false, moveReleased = false;
  proxy_->setHold([&](const LoopbackRequest& in) {
    if (in.method != "PUT") return;
    std::unique_lock lock(mu_);
    if (in.target.find(head) != std::string::npos) {
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    } else if (in.target.find(redirect) != std::string::npos && in.body.find("movedTo") != std::string::npos) {
      redirectArrived = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return moveReleased; });
    }
  });
  auto committing = std::async(std::launch::async, [&] {
    std::string body = line("header", {{"summary", "late"}}) + "\n" + inlineFile("late.txt", "late");
    return callAt(*other, "POST", "/api/models/team/src/commit/main", body);
  });
  auto wait = [&](bool& flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return flag; });
  };
  ASSERT_TRUE(wait(arrived_));
  auto moving = std::async(std::launch::async, [&] {
    return callJSON("POST", "/api/repos/move", {{"fromRepo", "team/src"}, {"toRepo", "team/dst"}, {"type", "model"}});
  });
  ASSERT_TRUE(wait(redirectArrived));
  {
    std::lock_guard lock(mu_);
    released_ = true;  // the other server's commit lands now
  }
  cv_.notify_all();
  auto landed = committing.get();
  EXPECT_EQ(landed.status, 200) << landed.body;
  {
    std::lock_guard lock(mu_);
    moveReleased = true;
  }
  cv_.notify_all();
  auto moved = moving.get();
  proxy_->setHold(nullptr);
  ASSERT_EQ(moved.status, 200) << moved.body;

  EXPECT_EQ(mainPaths("team/dst"), (std::vector<std::string>{".gitattributes", "a.txt", "late.txt"}));
  EXPECT_EQ(call("GET", "/api/models/team/dst/commits/main").json()[0].value("id", ""),
            landed.json().value("commitOid", "?"));
}

}  // namespace
