// Commits are git's own: every commit, tree and blob id the server answers
// is the one Debian's git computes for the same object. The objects the
// server stored are handed to `git hash-object`, the root tree is made
// again with `git mktree` from the API's own tree items, and `git fsck`
// checks the whole history is complete; `git log` and `git ls-tree` then
// agree with the API's commit list and tree listing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "commits/model.h"
#include "git/objects.h"
#include "integration/hub_fixture.h"

namespace {

using hubtest::Answer;

// The output of a shell command (stdout), and whether it exited with 0.
struct Ran {
  bool ok = false;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.ok = ::pclose(p) == 0;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class GitIdsTest : public hubtest::HubServerTest {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    if (IsSkipped()) return;
    if (!run("git --version").ok) GTEST_SKIP() << "git is not installed";
    startServer();
    repo_ = workDir_ / "check.git";
    ASSERT_TRUE(run("git init -q --bare " + repo_.string()).ok);
  }

  std::optional<std::string> stored(const std::string& name) { return getObject(name); }

  // Writes `body` as an object of `type` into the check repository; the
  // id git gives it.
  std::string hashObject(const std::string& type, const std::string& body) {
    const auto file = workDir_ / ("object-" + std::to_string(n_++));
    std::ofstream(file, std::ios::binary) << body;
    return trimmed(run("git --git-dir=" + repo_.string() + " hash-object -w -t " + type + " " + file.string()).out);
  }

  // Hands every object a commit reaches to git; the ids it checked.
  void copyCommit(const std::string& prefix, const std::string& id) {
    if (!seen_.insert(id).second) return;
    auto encoded = stored(prefix + "git/objects/" + id);
    ASSERT_TRUE(encoded) << "no git object for commit " << id;
    auto object = git::parseObject(*encoded);
    ASSERT_TRUE(object);
    ASSERT_EQ(object->kind, git::Kind::kCommit);
    EXPECT_EQ(hashObject("commit", std::string(object->body)), id);
    auto commit = git::parseCommit(object->body);
    ASSERT_TRUE(commit);
    copyTree(prefix, commit->tree.hex());
    for (const auto& p : commit->parents) copyCommit(prefix, p.hex());
  }

  void copyTree(const std::string& prefix, const std::string& id) {
    if (!seen_.insert(id).second) return;
    auto encoded = stored(prefix + "git/objects/" + id);
    ASSERT_TRUE(encoded) << "no git object for tree " << id;
    auto object = git::parseObject(*encoded);
    ASSERT_TRUE(object);
    ASSERT_EQ(object->kind, git::Kind::kTree);
    EXPECT_EQ(hashObject("tree", std::string(object->body)), id);
    auto entries = git::parseTree(object->body);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.mode == git::Mode::kTree) {
        copyTree(prefix, e.oid.hex());
        continue;
      }
      if (!seen_.insert(e.oid.hex()).second) continue;
      auto record = stored(prefix + "git/blobs/" + e.oid.hex());
      ASSERT_TRUE(record) << "no blob record for " << e.name;
      auto blob = nlohmann::json::parse(*record);
      const std::string sha = blob["sha256"];
      std::string bytes;
      if (blob["lfs"].get<bool>()) {
        bytes = commits::lfsPointer(sha, blob["size"].get<int64_t>());
      } else {
        auto content = stored(prefix + "objects/" + sha);
        ASSERT_TRUE(content) << "no content for " << e.name;
        bytes = *content;
      }
      EXPECT_EQ(hashObject("blob", bytes), e.oid.hex()) << e.name;
    }
  }

  std::string git(const std::string& args) {
    auto r = run("git --git-dir=" + repo_.string() + " " + args + " 2>&1");
    EXPECT_TRUE(r.ok) << args << ": " << r.out;
    return r.out;
  }

  static std::string fileLine(const std::string& path, const std::string& bytes) {
    return line("file", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}});
  }
  std::string lfsLine(const std::string& path, const std::string& bytes) {
    upload("acme/gitids", bytes);
    return lfsFile(path, bytes);
  }

  std::filesystem::path repo_;
  std::set<std::string> seen_;
  int n_ = 0;
};

