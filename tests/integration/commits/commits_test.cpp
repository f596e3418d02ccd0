// Uploads and commits over HTTP against the real server and store, as the
// Hub's clients make them: content addressed by its sha256, every commit a
// snapshot of its own, branch heads that lose nothing to races, failures
// that are never answered as success.
#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "integration/hub_fixture.h"
#include "support/scratch_bucket.h"
#include "support/store_fault_proxy.h"

namespace {

using hubtest::Answer;
using hubtest::HubServerTest;

// Drives a running server through its HTTP routes: tests create a repository, upload content,
// commit lines that name it by hash, and read it back by branch, tag or commit id. The put helper
// returns the id of the commit it made, which later steps compare with response headers or use to
// read an older snapshot. Content has to be uploaded before the commit that names it, or the
// commit is refused. Two tests start a second server on the same bucket to check races between
// writers and how soon cached answers expire.
class CommitsTest : public hubtest::HubServerTest {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so control returns here; without
    // this check the server would be started for a test that is already skipped.
    if (IsSkipped()) return;
    startServer();
  }
};

// The commit paths on an unversioned bucket and on a versioned one of the
// test's own, where the local store ignores conditional writes and the
// server moves heads through object versions.
class CommitsOnBothBuckets : public CommitsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    if (IsSkipped()) return;
    if (std::string(GetParam()) == "versioned") {
      auto made = testsupport::ScratchBucket::Create(env_, "tessary-commits");
      ASSERT_TRUE(made) << made.error().text();
      scratch_ = std::move(*made);
      env_.bucket = scratch_->name();
    }
    startServer();
  }
  void TearDown() override {
    HubServerTest::TearDown();
    scratch_.reset();
  }

  std::unique_ptr<testsupport::ScratchBucket> scratch_;
};

INSTANTIATE_TEST_SUITE_P(Buckets, CommitsOnBothBuckets, ::testing::Values("plain", "versioned"));

TEST_P(CommitsOnBothBuckets, AnOverwriteServesTheNewBytesAndTheFirstCommitTheOld) {
  ASSERT_EQ(createRepo("acme/over").status, 200);
  const std::string first = put("acme/over", {{"x.txt", "v1"}});
  const std::string second = put("acme/over", {{"x.txt", "version two"}});
  ASSERT_NE(first, second);
  EXPECT_EQ(download("acme/over", "main", "x.txt"), "version two");
  EXPECT_EQ(download("acme/over", first, "x.txt"), "v1");
  EXPECT_EQ(download("acme/over", second, "x.txt"), "version two");

  auto head = call("HEAD", "/acme/over/resolve/main/x.txt");
  EXPECT_EQ(head.header("X-Repo-Commit"), second);
  EXPECT_EQ(head.header("X-Linked-Etag"), "\"" + base::sha256Hex("version two") + "\"");
  EXPECT_EQ(head.header("X-Linked-Size"), "11");

  // One entry for the path (beside the first commit's .gitattributes),
  // with the new content's ids.
  auto tree = call("GET", "/api/models/acme/over/tree/main").json();
  ASSERT_EQ(tree.size(), 2u) << tree.dump();
  EXPECT_EQ(tree[0]["path"], ".gitattributes");
  EXPECT_EQ(tree[1]["lfs"]["oid"], base::sha256Hex("version two"));
}

TEST_F(CommitsTest, FilesOfOneSizeKeepTheirOwnBytesWhateverTheBatchOrder) {
  ASSERT_EQ(createRepo("acme/swap").status, 200);
  const std::string a = "AAAA", b = "BBBB";
  // The batch names B first; pairing is by content, not by size.
  auto ans = batch("acme/swap", {{base::sha256Hex(b), 4}, {base::sha256Hex(a), 4}});
  ASSERT_EQ(ans.status, 201) << ans.body;
  upload("acme/swap", b);
  upload("acme/swap", a);
  // The commit lists a.txt first although B was announced and uploaded first. Both are 4 bytes
  // long, so a match by size or position would swap the files.
  ASSERT_EQ(commit("acme/swap", {lfsFile("a.txt", a), lfsFile("b.txt", b)}).status, 200);
  EXPECT_EQ(download("acme/swap", "main", "a.txt"), a);
  EXPECT_EQ(download("acme/swap", "main", "b.txt"), b);
}

