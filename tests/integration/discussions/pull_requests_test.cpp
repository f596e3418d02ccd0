// Pull requests over HTTP as the clients make them: create_pr opens
// refs/pr/N from the branch's head and leaves the branch alone, commits to
// refs/pr/N add to it, the ref reads as a revision on every route, and a
// merge moves the target by fast-forward, by a merge commit, or not at all
// (409 naming the conflicting paths), also while commits race it.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

namespace {

using discussiontest::Answer;
using discussiontest::DiscussionTest;

class PullRequests : public DiscussionTest {
 protected:
  void SetUp() override {
    DiscussionTest::SetUp();
    if (IsSkipped()) return;
    startServer();
  }
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(PullRequests, CreatePrLandsOnANewRefAndLeavesTheBranch) {
  makeRepo("acme/demo", false);
  const std::string main = headOf("acme/demo", "main");
  auto a = commitAs(token(), "acme/demo", "main", {accesstest::inlineFile("new.txt", "proposed")}, "create_pr=1",
                    "Add new.txt");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["pullRequestUrl"], baseUrl() + "/acme/demo/discussions/1");
  EXPECT_EQ(a.json()["pullRequestRevision"], "refs/pr/1");
  const std::string first = a.json()["commitOid"];
  EXPECT_EQ(headOf("acme/demo", "main"), main);
  EXPECT_FALSE(has(paths("acme/demo", "main"), "new.txt"));