TEST_F(GitIdsTest, GitReproducesEveryIdTheServerAnswers) {
  ASSERT_EQ(createRepo("acme/gitids").status, 200);
  const std::string weights(3000, 'w');
  ASSERT_EQ(commit("acme/gitids", {fileLine("README.md", "# hello\n"), fileLine("src/a/b/c.py", "print(1)\n"),
                                   fileLine("src/a/d.py", "x = 2\n"), fileLine("a.txt", "a"),
                                   fileLine("a-b/c.txt", "ab"), lfsLine("weights/model.bin", weights)})
                .status,
            200);
  // A commit that changes one file deep down and removes another.
  auto second = commit("acme/gitids", {fileLine("src/a/b/c.py", "print(2)\n"),
                                       line("deletedFile", {{"path", "a.txt"}})});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string head = second.json().value("commitOid", "");

  auto history = call("GET", "/api/models/acme/gitids/commits/main");
  ASSERT_EQ(history.status, 200) << history.body;
  std::vector<std::string> apiIds;
  for (const auto& c : history.json()) apiIds.push_back(c["id"]);
  ASSERT_EQ(apiIds.size(), 3u) << "creation, then two commits";
  EXPECT_EQ(apiIds.front(), head);

  const std::string prefix = "repos/models/acme/gitids/";
  copyCommit(prefix, head);
  git("update-ref refs/heads/main " + head);
  git("fsck --strict --no-dangling");
  EXPECT_EQ(base::split(trimmed(git("log --format=%H main")), '\n'), apiIds);

  // Each file's "oid" in the API's recursive tree is git's blob id there.
  auto tree = call("GET", "/api/models/acme/gitids/tree/main?recursive=true");
  ASSERT_EQ(tree.status, 200) << tree.body;
  std::map<std::string, std::string> apiFiles;
  for (const auto& item : tree.json())
    if (item["type"] == "file") apiFiles[item["path"]] = item["oid"];
  std::map<std::string, std::string> gitFiles;
  for (const auto& l : base::split(trimmed(git("ls-tree -r main")), '\n')) {
    // "100644 blob <oid>\t<path>"
    const auto tab = l.find('\t');
    gitFiles[l.substr(tab + 1)] = l.substr(12, 40);
  }
  EXPECT_EQ(apiFiles, gitFiles);
  EXPECT_FALSE(apiFiles.contains("a.txt"));

  // The root tree made again by git from the API's top-level items.
  auto top = call("GET", "/api/models/acme/gitids/tree/main");
  ASSERT_EQ(top.status, 200);
  std::string listing;
  for (const auto& item : top.json()) {
    const bool dir = item["type"] == "directory";
    listing += std::string(dir ? "040000 tree " : "100644 blob ") + item["oid"].get<std::string>() + "\t" +
               item["path"].get<std::string>() + "\n";
  }
  const auto input = workDir_ / "mktree";
  std::ofstream(input) << listing;
  const std::string rootTree = trimmed(git("mktree < " + input.string()));
  EXPECT_EQ(trimmed(git("rev-parse main^{tree}")), rootTree);

  // And the commit itself from its parts with git commit-tree: its tree,
  // parent, author and committer (name, address, time) and message.
  const std::string raw = git("cat-file commit " + head);
  const auto authorAt = raw.find("\nauthor ");
  ASSERT_NE(authorAt, std::string::npos) << raw;
  const std::string author = raw.substr(authorAt + 8, raw.find('\n', authorAt + 1) - authorAt - 8);
  const auto lt = author.find(" <"), gt = author.find("> ");
  ASSERT_TRUE(lt != std::string::npos && gt != std::string::npos) << author;
  const std::string name = author.substr(0, lt), email = author.substr(lt + 2, gt - lt - 2),
                    date = author.substr(gt + 2);
  const auto messageFile = workDir_ / "message";
  std::ofstream(messageFile) << raw.substr(raw.find("\n\n") + 2);
  const std::string env = "GIT_AUTHOR_NAME='" + name + "' GIT_AUTHOR_EMAIL='" + email + "' GIT_AUTHOR_DATE='" + date +
                          "' GIT_COMMITTER_NAME='" + name + "' GIT_COMMITTER_EMAIL='" + email +
                          "' GIT_COMMITTER_DATE='" + date + "' ";
  auto made = run(env + "git --git-dir=" + repo_.string() + " commit-tree " + rootTree + " -p " + apiIds[1] +
                  " -F " + messageFile.string());
  ASSERT_TRUE(made.ok) << made.out;
  EXPECT_EQ(trimmed(made.out), head);
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "a commit\n");
}

}  // namespace
