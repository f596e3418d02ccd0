// Writes that must be refused whole, against the real server and store:
// JSON bodies nested beyond the parser's bound, commit lines missing what
// they need, files under ".git", branch and tag names that a "/" would cut
// short, and a branch and a tag of one name. Each refusal is a 4xx that
// leaves every branch, tag and file where it was; a request for a pull
// request leaves the branch where it was too.
#include <algorithm>
#include <tuple>

#include "base/crypto.h"
#include "base/strings.h"
#include "integration/hub_fixture.h"

namespace {

using hubtest::Answer;

class WriteRefusalsTest : public hubtest::HubServerTest {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    if (IsSkipped()) return;
    startServer();
    ASSERT_EQ(createRepo("acme/demo").status, 200);
    put("acme/demo", {{"keep.txt", "kept bytes"}, {"w.bin", "weights"}});
  }

  std::string head(const std::string& branch = "main") {
    return call("GET", "/api/models/acme/demo/revision/" + branch).json().value("sha", "");
  }
  // Branch and tag names of the repository.
  std::pair<std::vector<std::string>, std::vector<std::string>> refNames() {
    auto refs = call("GET", "/api/models/acme/demo/refs").json();
    std::vector<std::string> branches, tags;
    for (const auto& b : refs["branches"]) branches.push_back(b["name"]);
    for (const auto& t : refs["tags"]) tags.push_back(t["name"]);
    std::sort(branches.begin(), branches.end());
    std::sort(tags.begin(), tags.end());
    return {branches, tags};
  }
  Answer commitBody(const std::string& target, const std::string& body) { return call("POST", target, body); }
};

