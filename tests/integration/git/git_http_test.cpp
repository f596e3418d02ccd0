// Debian's git against the server binary and the real store: repositories
// made through the API clone (whole and --depth 1, protocol v2 and v0)
// with `git log` equal to the API's commit list, fetch after an API commit,
// and a push lands as commits the API lists and downloads; an LFS pointer
// whose content was never uploaded is refused with the reason, a read
// token cannot push, a private repository is unseen.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "integration/access/fixture.h"

namespace {

namespace fs = std::filesystem;

// Wraps a string in single quotes so the shell that std::system starts takes it as one literal
// word. A quote inside has to close the string, add an escaped quote and open it again: it's
// becomes 'it'\''s'.
std::string gsh(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string instead of an
// error, so a missing file shows up as a failed comparison in the test.
std::string gslurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git ends the id that rev-parse prints with a newline. It has to go before the id is used as a
// revision in a URL or compared with a bare 40-digit id.
std::string gchomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ok is true just for a normal exit with status 0. err keeps git's stderr, where the tests look
// for the reason of a refusal.
struct GitOut {
  bool ok = false;
  std::string out, err;
};

// The int parameter is the git protocol version, which git() passes on the command line of each
// run. Tests set up a repository through the API, work on clones below home_, and compare what git
// sees with what the API answers.
class GitOverHttpTest : public accesstest::AccessTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns just from that function, so it is
    // checked here before a directory is made and the server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = workDir_ / "git-home";
    fs::create_directories(home_);
    startServer();
  }

  // git in `cwd` as the token `tok` ("" for none), no prompts, HOME apart.
  GitOut git(const fs::path& cwd, const std::string& args, const std::string& tok) {
    // Every run writes to the same two files and reads them back before returning, so runs in one
    // test must follow one another. They lie beside the clones, not in them, so add -A does not
    // pick them up.
    const fs::path out = home_ / ".out", err = home_ / ".err";
    std::string auth;
    // A -c before the subcommand holds for this one run and is not saved in the clone's config, so
    // each later fetch or push has to be given the token again.
    if (!tok.empty()) auth = "-c http.extraHeader=" + gsh("Authorization: Bearer " + tok) + " ";
    // args goes into the shell line as it is, so callers quote what needs it. Dropping GIT_DIR,
    // moving HOME and turning off the system config keep the machine's own git setup, such as a
    // system-wide git-lfs filter, out of the result. The author and committer variables are there
    // because that HOME has no identity to commit with. With prompts off and stdin empty, a
    // refused login fails instead of waiting for input.
    const std::string cmd = "cd " + gsh(cwd.string()) + " && env -u GIT_DIR HOME=" + gsh(home_.string()) +
                            " GIT_TERMINAL_PROMPT=0 GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Ann"
                            " GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann"
                            " GIT_COMMITTER_EMAIL=ann@example.com git -c protocol.version=" +
                            std::to_string(GetParam()) + " " + auth + args + " >" + gsh(out.string()) + " 2>" +
                            gsh(err.string()) + " </dev/null";
    const int status = std::system(cmd.c_str());
    // std::system gives -1 when no child could be started, and a wait status otherwise. That
    // status holds an exit code only if the shell exited normally, hence the test of WIFEXITED
    // before WEXITSTATUS.
    return GitOut{status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, gslurp(out), gslurp(err)};
  }
  GitOut git(const fs::path& cwd, const std::string& args) { return git(cwd, args, token()); }
  // dest is relative to home_ and is not quoted, so it must be a plain word. A null tok means the
  // default token, while a pointer to an empty string clones without credentials.
  GitOut clone(const std::string& path, const std::string& dest, const std::string& extra = "",
               const std::string* tok = nullptr) {
    return git(home_, "clone " + extra + " " + gsh(baseUrl() + "/" + path) + " " + dest, tok ? *tok : token());
  }

  // The API's history of a branch, newest first.
  std::string apiLog(const std::string& id, const std::string& branch = "main") {
    auto a = call("GET", "/api/models/" + id + "/commits/" + branch);
    EXPECT_EQ(a.status, 200) << a.body;
    std::string out;
    // One id and a newline per commit is exactly the output of git log --format=%H, so the two can
    // be compared without trimming.
    for (const auto& c : a.json()) out += c.value("id", "") + "\n";
    return out;
  }