TEST_P(CommitsOnBothBuckets, EightConcurrentCommitsAllLand) {
  ASSERT_EQ(createRepo("acme/race").status, 200);
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      const std::string bytes = "file number " + std::to_string(i);
      upload("acme/race", bytes);
      if (commit("acme/race", {lfsFile("f" + std::to_string(i) + ".txt", bytes)}).status == 200) ++ok;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok, 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(download("acme/race", "main", "f" + std::to_string(i) + ".txt"), "file number " + std::to_string(i));
  EXPECT_EQ(call("GET", "/api/models/acme/race/commits/main").json().size(), 9u);
}

// A commit whose branch other servers keep moving (here: a store that
// refuses every move) gives up within its bounded wait with 503 and
// Retry-After, and leaves the branch where it was.
TEST_F(CommitsTest, ACommitThatKeepsLosingItsBranchAsksToBeRetried) {
  testsupport::StoreFaultProxy proxy(env_.host);
  std::atomic<int> refused{0};
  std::atomic<bool> armed{false};
  proxy.setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (!armed || r.method != "PUT" || !r.headers.has("If-Match") || r.path().find("/refs/heads/main") == std::string::npos)
      return std::nullopt;
    ++refused;
    testsupport::LoopbackResponse no;
    no.status = 412;
    no.headers.set("Content-Type", "application/xml");
    no.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>PreconditionFailed</Code></Error>";
    return no;
  });
  startServer({{"VELMO_HOST", proxy.host()}, {"TESSARY_COMMIT_RETRY", "1s"}});
  ASSERT_EQ(createRepo("acme/busy").status, 200);
  const std::string first = put("acme/busy", {{"a.txt", "a"}});
  upload("acme/busy", "b");
  armed = true;
  auto ans = commit("acme/busy", {lfsFile("b.txt", "b")});
  EXPECT_EQ(ans.status, 503) << ans.body;
  EXPECT_EQ(ans.header("Retry-After"), "1");
  EXPECT_GT(refused, 1) << "it tried again before giving up";
  EXPECT_EQ(call("GET", "/api/models/acme/busy/revision/main").json().value("sha", ""), first);
}

TEST_P(CommitsOnBothBuckets, RefusedCommitsChangeNothing) {
  ASSERT_EQ(createRepo("acme/refuse").status, 200);
  const std::string first = put("acme/refuse", {{"a.txt", "a"}});
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int status;
  };
  const std::string header = line("header", {{"summary", "s"}, {"parentCommit", std::string(40, '0')}});
  const Case cases[] = {
      {"content never uploaded", {lfsFile("ghost.bin", "never uploaded")}, 400},
      {"an unknown line key", {line("copyFile", {{"path", "x"}})}, 400},
      {"a path out of the repository", {line("deletedFile", {{"path", "../x"}})}, 400},
      {"a file that is not there", {line("deletedFile", {{"path", "nope.txt"}})}, 404},
      {"a line that is not JSON", {"{not json"}, 400},
  };
  for (const auto& c : cases) {
    auto r = commit("acme/refuse", c.lines);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.header("X-Error-Code"), "EntryNotFound") << c.name;
    }
  }
  // A parent the branch has moved past.
  auto stale = call("POST", "/api/models/acme/refuse/commit/main", header + "\n" + lfsFile("a.txt", "a"));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(call("GET", "/api/models/acme/refuse").json().value("sha", ""), first);
  EXPECT_EQ(download("acme/refuse", "main", "a.txt"), "a");
}