// n arrays, one inside the other.
std::string nestedArrays(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
std::string nestedObjects(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += R"({"a":)";
  return s + "1" + std::string(n, '}');
}

// Nesting is bounded while a body is parsed, on every route that parses
// one: the server answers 400 and stays up. A commit header of 60,000
// nested objects (360 KB) used to overflow the connection thread's stack
// and end the process; on the other routes a deep member went unnoticed.
TEST_F(WriteRefusalsTest, DeeplyNestedBodiesAreRefusedAndTheServerStaysUp) {
  const std::string before = head();
  const auto keys = listKeys("repos/");
  const std::string deep = nestedArrays(100000);
  const std::string header = line("header", {{"summary", "s"}});
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"a commit header of 60,000 nested objects", "POST", "/api/models/acme/demo/commit/main",
       R"({"key":"header","value":)" + nestedObjects(60000) + "}"},
      {"a commit file line with a deep member", "POST", "/api/models/acme/demo/commit/main",
       header + "\n" + R"({"key":"file","value":{"path":"keep.txt","content":"","x":)" + deep + "}}"},
      {"preupload", "POST", "/api/models/acme/demo/preupload/main", R"({"files":[],"x":)" + deep + "}"},
      {"the LFS batch", "POST", "/acme/demo.git/info/lfs/objects/batch",
       R"({"operation":"upload","objects":[],"x":)" + deep + "}"},
      {"paths-info", "POST", "/api/models/acme/demo/paths-info/main", R"({"paths":["keep.txt"],"x":)" + deep + "}"},
      {"creation", "POST", "/api/repos/create", R"({"name":"deep","organization":"acme","x":)" + deep + "}"},
      {"settings", "PUT", "/api/models/acme/demo/settings", R"({"private":true,"x":)" + deep + "}"},
      {"a branch", "POST", "/api/models/acme/demo/branch/deep", R"({"x":)" + deep + "}"},
      {"a tag", "POST", "/api/models/acme/demo/tag/main", R"({"tag":"deep","x":)" + deep + "}"},
      {"deletion by body", "DELETE", "/api/repos/delete",
       R"({"name":"demo","organization":"acme","type":"model","x":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    base::Headers h;
    h.set("Content-Type", "application/json");
    auto a = call(c.method, c.target, c.body, std::move(h));
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_FALSE(a.json().value("error", "").empty()) << c.name << ": " << a.body.substr(0, 300);
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(listKeys("repos/"), keys);
  EXPECT_TRUE(listKeys("metadata/repo/acme/deep").empty());
  EXPECT_EQ(call("GET", "/api/models/acme/demo").json().value("private", true), false);
  EXPECT_EQ(download("acme/demo", "main", "keep.txt"), "kept bytes");
}

// Every member a commit line needs is there and of its kind, or the commit
// is refused and changes nothing. A file line without "content" used to
// answer 200 and empty the file.
TEST_F(WriteRefusalsTest, CommitLinesMissingOrMistypingAMemberChangeNothing) {
  const std::string before = head();
  const std::string oid = base::sha256Hex("weights");
  const std::string header = line("header", {{"summary", "s"}});
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a file without content", header + "\n" + R"({"key":"file","value":{"path":"keep.txt"}})"},
      {"a file without content as the only line", R"({"key":"file","value":{"path":"keep.txt"}})"},
      {"a file with null content", header + "\n" + R"({"key":"file","value":{"path":"keep.txt","content":null}})"},
      {"a file whose content is a number", header + "\n" + R"({"key":"file","value":{"path":"keep.txt","content":7}})"},
      {"a file without a path", header + "\n" + R"({"key":"file","value":{"content":"eA=="}})"},
      {"an LFS file without an oid", header + "\n" + R"({"key":"lfsFile","value":{"path":"keep.txt","size":7}})"},
      {"an LFS file whose oid is a list",
       header + "\n" + R"({"key":"lfsFile","value":{"path":"keep.txt","oid":["x"],"size":7}})"},
      {"an LFS file whose size is text", header + "\n" + R"({"key":"lfsFile","value":{"path":"keep.txt","oid":")" +
                                             oid + R"(","size":"7"}})"},
      {"a deleted file without a path", header + "\n" + R"({"key":"deletedFile","value":{}})"},
      {"a deleted file whose path is a number", header + "\n" + R"({"key":"deletedFile","value":{"path":1}})"},
      {"a deleted folder without a path", header + "\n" + R"({"key":"deletedFolder","value":{}})"},
      {"a line without a value", header + "\n" + R"({"key":"deletedFile"})"},
      {"a header without a summary", R"({"key":"header","value":{"description":"d"}})" "\n" +
                                         line("deletedFile", {{"path", "keep.txt"}})},
      {"a header whose summary is a number", R"({"key":"header","value":{"summary":1}})" "\n" +
                                                 line("deletedFile", {{"path", "keep.txt"}})},
      {"a header without a value", R"({"key":"header"})" "\n" + line("deletedFile", {{"path", "keep.txt"}})},
      {"a bad line after a good one", header + "\n" + line("deletedFile", {{"path", "keep.txt"}}) + "\n" +
                                          R"({"key":"file","value":{"path":"w.bin"}})"},
  };
  for (const auto& c : cases) {
    auto a = commitBody("/api/models/acme/demo/commit/main", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(download("acme/demo", "main", "keep.txt"), "kept bytes");
  EXPECT_EQ(download("acme/demo", "main", "w.bin"), "weights");
  // The lines the clients send still land: an empty file has content "".
  auto ok = commitBody("/api/models/acme/demo/commit/main",
                       header + "\n" + line("file", {{"path", "empty.txt"}, {"content", ""}, {"encoding", "base64"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(download("acme/demo", "main", "empty.txt"), "");
}

// The clients ask for a pull request with create_pr on preupload, commit
// and the Xet write token: whatever form the flag takes, the change goes to
// a new pull request and never onto the branch.
TEST_F(WriteRefusalsTest, PullRequestsNeverLandOnTheBranch) {
  const std::string before = head();
  const std::string body = line("header", {{"summary", "s"}}) + "\n" +
                           line("file", {{"path", "keep.txt"}, {"content", base::base64Encode("pr bytes")}});
  int opened = 0;
  for (const char* flag : {"1", "true", "True"}) {
    auto a = call("POST", std::string("/api/models/acme/demo/commit/main?create_pr=") + flag, body);
    ASSERT_EQ(a.status, 200) << flag << ": " << a.body;
    ++opened;
    EXPECT_EQ(a.json().value("pullRequestRevision", ""), "refs/pr/" + std::to_string(opened)) << a.body;
  }
  EXPECT_EQ(call("POST", "/api/models/acme/demo/preupload/main?create_pr=1",
                 R"({"files":[{"path":"keep.txt","size":8}]})")
                .status,
            201);
  EXPECT_EQ(call("GET", "/api/models/acme/demo/xet-write-token/main?create_pr=1").status, 200);
  EXPECT_EQ(head(), before);
  EXPECT_EQ(download("acme/demo", "main", "keep.txt"), "kept bytes");
  EXPECT_EQ(download("acme/demo", "refs%2Fpr%2F1", "keep.txt"), "pr bytes");
  // Not asking is asking for the branch.
  for (const char* flag : {"0", "false"}) {
    auto a = call("POST", std::string("/api/models/acme/demo/commit/main?create_pr=") + flag, body);
    ASSERT_EQ(a.status, 200) << flag << ": " << a.body;
    EXPECT_TRUE(a.json()["pullRequestUrl"].is_null());
  }
  EXPECT_EQ(download("acme/demo", "main", "keep.txt"), "pr bytes");
  EXPECT_EQ(call("GET", "/api/models/acme/demo/xet-write-token/main?create_pr=0").status, 200);
}

// ".git" is git's own: no file is added under it, in any letter case, on
// any route that adds files; a deletion there is only a missing path.
TEST_F(WriteRefusalsTest, NoFileIsAddedUnderAGitFolder) {
  const std::string before = head();
  const std::string header = line("header", {{"summary", "s"}});
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/api/models/acme/demo/commit/main",
       header + "\n" + line("file", {{"path", ".git/config"}, {"content", base::base64Encode("[core]")}})},
      {"POST", "/api/models/acme/demo/commit/main",
       header + "\n" + line("file", {{"path", "sub/.GIT/hooks/post-checkout"}, {"content", "eA=="}})},
      {"POST", "/api/models/acme/demo/commit/main", header + "\n" + lfsFile(".git/w.bin", "weights")},
      {"POST", "/api/models/acme/demo/preupload/main", R"({"files":[{"path":".git/config","size":6}]})"},
      {"POST", "/api/repos/create",
       R"({"name":"gitdir","organization":"acme","files":[{"path":".git/config","content":"W2NvcmVd"}]})"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body << ": " << a.body;
  }
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(listKeys("metadata/repo/acme/gitdir").empty());
  auto files = call("GET", "/api/models/acme/demo/tree/main?recursive=true").json();
  // No segment is ".git" in any case (".gitattributes" is a file like any other).
  for (const auto& f : files)
    for (const auto& segment : base::split(f["path"].get<std::string>(), '/'))
      EXPECT_NE(base::toLower(segment), ".git") << f;
  // A download never reaches a ".git" path; names that only look alike are
  // files like any other.
  auto got = call("GET", "/acme/demo/resolve/main/.git/config");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.header("X-Error-Code"), "EntryNotFound");
  auto attrs = commitBody("/api/models/acme/demo/commit/main",
                          header + "\n" + line("file", {{"path", ".gitattributes"}, {"content", "eA=="}}));
  EXPECT_EQ(attrs.status, 200) << attrs.body;
  EXPECT_EQ(commitBody("/api/models/acme/demo/commit/main",
                       header + "\n" + line("deletedFile", {{"path", ".git/config"}}))
                .status,
            404);
}

// Every route that takes a branch, tag or revision acts on the whole name
// sent, escaped "/" or not, never on a shorter one: DELETE .../branch/keep/other
// used to delete keep, POST .../branch/feat/x made feat, and a commit to
// dev/ignored landed on dev.
TEST_F(WriteRefusalsTest, BranchAndTagNamesAreTakenWhole) {
  for (const char* b : {"keep", "dev", "other"})
    ASSERT_EQ(call("POST", std::string("/api/models/acme/demo/branch/") + b).status, 201);
  ASSERT_EQ(callJSON("POST", "/api/models/acme/demo/tag/main", {{"tag", "v1"}}).status, 200);
  const std::string devHead = head("dev");
  const std::string body = line("header", {{"summary", "s"}}) + "\n" +
                           line("file", {{"path", "keep.txt"}, {"content", base::base64Encode("elsewhere")}});

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"deleting a branch below keep", "DELETE", "/api/models/acme/demo/branch/keep/other", "", 404},
      {"deleting an escaped branch below keep", "DELETE", "/api/models/acme/demo/branch/keep%2Fother", "", 404},
      {"deleting keep with a trailing slash", "DELETE", "/api/models/acme/demo/branch/keep/", "", 400},
      // The id's "/" escaped: the route matched the decoded path, so the
      // name is still keep/other, never other.
      {"deleting below keep, the id's slash escaped", "DELETE", "/api/models/acme%2Fdemo/branch/keep/other", "", 404},
      {"a commit below dev, the id's slash escaped", "POST", "/api/models/acme%2Fdemo/commit/dev/other", body, 404},
      {"deleting a tag below v1", "DELETE", "/api/models/acme/demo/tag/v1/x", "", 404},
      {"a commit to a branch below dev", "POST", "/api/models/acme/demo/commit/dev/ignored", body, 404},
      {"a commit to an escaped branch below dev", "POST", "/api/models/acme/demo/commit/dev%2Fignored", body, 404},
      {"a tag of a revision below dev", "POST", "/api/models/acme/demo/tag/dev/ignored", R"({"tag":"v2"})", 404},
      {"paths-info of a revision below dev", "POST", "/api/models/acme/demo/paths-info/dev/ignored",
       R"({"paths":["keep.txt"]})", 404},
      {"the history of a revision below dev", "GET", "/api/models/acme/demo/commits/dev/ignored", "", 404},
  };
  for (const auto& c : cases) {
    base::Headers h;
    h.set("Content-Type", "application/json");
    auto a = call(c.method, c.target, c.body, std::move(h));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  auto [branches, tags] = refNames();
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "keep", "main", "other"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"v1"}));
  EXPECT_EQ(head("dev"), devHead);
  EXPECT_EQ(head("other"), devHead);

  // The whole name is made and used, its "/" escaped or not.
  auto made = call("POST", "/api/models/acme/demo/branch/feat/x");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["revision"], "feat/x");
  ASSERT_EQ(call("POST", "/api/models/acme/demo/branch/feat%2Fy").status, 201);
  std::tie(branches, tags) = refNames();
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "feat/x", "feat/y", "keep", "main", "other"}));
  auto landed = call("POST", "/api/models/acme/demo/commit/feat%2Fx", body);
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(download("acme/demo", "feat%2Fx", "keep.txt"), "elsewhere");
  EXPECT_EQ(download("acme/demo", "main", "keep.txt"), "kept bytes");
  auto raw = call("POST", "/api/models/acme/demo/commit/feat/y", body);
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(download("acme/demo", "feat%2Fy", "keep.txt"), "elsewhere");
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/paths-info/feat/x", {{"paths", {"keep.txt"}}}).json().size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/models/acme/demo/branch/feat/x").status, 200);
  std::tie(branches, tags) = refNames();
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "feat/y", "keep", "main", "other"}));
}