  // Returns void because ASSERT_EQ needs it; a failure here ends this helper but not the test that
  // called it. LFS contents are uploaded before the commit that refers to them, and all files land
  // in a single commit.
  void makeRepoWith(const std::string& id, const std::map<std::string, std::string>& regular,
                    const std::map<std::string, std::string>& lfs) {
    ASSERT_EQ(createRepo(id).status, 200);
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : regular) lines.push_back(accesstest::inlineFile(path, bytes));
    for (const auto& [path, bytes] : lfs) {
      upload(id, bytes);
      lines.push_back(lfsFile(path, bytes));
    }
    auto c = commit(id, lines);
    ASSERT_EQ(c.status, 200) << c.body;
  }

  fs::path home_;
};

TEST_P(GitOverHttpTest, CloneOfAnApiRepositoryMatchesTheApi) {
  const std::string big(300000, 'w');
  makeRepoWith("acme/clone", {{"README.md", "# hi\n"}, {"src/deep/er/a.py", "print(1)\n"}, {".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"}},
               {{"weights.bin", big}});
  auto second = commit("acme/clone", {accesstest::inlineFile("src/b.py", "print(2)\n")});
  ASSERT_EQ(second.status, 200) << second.body;

  for (const std::string path : {"acme/clone.git", "acme/clone"}) {
    // The length of the path keeps the two destinations apart: acme/clone.git has 14 characters
    // and goes to c14, acme/clone has 10 and goes to c10.
    const std::string dest = "c" + std::to_string(path.size());
    auto r = clone(path, dest);
    ASSERT_TRUE(r.ok) << r.err;
    const fs::path dir = home_ / dest;
    EXPECT_EQ(git(dir, "log --format=%H").out, apiLog("acme/clone"));
    EXPECT_EQ(gslurp(dir / "src/deep/er/a.py"), "print(1)\n");
    EXPECT_EQ(gslurp(dir / "src/b.py"), "print(2)\n");
    // The LFS file arrives as its pointer (no git-lfs filter configured here).
    EXPECT_EQ(gslurp(dir / "weights.bin"), "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                                               base::sha256Hex(big) + "\nsize " + std::to_string(big.size()) + "\n");
    // fsck checks the objects the clone received, so a malformed tree or commit fails here even if
    // the checkout looked right.
    auto fsck = git(dir, "fsck --strict --no-dangling");
    EXPECT_TRUE(fsck.ok) << fsck.out << fsck.err;
  }
  auto shallow = clone("acme/clone.git", "shallow", "--depth 1");
  ASSERT_TRUE(shallow.ok) << shallow.err;
  // The first 41 characters are the newest id, 40 hex digits, and its newline: the whole log of a
  // clone of depth 1.
  EXPECT_EQ(git(home_ / "shallow", "log --format=%H").out, apiLog("acme/clone").substr(0, 41));
  EXPECT_EQ(gchomp(git(home_ / "shallow", "rev-parse --is-shallow-repository").out), "true");
  EXPECT_TRUE(git(home_ / "shallow", "fsck --no-dangling").ok);
}

TEST_P(GitOverHttpTest, FetchSeesAnApiCommit) {
  makeRepoWith("acme/fetch", {{"a.txt", "a\n"}}, {});
  ASSERT_TRUE(clone("acme/fetch.git", "c").ok);
  auto c = commit("acme/fetch", {accesstest::inlineFile("b.txt", "b\n")});
  ASSERT_EQ(c.status, 200) << c.body;
  // The clone has no commits of its own, so --ff-only succeeds just when the API's commit descends
  // from the head that was cloned.
  auto r = git(home_ / "c", "pull -q --ff-only");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(gslurp(home_ / "c/b.txt"), "b\n");
  EXPECT_EQ(git(home_ / "c", "log --format=%H").out, apiLog("acme/fetch"));
}

TEST_P(GitOverHttpTest, PushedCommitsAreTheApisAndDownload) {
  makeRepoWith("acme/push", {{"a.txt", "a\n"}}, {});
  ASSERT_TRUE(clone("acme/push.git", "c").ok);
  const fs::path dir = home_ / "c";
  fs::create_directories(dir / "docs");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before git add reads it.
  std::ofstream(dir / "docs/new.md") << "pushed\n";
  ASSERT_TRUE(git(dir, "add -A").ok);
  ASSERT_TRUE(git(dir, "commit -q -m 'a pushed commit'").ok);
  auto r = git(dir, "push origin main");
  ASSERT_TRUE(r.ok) << r.err;
  const std::string head = gchomp(git(dir, "rev-parse HEAD").out);
  // Equal logs mean the push kept the commit ids git computed; commits rewritten on the server
  // would have other ids.
  EXPECT_EQ(apiLog("acme/push"), git(dir, "log --format=%H").out);
  EXPECT_EQ(download("acme/push", "main", "docs/new.md"), "pushed\n");
  // The pushed id works as a revision, and a.txt, which came with the API's commit, is still in
  // its tree.
  EXPECT_EQ(download("acme/push", head, "a.txt"), "a\n");
  // The lists show main's pushed head, as after an API commit.
  bool listed = false;
  for (const auto& item : call("GET", "/api/models?author=acme").json())
    if (item.value("id", "") == "acme/push") {
      listed = true;
      EXPECT_EQ(item.value("sha", ""), head) << item.dump();
    }
  // Without this flag a list that lacks the repository would pass, as the loop would compare
  // nothing.
  EXPECT_TRUE(listed);

  // A new branch, then a refused non-fast-forward and a forced push.
  ASSERT_TRUE(git(dir, "checkout -q -b topic").ok);
  std::ofstream(dir / "t.txt") << "t\n";
  ASSERT_TRUE(git(dir, "add -A").ok);
  ASSERT_TRUE(git(dir, "commit -q -m topic").ok);
  ASSERT_TRUE(git(dir, "push -q origin topic").ok);
  EXPECT_EQ(download("acme/push", "topic", "t.txt"), "t\n");
  // Amending replaces the commit already pushed, so the remote topic is no longer an ancestor of
  // the local one.
  ASSERT_TRUE(git(dir, "commit -q --amend -m rewritten").ok);
  r = git(dir, "push origin topic");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("non-fast-forward"), std::string::npos) << r.err;
  r = git(dir, "push -f origin topic");
  ASSERT_TRUE(r.ok) << r.err;
  // The log ends each id with a newline; 40 characters take the newest id alone, to match the
  // trimmed rev-parse.
  EXPECT_EQ(apiLog("acme/push", "topic").substr(0, 40), gchomp(git(dir, "rev-parse topic").out));

  // An annotated tag becomes the API's tag; a branch goes by push.
  ASSERT_TRUE(git(dir, "tag -a v1 -m 'first release' main").ok);
  // One push carries two changes: v1 is created, and the empty source before :topic deletes that
  // branch.
  r = git(dir, "push origin v1 :topic");
  ASSERT_TRUE(r.ok) << r.err;
  auto refs = call("GET", "/api/models/acme/push/refs");
  ASSERT_EQ(refs.status, 200) << refs.body;
  ASSERT_EQ(refs.json()["tags"].size(), 1u) << refs.body;
  // An annotated tag is an object with its own id. The API has to give the commit it points to,
  // main's head, not the id of the tag object.
  EXPECT_EQ(refs.json()["tags"][0]["targetCommit"], head) << refs.body;
  for (const auto& b : refs.json()["branches"]) EXPECT_NE(b["name"], "topic") << refs.body;

  // main stays; a stale clone's push after an API commit is refused.
  r = git(dir, "push origin :main");
  EXPECT_FALSE(r.ok);
  // This clone is taken before the API commit and then gets a commit of its own, so the two
  // histories diverge and its push is no fast-forward.
  ASSERT_TRUE(clone("acme/push.git", "stale").ok);
  ASSERT_EQ(commit("acme/push", {accesstest::inlineFile("api.txt", "api\n")}).status, 200);
  ASSERT_TRUE(git(home_ / "stale", "commit -q --allow-empty -m late").ok);
  r = git(home_ / "stale", "push origin main");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(download("acme/push", "main", "api.txt"), "api\n");
}

