// Git's smart HTTP protocol end to end: Debian's git against the real
// route table and web server on loopback, over an in-memory git backend
// loaded from a real bare repository. Clones (full and --depth 1, protocol
// v2 and v0), fetches after new commits, pushes (new branch, refused
// non-fast-forward, forced, deletions), and who may do what.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "hub/git_http.h"
#include "support/memory_bucket.h"
#include "support/memory_git.h"
#include "tessary/routes.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s' and nothing in it is expanded.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string rather
// than an error.
std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder, HOME of every git run, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template has to sit in a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tessary-githttp-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp";
    dir_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
    // is ignored.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

struct GitRun {
  // True when the command ended by itself with exit status 0.
  bool ok = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs git in `cwd` with a clean environment: no prompts, HOME in the
// temporary folder, fixed identities.
GitRun git(const TempDir& home, const fs::path& cwd, const std::string& args) {
  // Runs with the same home share these two files and each run overwrites them, so git() must not
  // be called from two threads at once. The output is copied into the result before the next run.
  const fs::path out = home.path() / ".out", err = home.path() / ".err";
  // GIT_DIR and GIT_WORK_TREE are unset because they would point git away from `cwd`. `args` goes
  // to the shell as it is, so callers quote with shq() whatever holds spaces or special
  // characters. Standard input is /dev/null so that nothing can wait for typing.
  const std::string cmd = "cd " + shq(cwd.string()) + " && env -u GIT_DIR -u GIT_WORK_TREE HOME=" +
                          shq(home.path().string()) +
                          " GIT_TERMINAL_PROMPT=0 GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com"
                          " GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.com git -c init.defaultBranch=main " +
                          args + " >" + shq(out.string()) + " 2>" + shq(err.string()) + " </dev/null";
  const int status = std::system(cmd.c_str());
  GitRun r;
  // std::system gives a wait status, not an exit code: -1 means that no child was made, and a
  // process ended by a signal fails WIFEXITED.
  r.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.out = slurpFile(out);
  r.err = slurpFile(err);
  return r;
}

// Drops the line ends git prints after a value, so that a hash can be compared with hex() or with
// a literal.
std::string chompLines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Each test gets its own bucket, backend, server and temporary folder. The parameter is the Git
// protocol version the client asks for. Commits travel from `work` to `origin` by plain git, then
// into the backend by loadGitRepository; the tests talk HTTP to the server, which answers from the
// backend.
class GitHttpTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    bucket = std::make_shared<testsupport::MemoryBucket>();
    repos = std::make_shared<catalogue::Repos>(bucket, nullptr, keys, catalogue::MirrorPolicy{false, {}});
    catalogue::RepoRecords records(bucket, keys);
    for (auto [id, type, priv] : {std::tuple{"o/public", "models", false}, std::tuple{"o/secret", "models", true},
                                  std::tuple{"o/data", "datasets", false}, std::tuple{"o/mirror", "models", false}}) {
      catalogue::RepoRecord rec;
      rec.id = id;
      rec.type = type;
      rec.isPrivate = priv;
      // An Error is true when something failed, so ASSERT_FALSE here means that the record was
      // created.
      ASSERT_FALSE(records.create(rec)) << id;
    }
    backend = std::make_shared<testsupport::MemoryGitRepositories>();
    // Kept so that tests can reload the repository, look at its refs and set its beforeApply hook
    // while the server is running.
    publicRepo = backend->add("models/o/public");
    backend->add("models/o/secret");
    backend->add("datasets/o/data");
    // Has a record like the others but no content in the backend. WhoMayReadAndPush expects its
    // clone to fail with a message that says so.
    backend->markMirrored("models/o/mirror");
    app.git.emplace(hub::GitHttp::Deps{repos, backend});
    // Who calls: "X-Test-Role: read" a read token, "none" nobody, else a
    // write token limited to the owner "o".
    router = std::make_shared<web::Router>(tessary::NewRouter(app, [](web::Handler next) {
      return [next](web::ResponseWriter& w, web::Request& r) {
        const std::string role = r.header("X-Test-Role");
        if (role != "none") {
          r.principal.name = "tester";
          r.principal.account = "tester";
          r.principal.role = role == "read" ? "read" : "write";
          r.principal.namespaces = {"o"};
        }
        // Nobody is turned away here. With "none" the request goes on with its principal
        // untouched, so the refusal a test sees comes from behind this middleware.
        next(w, r);
      };
    }));
    server = std::make_unique<web::Server>([this](web::ResponseWriter& w, web::Request& r) { router->serve(w, r); });
    // Port 0 lets the system choose a free port. Listening before the thread starts means that the
    // port is known when `base` is built below.
    ASSERT_FALSE(server->listen("127.0.0.1", 0));
    serving = std::thread([this] { (void)server->serve(); });
    base = "http://127.0.0.1:" + std::to_string(server->port());