TEST_F(CommitsTest, DeletionsRemoveFilesAndFolders) {
  ASSERT_EQ(createRepo("acme/del").status, 200);
  put("acme/del", {{"keep.txt", "k"}, {"gone.txt", "g"}, {"dir/a", "a"}, {"dir/sub/b", "b"}});
  auto r = commit("acme/del", {line("deletedFile", {{"path", "gone.txt"}}), line("deletedFolder", {{"path", "dir/"}})});
  ASSERT_EQ(r.status, 200) << r.body;
  auto tree = call("GET", "/api/models/acme/del/tree/main?recursive=true").json();
  ASSERT_EQ(tree.size(), 2u) << tree.dump();
  EXPECT_EQ(tree[0]["path"], ".gitattributes");
  EXPECT_EQ(tree[1]["path"], "keep.txt");
  EXPECT_EQ(download("acme/del", "main", "gone.txt"), "<404>");
}

// Parts put straight into the store are hashed when the upload completes:
// other bytes under an object id are refused and never served.
TEST_F(CommitsTest, MultipartContentIsCheckedAgainstItsObjectID) {
  ASSERT_EQ(createRepo("acme/big").status, 200);
  // 17 MiB is just over one 16 MiB chunk, so the upload needs two parts.
  const std::string right = base::randomBytes(17 << 20);
  const std::string oid = base::sha256Hex(right);
  auto b = batch("acme/big", {{oid, static_cast<int64_t>(right.size())}});
  auto action = b.json()["objects"][0]["actions"]["upload"];
  // The steps below read the part URLs from this header map, so the test stops here if the server
  // did not offer a multipart upload.
  ASSERT_TRUE(action["header"].contains("chunk_size")) << b.body;
  std::string wrong = right;
  // One flipped bit keeps the length and the number of parts the same, so only hashing the content
  // can reveal the difference.
  wrong[100] ^= 1;
  nlohmann::json parts = nlohmann::json::array();
  const size_t chunk = 16 << 20;
  // Part numbers start at 1 and are written with five digits: "00001" takes the first 16 MiB and
  // "00002" the last 1 MiB. substr stops at the end of the string, so the short last part needs no
  // special case.
  for (size_t i = 0, n = 1; i < wrong.size(); i += chunk, ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "%05zu", n);
    auto put = fetchPut(action["header"][name], wrong.substr(i, chunk));
    ASSERT_EQ(put.status, 200);
    // The store's ETag for each part is kept because the completion request must list it beside
    // the part number.
    parts.push_back({{"partNumber", n}, {"etag", put.header("ETag")}});
  }
  auto done = postAbsolute(action["href"], nlohmann::json{{"oid", oid}, {"parts", parts}}.dump());
  EXPECT_EQ(done.status, 400) << done.body;
  // The commit names the right object id, yet it is refused: the failed completion must not leave
  // that id looking as if it were uploaded.
  EXPECT_EQ(commit("acme/big", {lfsFile("w.bin", right)}).status, 400) << "nothing usable was stored";
  EXPECT_TRUE(listKeys("incoming/").empty()) << "refused parts are not kept";

  // The refusal does not block the object id; the right bytes can still be uploaded and committed
  // under it.
  upload("acme/big", right);
  ASSERT_EQ(commit("acme/big", {lfsFile("w.bin", right)}).status, 200);
  EXPECT_EQ(base::sha256Hex(download("acme/big", "main", "w.bin")), oid);
}