TEST_P(GitOverHttpTest, FirstPushIntoAnEmptyRepository) {
  ASSERT_EQ(createRepo("acme/empty").status, 200);
  auto r = clone("acme/empty.git", "c");
  ASSERT_TRUE(r.ok) << r.err;
  std::ofstream(home_ / "c/first.txt") << "first\n";
  ASSERT_TRUE(git(home_ / "c", "add -A").ok);
  ASSERT_TRUE(git(home_ / "c", "commit -q -m first").ok);
  // The push needs a local branch named main. home_ sets no init.defaultBranch, so the clone has
  // to learn the name from the server unless it is git's own default.
  r = git(home_ / "c", "push origin main");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(apiLog("acme/empty"), git(home_ / "c", "log --format=%H").out);
  EXPECT_EQ(download("acme/empty", "main", "first.txt"), "first\n");
}

TEST_P(GitOverHttpTest, LfsPointersNeedTheirContent) {
  makeRepoWith("acme/lfs", {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"}}, {});
  ASSERT_TRUE(clone("acme/lfs.git", "c").ok);
  const fs::path dir = home_ / "c";
  const std::string held = "content uploaded through the batch", missing = "content never uploaded";
  // Builds by hand the pointer text that git-lfs would commit. No LFS filter is configured in this
  // test, so git add stores the text unchanged despite the filter=lfs attribute.
  auto pointer = [](const std::string& bytes) {
    return "version https://git-lfs.github.com/spec/v1\noid sha256:" + base::sha256Hex(bytes) + "\nsize " +
           std::to_string(bytes.size()) + "\n";
  };
  std::ofstream(dir / "missing.bin") << pointer(missing);
  ASSERT_TRUE(git(dir, "add -A").ok);
  ASSERT_TRUE(git(dir, "commit -q -m missing").ok);
  auto r = git(dir, "push origin main");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("LFS object " + base::sha256Hex(missing)), std::string::npos) << r.err;

  // Drops the refused commit. Left in the history, it would go along with the next push and have
  // that one refused too.
  ASSERT_TRUE(git(dir, "reset -q --hard HEAD~1").ok);
  upload("acme/lfs", held);
  std::ofstream(dir / "held.bin") << pointer(held);
  ASSERT_TRUE(git(dir, "add -A").ok);
  ASSERT_TRUE(git(dir, "commit -q -m held").ok);
  r = git(dir, "push origin main");
  ASSERT_TRUE(r.ok) << r.err;
  // The commit holds just the pointer, yet the API's download gives the uploaded content.
  EXPECT_EQ(download("acme/lfs", "main", "held.bin"), held);
}

TEST_P(GitOverHttpTest, WhoMay) {
  makeRepoWith("acme/who", {{"a.txt", "a\n"}}, {});
  auto made = callJSON("POST", "/api/repos/create",
                       {{"name", "hidden"}, {"organization", "acme"}, {"type", "model"}, {"private", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string reader = named("git-reader", "read");
  const std::string outsider = named("git-outsider", "read", {"rival"});
  ASSERT_TRUE(clone("acme/who.git", "r", "", &reader).ok);
  ASSERT_TRUE(git(home_ / "r", "commit -q --allow-empty -m nope", reader).ok);
  auto r = git(home_ / "r", "push origin main", reader);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("403"), std::string::npos) << r.err;

  // A mirrored repository is refused with the reason.
  hub().addModel("upstream/model").file("a.txt", "a");
  auto mirrored = clone("upstream/model.git", "m");
  EXPECT_FALSE(mirrored.ok);
  // git prints "remote error:" before a message that the server sends inside the git protocol, so
  // this also checks that the reason arrives that way and not as a bare HTTP status.
  EXPECT_NE(mirrored.err.find("remote error: git clone and push of a mirrored repository are not offered"),
            std::string::npos)
      << mirrored.err;

  auto hidden = clone("acme/hidden.git", "h", "", &outsider);
  // Both clones may use h, because git removes the directory it made when a clone fails.
  auto missing = clone("acme/nothing.git", "h", "", &outsider);
  EXPECT_FALSE(hidden.ok);
  EXPECT_FALSE(missing.ok);
  const size_t at = hidden.err.find("hidden");
  ASSERT_NE(at, std::string::npos) << hidden.err;
  // Puts "nothing" in place of the 6 letters of "hidden" and expects the very same text, so an
  // outsider cannot tell a private repository from one that does not exist.
  EXPECT_EQ(hidden.err.substr(0, at) + "nothing" + hidden.err.substr(at + 6), missing.err);
}

// With Debian's git-lfs: a clone's checkout fetches the LFS files' bytes
// through the batch (and `git lfs pull` those of a --depth 1 clone), and a
// pushed LFS file goes up through the batch before the push, then
// downloads through the API.
TEST_P(GitOverHttpTest, GitLfsClonesAndPushesLargeFiles) {
  if (GetParam() != 2) GTEST_SKIP() << "the LFS transfer does not depend on the protocol version";
  if (!git(home_, "lfs version").ok) GTEST_SKIP() << "git-lfs is not installed";
  // Writes the filter settings to the global config, which is in home_ here, so the clones below
  // run git-lfs.
  ASSERT_TRUE(git(home_, "lfs install --skip-repo").ok);
  const std::string weights = base::randomBytes(300 * 1024);
  // No .gitattributes is passed, though git-lfs acts just on paths marked filter=lfs. The checkout
  // and the add below therefore rely on attributes the repository has itself.
  makeRepoWith("acme/lfs", {{"README.md", "# weights\n"}}, {{"weights/model.bin", weights}});

  // The token as git users give it: in the address, sent as Basic after
  // the challenge, to this server only (an http.extraHeader would go to
  // the store's presigned links too, which refuse a second credential).
  std::string remote = baseUrl();
  // The 3 skips "://", which puts the credentials right before the host. The clone keeps this
  // address as origin, so the later pull and push are given an empty token.
  remote.insert(remote.find("://") + 3, "user:" + token() + "@");
  auto full = git(home_, "clone " + gsh(remote + "/acme/lfs.git") + " full", "");
  ASSERT_TRUE(full.ok) << full.err;
  EXPECT_EQ(gslurp(home_ / "full/weights/model.bin"), weights) << "the checkout has the bytes, not the pointer";
  // Excluding every path makes the checkout leave pointers. The setting holds for this run, and
  // the pull below clears it again to fetch the contents. The star stays literal because no file
  // name in home_ matches the whole word.
  auto shallow = git(home_, "-c lfs.fetchexclude=* clone --depth 1 " + gsh(remote + "/acme/lfs") + " shallow", "");
  ASSERT_TRUE(shallow.ok) << shallow.err;
  EXPECT_NE(gslurp(home_ / "shallow/weights/model.bin"), weights);
  auto pulled = git(home_ / "shallow", "-c lfs.fetchexclude= lfs pull", "");
  ASSERT_TRUE(pulled.ok) << pulled.err;
  EXPECT_EQ(gslurp(home_ / "shallow/weights/model.bin"), weights);

  const std::string more = base::randomBytes(200 * 1024);
  std::ofstream(home_ / "full/weights/more.bin", std::ios::binary) << more;
  ASSERT_TRUE(git(home_ / "full", "add -A").ok);
  ASSERT_TRUE(git(home_ / "full", "commit -q -m 'more weights'").ok);
  auto pushed = git(home_ / "full", "push origin main", "");
  ASSERT_TRUE(pushed.ok) << pushed.err;
  EXPECT_EQ(download("acme/lfs", "main", "weights/more.bin"), more);
  // The tree says it is an LFS file, with its sha256.
  auto info = callJSON("POST", "/api/models/acme/lfs/paths-info/main", {{"paths", {"weights/more.bin"}}});
  ASSERT_EQ(info.status, 200) << info.body;
  ASSERT_EQ(info.json().size(), 1u) << info.body;
  // The download above would also match if the file had been pushed as an ordinary blob; the lfs
  // entry shows that it went in as a pointer.
  EXPECT_EQ(info.json()[0]["lfs"]["oid"], base::sha256Hex(more)) << info.body;
  EXPECT_EQ(apiLog("acme/lfs"), git(home_ / "full", "log --format=%H").out);
}

// Runs each test once per protocol version, with v2 or v0 at the end of its name.
INSTANTIATE_TEST_SUITE_P(Protocols, GitOverHttpTest, ::testing::Values(2, 0),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