// A branch and a tag never share a name, as in git: the bare name would
// name the movable branch and hide the tag.
TEST_F(WriteRefusalsTest, ABranchAndATagNeverShareAName) {
  ASSERT_EQ(callJSON("POST", "/api/models/acme/demo/tag/main", {{"tag", "v1"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/models/acme/demo/branch/dev").status, 201);
  const std::string tagged = head("v1");
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  } cases[] = {
      {"a branch named as a tag", "/api/models/acme/demo/branch/v1", ""},
      {"a branch named as a tag, overwriting", "/api/models/acme/demo/branch/v1", R"({"overwrite":true})"},
      {"a tag named as a branch", "/api/models/acme/demo/tag/main", R"({"tag":"dev"})"},
      {"a tag named as the default branch", "/api/models/acme/demo/tag/main", R"({"tag":"main"})"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", c.target, c.body);
    EXPECT_EQ(a.status, 409) << c.name << ": " << a.body;
    EXPECT_NE(a.json().value("error", "").find("cannot have the same name"), std::string::npos) << a.body;
  }
  auto [branches, tags] = refNames();
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "main"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"v1"}));
  // The tag still names what it named, after a commit to main.
  put("acme/demo", {{"later.txt", "later"}});
  EXPECT_EQ(head("v1"), tagged);
}

}  // namespace