TEST_P(CommitsOnBothBuckets, BranchesTagsAndHistory) {
  ASSERT_EQ(createRepo("acme/refs").status, 200);
  const std::string first = put("acme/refs", {{"a.txt", "one"}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/refs/branch/dev", {{"startingPoint", "main"}}).status, 201);
  EXPECT_EQ(download("acme/refs", "dev", "a.txt"), "one") << "a new branch's files download at once";
  put("acme/refs", {{"a.txt", "dev two"}}, "dev");
  EXPECT_EQ(download("acme/refs", "main", "a.txt"), "one");
  EXPECT_EQ(download("acme/refs", "dev", "a.txt"), "dev two");
  // A branch whose name has a "/" (sent escaped).
  ASSERT_EQ(callJSON("POST", "/api/models/acme/refs/branch/feature%2Fx", {{"startingPoint", "dev"}}).status, 201);
  EXPECT_EQ(download("acme/refs", "feature%2Fx", "a.txt"), "dev two");

  ASSERT_EQ(callJSON("POST", "/api/models/acme/refs/tag/" + first, {{"tag", "v1"}, {"message", "first"}}).status,
            200);
  EXPECT_EQ(download("acme/refs", "v1", "a.txt"), "one");
  EXPECT_EQ(callJSON("POST", "/api/models/acme/refs/tag/main", {{"tag", "v1"}}).status, 409);

  auto refs = call("GET", "/api/models/acme/refs/refs").json();
  std::vector<std::string> branches;
  for (const auto& b : refs["branches"]) branches.push_back(b["name"]);
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "feature/x", "main"}));
  ASSERT_EQ(refs["tags"].size(), 1u);
  EXPECT_EQ(refs["tags"][0]["targetCommit"], first);

  auto history = call("GET", "/api/models/acme/refs/commits/dev?limit=1");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.json().size(), 1u);
  EXPECT_NE(history.header("Link").find("rel=\"next\""), std::string::npos);
  EXPECT_EQ(call("GET", "/api/models/acme/refs/commits/dev").json().size(), 3u);

  EXPECT_EQ(call("DELETE", "/api/models/acme/refs/branch/main").status, 403);
  EXPECT_EQ(call("DELETE", "/api/models/acme/refs/branch/dev").status, 200);
  EXPECT_EQ(download("acme/refs", "dev", "a.txt"), "<404>");
  auto gone = call("DELETE", "/api/models/acme/refs/branch/dev");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.header("X-Error-Code"), "RevisionNotFound");
  EXPECT_EQ(call("DELETE", "/api/models/acme/refs/tag/v1").status, 200);
}

