// The Hub's super-squash over HTTP against the real store, as
// huggingface_hub's super_squash_history sends it: the branch becomes one
// commit holding its head's files, the earlier commits still resolve by
// id, other branches keep their history, and refusals answer the Hub's
// codes.
#include <set>
#include <thread>

#include "integration/access/fixture.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

class SuperSquash : public accesstest::AccessTest {
 protected:
  std::vector<std::string> history(const std::string& id, const std::string& rev) {
    auto a = call("GET", "/api/models/" + id + "/commits/" + rev);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    for (const auto& c : a.json()) ids.push_back(c.value("id", ""));
    return ids;
  }
  Answer squash(const std::string& id, const std::string& branch, const std::string& message) {
    return callJSON("POST", "/api/models/" + id + "/super-squash/" + branch, {{"message", message}});
  }
};

TEST_F(SuperSquash, BranchBecomesOneCommitWithItsFilesAndOldCommitsStillResolve) {
  startServer({{"TESSARY_AUDIT", "bucket"}});
  ASSERT_EQ(createRepo("acme/ckpt").status, 200);
  const std::string big1(200 * 1024, 'a'), big2(200 * 1024, 'b');
  const std::string first = put("acme/ckpt", {{"model.bin", big1}});
  const std::string second = put("acme/ckpt", {{"model.bin", big2}});
  ASSERT_EQ(commit("acme/ckpt", {inlineFile("README.md", "hello")}).status, 200);
  ASSERT_EQ(callJSON("POST", "/api/models/acme/ckpt/branch/keep", nlohmann::json::object()).status, 201);
  const auto before = history("acme/ckpt", "main");
  ASSERT_GE(before.size(), 3u);

  auto s = squash("acme/ckpt", "main", "Super-squash branch 'main' using huggingface_hub");
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string squashed = s.json().value("commitOid", "");
  ASSERT_EQ(squashed.size(), 40u);

  // One commit, no parent, the head's files and bytes.
  const auto after = history("acme/ckpt", "main");
  ASSERT_EQ(after, std::vector<std::string>{squashed});
  auto c = call("GET", "/api/models/acme/ckpt/commits/main");
  EXPECT_EQ(c.json()[0].value("title", ""), "Super-squash branch 'main' using huggingface_hub");
  auto info = call("GET", "/api/models/acme/ckpt/revision/main");
  EXPECT_EQ(info.json().value("sha", ""), squashed);
  // The lists show the squashed head too.
  auto listed = call("GET", "/api/models?author=acme&search=ckpt");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u) << listed.body;
  EXPECT_EQ(listed.json()[0].value("sha", ""), squashed);
  EXPECT_EQ(download("acme/ckpt", "main", "model.bin"), big2);
  EXPECT_EQ(download("acme/ckpt", "main", "README.md"), "hello");
  auto tree = call("GET", "/api/models/acme/ckpt/tree/main?expand=true");
  ASSERT_EQ(tree.status, 200);
  for (const auto& e : tree.json())
    if (e.contains("lastCommit")) {
      EXPECT_EQ(e["lastCommit"].value("id", ""), squashed) << e.dump();
    }

  // Nothing was removed: the old commits resolve by id with their files.
  EXPECT_EQ(download("acme/ckpt", first, "model.bin"), big1);
  EXPECT_EQ(download("acme/ckpt", second, "model.bin"), big2);
  EXPECT_EQ(call("GET", "/api/models/acme/ckpt/revision/" + first).json().value("sha", ""), first);
  // Another branch keeps its history.
  EXPECT_EQ(history("acme/ckpt", "keep"), before);

  // The next commit builds on the squashed one.
  ASSERT_EQ(commit("acme/ckpt", {inlineFile("b.txt", "b")}).status, 200);
  EXPECT_EQ(history("acme/ckpt", "main").size(), 2u);
  EXPECT_EQ(history("acme/ckpt", "main").back(), squashed);

  // Audited with the commit it made.
  auto lines = call("GET", "/admin/audit?repo=acme/ckpt", "", adminHeaders(), false).json();
  bool found = false;
  for (const auto& l : lines)
    if (l.value("route", "") == "handlerSuperSquash") {
      found = true;
      EXPECT_EQ(l.value("commit", ""), squashed);
      EXPECT_EQ(l.value("revision", ""), "main");
    }
  EXPECT_TRUE(found) << lines.dump();
}