    // The origin: a bare repository with a history of three commits, a
    // subfolder, an executable and a tag.
    origin = home.path() / "origin.git";
    work = home.path() / "work";
    ASSERT_TRUE(git(home, home.path(), "init -q --bare origin.git").ok);
    ASSERT_TRUE(git(home, home.path(), "clone -q origin.git work").ok);
    commitFile("README.md", "hello\n", "first");
    commitFile("sub/deeper/a.txt", std::string(100000, 'a'), "second");
    // The mode changes after "second" was committed, so the `add -A` of the next commitFile picks
    // it up: the executable bit arrives with "third".
    fs::permissions(work / "sub/deeper/a.txt", fs::perms::owner_exec, fs::perm_options::add);
    commitFile("sub/b.txt", "b\n", "third");
    ASSERT_TRUE(git(home, work, "tag -a v1 -m 'version one'").ok);
    ASSERT_TRUE(git(home, work, "push -q origin main v1").ok);
    // The server does not read `origin` itself. A test that pushes new commits there has to load
    // it again before the server can offer them.
    ASSERT_TRUE(testsupport::loadGitRepository(origin.string(), *publicRepo));
  }
  void TearDown() override {
    // Closing comes first so that serve() can return; a join before it would wait on a server
    // still running. The thread is not joinable if SetUp stopped before starting it.
    server->close();
    if (serving.joinable()) serving.join();
  }

  // Commits in `work` only; pushing to `origin` and reloading the backend are left to the caller.
  // `add -A` also takes any other change waiting in the folder.
  void commitFile(const std::string& path, const std::string& bytes, const std::string& message) {
    fs::create_directories((work / path).parent_path());
    std::ofstream(work / path, std::ios::binary) << bytes;
    ASSERT_TRUE(git(home, work, "add -A").ok);
    ASSERT_TRUE(git(home, work, "commit -q -m " + shq(message)).ok);
  }

  // "-c protocol.version=N" of the test's parameter.
  std::string proto() const { return "-c protocol.version=" + std::to_string(GetParam()) + " "; }
  std::string url(const std::string& path) const { return base + "/" + path; }

  // Clones into `dest` under the home folder. It sends no X-Test-Role header, so it runs with the
  // write token.
  GitRun clone(const std::string& path, const std::string& dest, const std::string& extra = "") {
    return git(home, home.path(), proto() + "clone " + extra + " " + shq(url(path)) + " " + dest);
  }

  // One full hash per line. A commit's hash covers its tree and its parents, so equal output from
  // two repositories means equal history, not just equal messages.
  std::string log(const fs::path& dir, const std::string& rev = "HEAD") {
    return git(home, dir, "log --format=%H " + rev).out;
  }

  // Declared first and so destroyed last, after the members that may still be in use while the
  // fixture is taken down.
  TempDir home;
  layout::Keys keys{"t/"};
  std::shared_ptr<testsupport::MemoryBucket> bucket;
  std::shared_ptr<catalogue::Repos> repos;
  std::shared_ptr<testsupport::MemoryGitRepositories> backend;
  std::shared_ptr<testsupport::MemoryGitState> publicRepo;
  tessary::App app;
  std::shared_ptr<web::Router> router;
  std::unique_ptr<web::Server> server;
  std::thread serving;
  std::string base;
  fs::path origin, work;
};