// Two servers on one bucket committing to one branch: every commit lands.
TEST_P(CommitsOnBothBuckets, TwoServersCommittingToOneBranch) {
  ASSERT_EQ(createRepo("acme/pair").status, 200);
  put("acme/pair", {{"base.txt", "b"}});
  // A second server process on the same prefix.
  auto other = startAnother();
  ASSERT_TRUE(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::atomic<int> ok{0};
  auto writer = [&](const std::string& base, int from) {
    for (int i = from; i < from + 4; ++i) {
      const std::string bytes = "from " + base + " " + std::to_string(i);
      upload("acme/pair", bytes);
      const std::string body =
          line("header", {{"summary", "c"}}) + "\n" + lfsFile("f" + std::to_string(i), bytes);
      if (callAt(base, "POST", "/api/models/acme/pair/commit/main", body).status == 200) ++ok;
    }
  };
  std::thread a(writer, baseUrl(), 0), b(writer, other->baseUrl(), 4);
  a.join();
  b.join();
  EXPECT_EQ(ok, 8);
  auto tree = call("GET", "/api/models/acme/pair/tree/main").json();
  EXPECT_EQ(tree.size(), 10u) << tree.dump();  // with the first commit's .gitattributes
}

// A head and a record written plainly, as earlier versions wrote them (no
// condition, nothing in their metadata), read as they are and move on.
TEST_P(CommitsOnBothBuckets, AHeadWrittenPlainlyBeforeReadsAndMoves) {
  ASSERT_EQ(createRepo("acme/older").status, 200);
  const std::string first = put("acme/older", {{"a.txt", "a"}});
  ASSERT_FALSE(first.empty());
  const std::string head = "repos/models/acme/older/refs/heads/main";
  const std::string record = "metadata/repos/models/acme/older.json";
  auto recordBytes = getObject(record);
  ASSERT_TRUE(recordBytes);
  putObject(head, first);
  putObject(record, *recordBytes);
  startServer();
  EXPECT_EQ(call("GET", "/api/models/acme/older/revision/main").json().value("sha", ""), first);
  const std::string second = put("acme/older", {{"b.txt", "b"}});
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(download("acme/older", "main", "a.txt"), "a");
  EXPECT_EQ(download("acme/older", "main", "b.txt"), "b");
  EXPECT_EQ(call("GET", "/api/models/acme/older/commits/main").json().size(), 3u);
  EXPECT_EQ(call("GET", "/api/models/acme/older").json().value("sha", ""), second) << "the record moved too";
}

TEST_P(CommitsOnBothBuckets, CreationWithFilesMakesTheFirstCommit) {
  auto made = callJSON("POST", "/api/repos/create",
                       {{"name", "seeded"},
                        {"organization", "acme"},
                        {"type", "dataset"},
                        {"files", {{{"path", "README.md"}, {"content", base::base64Encode("# hi\n")}, {"encoding", "base64"}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["url"], baseUrl() + "/datasets/acme/seeded");
  EXPECT_EQ(download("datasets/acme/seeded", "main", "README.md"), "# hi\n");
  EXPECT_EQ(createRepo("acme/seeded", "dataset").status, 409) << "an existing repository";
  auto info = call("GET", "/api/datasets/acme/seeded").json();
  // The files of the request beside the Hub's default .gitattributes of a
  // dataset.
  ASSERT_EQ(info["siblings"].size(), 2u);
  EXPECT_EQ(info["siblings"][0]["rfilename"], ".gitattributes");
  EXPECT_EQ(info["siblings"][1]["rfilename"], "README.md");
  EXPECT_NE(download("datasets/acme/seeded", "main", ".gitattributes").find("*.mp4 filter=lfs diff=lfs merge=lfs -text\n"),
            std::string::npos);
}

// Answers are cached for a short period (1 s by default): a branch moved or a
// repository deleted through one server is seen by another within it, while
// what a commit id names never changes.
TEST_P(CommitsOnBothBuckets, AnotherServerSeesMovesAndDeletionsWithinTheCachePeriod) {
  ASSERT_EQ(createRepo("acme/seen").status, 200);
  const std::string first = put("acme/seen", {{"x.txt", "v1"}});
  auto other = startAnother();
  ASSERT_TRUE(other);
  // Polls the other server until `check` holds, 5 s at most (the token
  // reaches it within its 2 s refresh, the caches' period is 1 s).
  auto becomes = [&](const std::string& path, auto check) {
    Answer last;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      last = callAt(other->baseUrl(), "HEAD", path);
      if (check(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << path << ": " << last.status << " " << last.header("X-Repo-Commit");
    return false;
  };
  auto atCommit = [](const std::string& id) { return [id](const Answer& a) { return a.header("X-Repo-Commit") == id; }; };
  // The typed and the untyped path are both in the other server's caches now.
  ASSERT_TRUE(becomes("/acme/seen/resolve/main/x.txt", atCommit(first)));
  ASSERT_TRUE(becomes("/models/acme/seen/resolve/main/x.txt", atCommit(first)));

  const std::string second = put("acme/seen", {{"x.txt", "v2"}});
  const auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(becomes("/acme/seen/resolve/main/x.txt", atCommit(second)));
  EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(3));
  // A commit id keeps its files.
  auto old = callAt(other->baseUrl(), "HEAD", "/acme/seen/resolve/" + first + "/x.txt");
  EXPECT_EQ(old.header("X-Linked-Etag"), "\"" + base::sha256Hex("v1") + "\"");

  ASSERT_EQ(call("DELETE", "/api/models/acme/seen").status, 204);
  const auto deleted = std::chrono::steady_clock::now();
  EXPECT_TRUE(becomes("/acme/seen/resolve/main/x.txt", [](const Answer& a) { return a.status == 404; }));
  EXPECT_TRUE(becomes("/acme/seen/resolve/" + second + "/x.txt", [](const Answer& a) { return a.status == 404; }));
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(3));
}

}  // namespace