  // The ref is a revision on every read route, sent escaped.
  EXPECT_EQ(headOf("acme/demo", "refs/pr/1"), first);
  EXPECT_EQ(download("acme/demo", "refs%2Fpr%2F1", "new.txt"), "proposed");
  EXPECT_TRUE(has(paths("acme/demo", "refs/pr/1"), "new.txt"));
  base::Headers form;
  form.set("Content-Type", "application/x-www-form-urlencoded");
  auto info = call("POST", "/api/models/acme/demo/paths-info/refs%2Fpr%2F1", "paths=new.txt", form);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().size(), 1u) << info.body;
  auto history = call("GET", "/api/models/acme/demo/commits/refs%2Fpr%2F1");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.json()[0]["id"], first);
  EXPECT_EQ(history.json()[1]["id"], main);

  // A commit to the ref adds to the pull request; a second create_pr opens
  // another.
  auto more = commitAs(token(), "acme/demo", "refs/pr/1", {accesstest::inlineFile("more.txt", "m")}, "", "More");
  ASSERT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(more.json()["pullRequestUrl"], baseUrl() + "/acme/demo/discussions/1");
  EXPECT_EQ(headOf("acme/demo", "refs/pr/1"), more.json()["commitOid"].get<std::string>());
  EXPECT_EQ(openPullRequest(token(), "acme/demo", {accesstest::inlineFile("x.txt", "x")}), 2u);
  EXPECT_EQ(headOf("acme/demo", "main"), main);

  auto refs = call("GET", "/api/models/acme/demo/refs?include_prs=1").json();
  ASSERT_EQ(refs["pullRequests"].size(), 2u) << refs.dump();
  EXPECT_EQ(refs["pullRequests"][0]["ref"], "refs/pr/1");
  EXPECT_EQ(refs["pullRequests"][0]["targetCommit"], more.json()["commitOid"]);
  EXPECT_EQ(refs["branches"].size(), 1u) << refs.dump();
  EXPECT_FALSE(call("GET", "/api/models/acme/demo/refs").json().contains("pullRequests"));

  auto d = details("acme/demo", 1);
  EXPECT_EQ(d["isPullRequest"], true);
  EXPECT_EQ(d["status"], "open");
  EXPECT_EQ(d["title"], "Add new.txt");
  EXPECT_EQ(d["changes"]["base"], "refs/heads/main");
  std::vector<std::string> commits;
  for (const auto& e : d["events"])
    if (e["type"] == "commit") commits.push_back(e["data"]["oid"]);
  EXPECT_EQ(commits, (std::vector<std::string>{first, more.json()["commitOid"]}));
  const std::string diff = d.value("diff", "");
  EXPECT_NE(diff.find("diff --git a/new.txt b/new.txt\nnew file mode 100644"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+++ b/new.txt\n@@ -0,0 +1 @@\n+proposed\n\\ No newline at end of file\n"), std::string::npos)
      << diff;
  EXPECT_NE(diff.find("diff --git a/more.txt"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("a.txt"), std::string::npos) << diff;

  // The preupload and the Xet write token of a pull request answer too.
  auto pre = call("POST", "/api/models/acme/demo/preupload/main?create_pr=1",
                  R"({"files":[{"path":"new.txt","size":8}]})");
  EXPECT_EQ(pre.status, 201) << pre.body;
  auto pre2 = call("POST", "/api/models/acme/demo/preupload/refs%2Fpr%2F1", R"({"files":[{"path":"new.txt","size":8}]})");
  ASSERT_EQ(pre2.status, 201) << pre2.body;
  EXPECT_TRUE(pre2.json()["files"][0].contains("oid")) << pre2.body;  // the pull request holds it
}

TEST_F(PullRequests, CreatePrStartsAtTheParentCommitAndNeedsAnExistingBranch) {
  makeRepo("acme/demo", false);
  const std::string old = headOf("acme/demo", "main");
  ASSERT_EQ(commitAs(token(), "acme/demo", "main", {accesstest::inlineFile("later.txt", "l")}).status, 200);
  std::string body = header("from the old head", "", old) + "\n" + accesstest::inlineFile("p.txt", "p");
  auto a = call("POST", "/api/models/acme/demo/commit/main?create_pr=1", body);
  ASSERT_EQ(a.status, 200) << a.body;
  auto history = call("GET", "/api/models/acme/demo/commits/refs%2Fpr%2F1").json();
  EXPECT_EQ(history[1]["id"], old);
  EXPECT_FALSE(has(paths("acme/demo", "refs/pr/1"), "later.txt"));

  // Onto a branch that does not exist: nothing opens.
  auto none = commitAs(token(), "acme/demo", "nope", {accesstest::inlineFile("p.txt", "p")}, "create_pr=1");
  EXPECT_EQ(none.status, 404) << none.body;
  // A commit that fails takes its pull request back.
  auto bad = commitAs(token(), "acme/demo", "main", {deleted("missing.txt")}, "create_pr=1");
  EXPECT_EQ(bad.status, 404) << bad.body;
  auto list = call("GET", "/api/models/acme/demo/discussions").json();
  EXPECT_EQ(list["count"], 1) << list.dump();
  EXPECT_EQ(headOf("acme/demo", "refs/pr/2"), "<404>");
  // No pull request from a pull request.
  EXPECT_EQ(commitAs(token(), "acme/demo", "refs/pr/1", {}, "create_pr=1").status, 400);
  // A ref of a pull request that does not exist takes no commit.
  EXPECT_EQ(commitAs(token(), "acme/demo", "refs/pr/9", {accesstest::inlineFile("q", "q")}).status, 404);
}

TEST_F(PullRequests, MergeFastForwardsAnUnmovedTargetAndTheRefStays) {
  makeRepo("acme/demo", false);
  const uint64_t n = openPullRequest(token(), "acme/demo", {accesstest::inlineFile("new.txt", "proposed")});
  const std::string pr = headOf("acme/demo", "refs/pr/1");
  auto m = post(token(), "acme/demo", "/1/merge", {{"comment", "thanks"}});
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(headOf("acme/demo", "main"), pr);
  EXPECT_EQ(download("acme/demo", "main", "new.txt"), "proposed");
  EXPECT_EQ(headOf("acme/demo", "refs/pr/1"), pr);
  // The lists show main's new head.
  auto listed = call("GET", "/api/models?author=acme").json();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("sha", ""), pr) << listed.dump();
  auto d = details("acme/demo", n);
  EXPECT_EQ(d["status"], "merged");
  EXPECT_EQ(d["changes"]["mergeCommitId"], pr);
  EXPECT_EQ(d["events"].back()["type"], "status-change");
  EXPECT_EQ(d["events"].back()["data"]["status"], "merged");
  // Merged is final: no second merge, no commit, no reopening.
  EXPECT_EQ(post(token(), "acme/demo", "/1/merge", nlohmann::json::object()).status, 400);
  EXPECT_EQ(commitAs(token(), "acme/demo", "refs/pr/1", {accesstest::inlineFile("late.txt", "l")}).status, 400);
  EXPECT_EQ(post(token(), "acme/demo", "/1/status", {{"status", "open"}}).status, 400);
  // A discussion is no pull request to merge.
  ASSERT_EQ(post(token(), "acme/demo", "", {{"title", "question"}}).status, 200);
  EXPECT_EQ(post(token(), "acme/demo", "/2/merge", nlohmann::json::object()).status, 400);
}

TEST_F(PullRequests, MergeOfAMovedTargetMakesAMergeCommitUnlessBothChangedAPath) {
  makeRepo("acme/demo", false);
  ASSERT_EQ(commitAs(token(), "acme/demo", "main",
                     {accesstest::inlineFile("b.txt", "b"), accesstest::inlineFile("gone.txt", "g")})
                .status,
            200);
  // Pull request 1 changes a.txt and removes gone.txt; main then changes b.txt.
  openPullRequest(token(), "acme/demo", {accesstest::inlineFile("a.txt", "from the pr"), deleted("gone.txt")});
  const std::string pr = headOf("acme/demo", "refs/pr/1");
  ASSERT_EQ(commitAs(token(), "acme/demo", "main", {accesstest::inlineFile("b.txt", "from main")}).status, 200);
  const std::string moved = headOf("acme/demo", "main");
  // Pull request 2 changes b.txt too, from before main's change.
  auto two = commitAs(token(), "acme/demo", "main", {accesstest::inlineFile("b.txt", "from pr 2")}, "create_pr=1");
  ASSERT_EQ(two.status, 200);
  // (it started at the moved head; start it where pull request 1 did)
  std::string body = header("conflicting", "", call("GET", "/api/models/acme/demo/commits/refs%2Fpr%2F1").json()[1]["id"]) +
                     "\n" + accesstest::inlineFile("b.txt", "from pr 3");
  ASSERT_EQ(call("POST", "/api/models/acme/demo/commit/main?create_pr=1", body).status, 200);

  auto m = post(token(), "acme/demo", "/1/merge", nlohmann::json::object());
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string merged = headOf("acme/demo", "main");
  EXPECT_NE(merged, moved);
  EXPECT_NE(merged, pr);
  EXPECT_EQ(download("acme/demo", "main", "a.txt"), "from the pr");
  EXPECT_EQ(download("acme/demo", "main", "b.txt"), "from main");
  EXPECT_FALSE(has(paths("acme/demo", "main"), "gone.txt"));
  auto history = call("GET", "/api/models/acme/demo/commits/main").json();
  EXPECT_EQ(history[0]["id"], merged);
  EXPECT_EQ(history[1]["id"], moved);
  EXPECT_EQ(details("acme/demo", 1)["changes"]["mergeCommitId"], merged);

  // Pull request 3 changed b.txt, which main changed since it started: 409
  // naming it, and main stays.
  EXPECT_EQ(details("acme/demo", 3)["filesWithConflicts"], nlohmann::json::array({"b.txt"}));
  auto conflict = post(token(), "acme/demo", "/3/merge", nlohmann::json::object());
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_NE(conflict.json().value("error", "").find("b.txt"), std::string::npos) << conflict.body;
  EXPECT_EQ(headOf("acme/demo", "main"), merged);
  EXPECT_EQ(details("acme/demo", 3)["status"], "open");
  // Pull request 2 started at the moved head: its change of b.txt merges.
  ASSERT_EQ(post(token(), "acme/demo", "/2/merge", nlohmann::json::object()).status, 200);
  EXPECT_EQ(download("acme/demo", "main", "b.txt"), "from pr 2");
  EXPECT_EQ(download("acme/demo", "main", "a.txt"), "from the pr");
}

// A merge racing commits to its target: whichever order the store takes
// them in, main ends with every commit's file and the pull request's.
TEST_F(PullRequests, AMergeRacingCommitsToTheTargetLosesNothing) {
  makeRepo("acme/race", false);
  for (int round = 0; round < 3; ++round) {
    const std::string file = "pr-" + std::to_string(round) + ".txt";
    const uint64_t n = openPullRequest(token(), "acme/race", {accesstest::inlineFile(file, "p")});
    std::atomic<int> landed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
      writers.emplace_back([&, i] {
        const std::string path = "main-" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
        auto a = asAt(server(), token(), "POST", "/api/models/acme/race/commit/main",
                      accesstest::commitBody(path, "m"));
        if (a.status == 200) ++landed;
      });
    auto m = post(token(), "acme/race", "/" + std::to_string(n) + "/merge", nlohmann::json::object());
    for (auto& t : writers) t.join();
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(landed.load(), 4);
    const auto files = paths("acme/race", "main");
    EXPECT_TRUE(has(files, file)) << round;
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(has(files, "main-" + std::to_string(round) + "-" + std::to_string(i) + ".txt")) << round << " " << i;
  }
}

// Two merges of one pull request at once (on two servers): the target
// takes its changes once, in one merge commit, and it is told merged once.
TEST_F(PullRequests, TwoMergesAtOnceMergeOnce) {
  makeRepo("acme/twice", false);
  auto other = startAnother();
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] { return asAt(*other, token(), "GET", api("acme/twice") + "/discussions").status == 200; }));
  for (int round = 0; round < 3; ++round) {
    const uint64_t n = openPullRequest(token(), "acme/twice", {accesstest::inlineFile("p" + std::to_string(round), "p")});
    // The target moves, so a merge is a merge commit.
    ASSERT_EQ(commitAs(token(), "acme/twice", "main", {accesstest::inlineFile("m" + std::to_string(round), "m")}).status,
              200);
    const std::string before = headOf("acme/twice", "main");
    const std::string path = api("acme/twice") + "/discussions/" + std::to_string(n) + "/merge";
    Answer a, b;
    std::thread t1([&] { a = asAt(server(), token(), "POST", path, "{}"); });
    std::thread t2([&] { b = asAt(*other, token(), "POST", path, "{}"); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a.status == 200 || b.status == 200) << a.body << " " << b.body;
    for (const auto* x : {&a, &b}) EXPECT_TRUE(x->status == 200 || x->status == 400) << x->status << " " << x->body;
    auto history = call("GET", api("acme/twice") + "/commits/main").json();
    EXPECT_EQ(history[1]["id"], before) << round << ": one commit on top of the target";
    auto d = details("acme/twice", n);
    int told = 0;
    for (const auto& e : d["events"]) told += e["type"] == "status-change" && e["data"]["status"] == "merged";
    EXPECT_EQ(told, 1) << d.dump();
    EXPECT_EQ(d["changes"]["mergeCommitId"], history[0]["id"]);
  }
}

}  // namespace