TEST_F(SuperSquash, RefusalsAnswerTheHubsCodes) {
  startServer();
  ASSERT_EQ(createRepo("acme/r").status, 200);
  ASSERT_EQ(commit("acme/r", {inlineFile("a.txt", "a")}).status, 200);
  const std::string reader = named("reader", "read");
  const std::string other = named("other-owner", "write", {"team"});
  struct Case {
    std::string name, token, path;
    int status;
    std::string code;
  } cases[] = {
      {"missing branch", token(), "/api/models/acme/r/super-squash/nope", 404, "RevisionNotFound"},
      {"missing repository", token(), "/api/models/acme/none/super-squash/main", 404, "RepoNotFound"},
      {"read token", reader, "/api/models/acme/r/super-squash/main", 403, ""},
      {"token of another owner", other, "/api/models/acme/r/super-squash/main", 403, ""},
      {"no token", "", "/api/models/acme/r/super-squash/main", 401, ""},
  };
  for (const auto& c : cases) {
    auto a = as(c.token, "POST", c.path, R"({"message":"m"})");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.header("X-Error-Code"), c.code) << c.name;
    }
  }
  // Still the one commit it had, untouched by the refusals.
  auto c = call("GET", "/api/models/acme/r/commits/main");
  EXPECT_EQ(c.json().size(), 2u) << c.body;  // the creation's and the file's
  // Without a body (other clients): a default message.
  auto bare = call("POST", "/api/models/acme/r/super-squash/main");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(call("GET", "/api/models/acme/r/commits/main").json().size(), 1u);
}

// Squashes on one server racing commits on another: every commit's file
// is on the branch afterwards, whichever landed first (the squash is a
// commit of the same compare-and-swap loop, so it either folds a commit
// that came first into itself or the commit is applied on top of it).
TEST_F(SuperSquash, SquashesRacingCommitsOfAnotherServerLoseNoCommit) {
  startServer();
  ASSERT_EQ(createRepo("acme/race").status, 200);
  auto other = startAnother();
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] { return callAt(*other, "GET", "/api/whoami-v2").status == 200; }));
  constexpr int kCommits = 12;
  std::thread committer([&] {
    for (int i = 0; i < kCommits; ++i) {
      auto c = callAt(*other, "POST", "/api/models/acme/race/commit/main",
                      accesstest::commitBody("f" + std::to_string(i) + ".txt", std::to_string(i)));
      EXPECT_EQ(c.status, 200) << c.body;
    }
  });
  for (int i = 0; i < kCommits; ++i) {
    auto s = squash("acme/race", "main", "squash " + std::to_string(i));
    EXPECT_EQ(s.status, 200) << s.body;
  }
  committer.join();
  auto tree = call("GET", "/api/models/acme/race/tree/main");
  ASSERT_EQ(tree.status, 200);
  std::set<std::string> paths;
  for (const auto& e : tree.json()) paths.insert(e.value("path", ""));
  for (int i = 0; i < kCommits; ++i) EXPECT_TRUE(paths.contains("f" + std::to_string(i) + ".txt")) << i;
  // A squash's commit has no parent: the history ends at the last one,
  // with only commits of the other server after it.
  auto h = call("GET", "/api/models/acme/race/commits/main").json();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().value("title", ""), "squash " + std::to_string(kCommits - 1)) << h.dump();
  for (size_t i = 0; i + 1 < h.size(); ++i) EXPECT_EQ(h[i].value("title", ""), "a commit") << h.dump();
}

}  // namespace