TEST_P(GitHttpTest, CloneIsWholeAndChecksClean) {
  for (const std::string path : {"o/public.git", "o/public"}) {
    // The path's length tells the two clones apart: "o/public.git" goes to c12 and "o/public" to
    // c8.
    const std::string dest = "c" + std::to_string(path.size());
    auto r = clone(path, dest);
    ASSERT_TRUE(r.ok) << r.err;
    const fs::path dir = home.path() / dest;
    EXPECT_EQ(log(dir), log(origin));
    EXPECT_EQ(slurpFile(dir / "sub/deeper/a.txt"), std::string(100000, 'a'));
    EXPECT_TRUE(fs::status(dir / "sub/deeper/a.txt").permissions() != fs::perms::none);
    EXPECT_NE(fs::status(dir / "sub/deeper/a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    auto fsck = git(home, dir, "fsck --strict --no-dangling");
    EXPECT_TRUE(fsck.ok) << fsck.err << fsck.out;
    // v1 is an annotated tag, so its plain name gives the tag object; ^{commit} follows it to the
    // commit, which is the tip of main because the tag was made after "third".
    EXPECT_EQ(chompLines(git(home, dir, "rev-parse v1^{commit}").out), chompLines(git(home, origin, "rev-parse main").out));
    EXPECT_EQ(chompLines(git(home, dir, "symbolic-ref HEAD").out), "refs/heads/main");
  }
}

TEST_P(GitHttpTest, ShallowCloneHoldsOneCommitAndDeepens) {
  auto r = clone("o/public.git", "shallow", "--depth 1");
  ASSERT_TRUE(r.ok) << r.err;
  const fs::path dir = home.path() / "shallow";
  EXPECT_EQ(chompLines(git(home, dir, "rev-parse --is-shallow-repository").out), "true");
  // The expected text is one hash and one line end, so a second commit in the clone would fail the
  // comparison.
  EXPECT_EQ(log(dir), chompLines(git(home, origin, "rev-parse main").out) + "\n");
  EXPECT_EQ(slurpFile(dir / "sub/b.txt"), "b\n");
  auto fsck = git(home, dir, "fsck --no-dangling");
  EXPECT_TRUE(fsck.ok) << fsck.err << fsck.out;

  // A new commit upstream: the shallow clone fetches it alone.
  commitFile("c.txt", "c\n", "fourth");
  ASSERT_TRUE(git(home, work, "push -q origin main").ok);
  ASSERT_TRUE(testsupport::loadGitRepository(origin.string(), *publicRepo));
  // With --ff-only the pull fails unless the new commit builds on the one the shallow clone
  // already holds.
  r = git(home, dir, proto() + "pull -q --ff-only");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(git(home, dir, "log --format=%H -1").out, git(home, origin, "log --format=%H -1 main").out);
  EXPECT_EQ(slurpFile(dir / "c.txt"), "c\n");

  // And the whole history when asked.
  r = git(home, dir, proto() + "fetch -q --unshallow");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(chompLines(git(home, dir, "rev-parse --is-shallow-repository").out), "false");
  EXPECT_EQ(log(dir, "origin/main"), log(origin, "main"));
  fsck = git(home, dir, "fsck --no-dangling");
  EXPECT_TRUE(fsck.ok) << fsck.err << fsck.out;
}

TEST_P(GitHttpTest, FetchAfterNewCommitsSendsWhatIsMissing) {
  ASSERT_TRUE(clone("o/public.git", "c").ok);
  const fs::path dir = home.path() / "c";
  // Local commits the server does not have make the client's haves
  // partly unknown (and long enough to be sent gzip-compressed).
  for (int i = 0; i < 40; ++i) {
    std::ofstream(dir / ("local" + std::to_string(i))) << i;
    ASSERT_TRUE(git(home, dir, "add -A").ok);
    ASSERT_TRUE(git(home, dir, "commit -q -m local" + std::to_string(i)).ok);
  }
  commitFile("sub/b.txt", "b changed\n", "fourth");
  commitFile("new/x.txt", "x\n", "fifth");
  ASSERT_TRUE(git(home, work, "push -q origin main").ok);
  ASSERT_TRUE(testsupport::loadGitRepository(origin.string(), *publicRepo));
  // Standard error goes to a file, where git shows no progress unless told to, and the count below
  // is read from it. "fourth" brings a commit, the root tree, the tree of sub and a blob; "fifth"
  // a commit, the root tree, the tree of new and a blob: 4 + 4 = 8. The tree of sub/deeper did not
  // change and is not sent.
  auto r = git(home, dir, proto() + "fetch --progress origin");
  ASSERT_TRUE(r.ok) << r.err;
  // Compares the remote-tracking branch, since HEAD here carries the 40 local commits as well.
  EXPECT_EQ(log(dir, "origin/main"), log(origin, "main"));
  // Only the new objects came: two commits, and the trees and blobs that changed.
  EXPECT_NE(r.err.find("Total 8 "), std::string::npos) << r.err;
  auto fsck = git(home, dir, "fsck --no-dangling");
  EXPECT_TRUE(fsck.ok) << fsck.err << fsck.out;
}

TEST_P(GitHttpTest, PushNewBranchForceAndDeletions) {
  ASSERT_TRUE(clone("o/public.git", "c").ok);
  const fs::path dir = home.path() / "c";
  ASSERT_TRUE(git(home, dir, "checkout -q -b feature").ok);
  std::ofstream(dir / "f.txt") << "feature\n";
  ASSERT_TRUE(git(home, dir, "add -A").ok);
  ASSERT_TRUE(git(home, dir, "commit -q -m feature").ok);
  auto r = git(home, dir, proto() + "push origin feature");
  ASSERT_TRUE(r.ok) << r.err;
  const std::string feature = chompLines(git(home, dir, "rev-parse feature").out);
  {
    // The refs are shared with the server's threads, so they are read under the lock. The inner
    // scope gives it back before the next git command needs the server.
    std::lock_guard lock(publicRepo->mu);
    EXPECT_EQ(publicRepo->refs["refs/heads/feature"].hex(), feature);
  }
  // A fresh clone of the branch has the pushed commit, and checks clean.
  ASSERT_TRUE(clone("o/public.git", "again", "-b feature").ok);
  EXPECT_EQ(slurpFile(home.path() / "again/f.txt"), "feature\n");
  EXPECT_TRUE(git(home, home.path() / "again", "fsck --strict --no-dangling").ok);

  // Rewriting the branch: refused without force, taken with it.
  ASSERT_TRUE(git(home, dir, "commit -q --amend -m rewritten").ok);
  r = git(home, dir, proto() + "push origin feature");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("non-fast-forward"), std::string::npos) << r.err;
  r = git(home, dir, proto() + "push --force origin feature");
  ASSERT_TRUE(r.ok) << r.err;
  {
    std::lock_guard lock(publicRepo->mu);
    EXPECT_EQ(publicRepo->refs["refs/heads/feature"].hex(), chompLines(git(home, dir, "rev-parse feature").out));
  }

  // The default branch stays; another goes.
  r = git(home, dir, proto() + "push origin :main");
  // A refspec with nothing before the colon asks for a deletion. main is the branch that HEAD
  // names, so it must be refused even to a caller who may write.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("deletion of the current branch prohibited"), std::string::npos) << r.err;
  r = git(home, dir, proto() + "push origin :feature");
  ASSERT_TRUE(r.ok) << r.err;
  // No inner scope is needed this time: no git command follows, and the lock is gone before
  // TearDown.
  std::lock_guard lock(publicRepo->mu);
  // contains() rather than [], which would add the missing branch while looking for it.
  EXPECT_FALSE(publicRepo->refs.contains("refs/heads/feature"));
  EXPECT_TRUE(publicRepo->refs.contains("refs/heads/main"));
}

TEST_P(GitHttpTest, PushIntoEmptyRepositoryAndCloneBack) {
  // This backend repository was never loaded, so the clone meets a server without any refs and
  // still has to succeed.
  auto r = clone("datasets/o/data.git", "empty");
  ASSERT_TRUE(r.ok) << r.err;
  const fs::path dir = home.path() / "empty";
  std::ofstream(dir / "data.csv") << "a,b\n1,2\n";
  ASSERT_TRUE(git(home, dir, "add -A").ok);
  ASSERT_TRUE(git(home, dir, "commit -q -m data").ok);
  // A lightweight tag is a ref straight to the commit, unlike the annotated v1, so this push
  // creates a tag without a tag object.
  ASSERT_TRUE(git(home, dir, "tag light").ok);
  r = git(home, dir, proto() + "push origin main light");
  ASSERT_TRUE(r.ok) << r.err;
  r = clone("datasets/o/data", "back");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(slurpFile(home.path() / "back/data.csv"), "a,b\n1,2\n");
  EXPECT_EQ(log(home.path() / "back"), log(dir));
}

// A larger push: git sends it in chunks after a probe, and its pack holds
// deltas (a file changed a little in each commit); the history clones back
// whole.
TEST_P(GitHttpTest, LargePushWithDeltas) {
  ASSERT_TRUE(clone("o/public.git", "c").ok);
  const fs::path dir = home.path() / "c";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a file that changes a little\n";
  // Three MiB that hardly compress keep the pack above git's default post buffer of 1 MiB, beyond
  // which it sends the body in chunks. The text alone would shrink far below that.
  std::string noise(3 << 20, '\0');
  uint32_t x = 12345;
  // Unsigned arithmetic wraps at 32 bits by definition, and the fixed seed gives the same bytes in
  // each run. The top byte is taken because the low bits of such a generator repeat after short
  // periods.
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::ofstream(dir / "noise.bin", std::ios::binary) << noise;
  for (int round = 0; round < 3; ++round) {
    // "changed 0 " is ten characters long, as is the piece it replaces, so the size and the middle
    // stay put. Each round rewrites the same ten bytes, and the second and third change a single
    // digit, which suits deltas well.
    text.replace(text.size() / 2, 10, "changed " + std::to_string(round) + " ");
    std::ofstream(dir / "big.txt", std::ios::binary) << text;
    ASSERT_TRUE(git(home, dir, "add -A").ok);
    ASSERT_TRUE(git(home, dir, "commit -q -m round" + std::to_string(round)).ok);
  }
  auto r = git(home, dir, proto() + "push origin main");
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_TRUE(clone("o/public.git", "back").ok);
  EXPECT_EQ(log(home.path() / "back"), log(dir));
  EXPECT_EQ(slurpFile(home.path() / "back/big.txt"), text);
  EXPECT_EQ(slurpFile(home.path() / "back/noise.bin"), noise);
  auto fsck = git(home, home.path() / "back", "fsck --strict --no-dangling");
  EXPECT_TRUE(fsck.ok) << fsck.err << fsck.out;
}

// A push that lost the race to another writer moving the branch is
// refused for that branch, and nothing of it shows.
TEST_P(GitHttpTest, PushLosingTheRaceIsRefused) {
  ASSERT_TRUE(clone("o/public.git", "c").ok);
  const fs::path dir = home.path() / "c";
  std::ofstream(dir / "mine.txt") << "mine\n";
  ASSERT_TRUE(git(home, dir, "add -A").ok);
  ASSERT_TRUE(git(home, dir, "commit -q -m mine").ok);
  // main~1 is the "second" commit, which the backend already holds, so the ref can be moved to it
  // without adding objects.
  const std::string before = chompLines(git(home, origin, "rev-parse main~1").out);
  // Plays the other writer: main moves to "second" while the client's push still names "third" as
  // the old value. The hook takes the lock itself, so it must be called without it held.
  publicRepo->beforeApply = [before](testsupport::MemoryGitState& s) {
    std::lock_guard lock(s.mu);
    s.refs["refs/heads/main"] = *git::Oid::parse(before);
  };
  auto r = git(home, dir, proto() + "push origin main");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("stale info"), std::string::npos) << r.err;
  std::lock_guard lock(publicRepo->mu);
  // The other writer's value has to stand, neither overwritten by the push nor put back to
  // "third".
  EXPECT_EQ(publicRepo->refs["refs/heads/main"].hex(), before);
}

TEST_P(GitHttpTest, WhoMayReadAndPush) {
  // A private repository and a missing one answer alike to a reader
  // without rights; a read token clones but does not push.
  auto hidden = git(home, home.path(), proto() + "-c http.extraHeader='X-Test-Role: none' clone " +
                                           shq(url("o/secret.git")) + " s");
  // Both clones name the same target folder, so git's own "Cloning into" line does not differ. git
  // removes the folder of a failed clone, so the first leaves nothing in the way of the second.
  auto missing = git(home, home.path(), proto() + "-c http.extraHeader='X-Test-Role: none' clone " +
                                            shq(url("o/nothing.git")) + " s");
  EXPECT_FALSE(hidden.ok);
  EXPECT_FALSE(missing.ok);
  // Cuts each occurrence of the repository's name out of the message. What is left must match to
  // the letter, or the difference would tell the caller that the private repository exists.
  auto strip = [](std::string s, const std::string& name) {
    for (size_t at; (at = s.find(name)) != std::string::npos;) s.erase(at, name.size());
    return s;
  };
  EXPECT_EQ(strip(hidden.err, "secret"), strip(missing.err, "nothing"));
  // The write token can clone it, which shows that the failure above came from missing rights and
  // not from a broken repository.
  EXPECT_TRUE(clone("o/secret.git", "s3").ok);

  auto r = git(home, home.path(), proto() + "-c http.extraHeader='X-Test-Role: read' clone " +
                                      shq(url("o/public.git")) + " ro");
  ASSERT_TRUE(r.ok) << r.err;
  const fs::path dir = home.path() / "ro";
  // Gives the push something to send; without a new commit git would report that all is up to date
  // and succeed.
  ASSERT_TRUE(git(home, dir, "commit -q --allow-empty -m nope").ok);
  r = git(home, dir, proto() + "-c http.extraHeader='X-Test-Role: read' push origin main");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("403"), std::string::npos) << r.err;

  // This runs with the write token, so the refusal rests on the repository being mirrored and not
  // on who calls.
  r = clone("o/mirror.git", "m");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("mirrored"), std::string::npos) << r.err;
}

// Runs each test once per protocol, with names that end in v2 or v0.
INSTANTIATE_TEST_SUITE_P(Protocols, GitHttpTest, ::testing::Values(2, 0),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
