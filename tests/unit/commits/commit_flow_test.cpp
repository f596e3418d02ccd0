// The commit flow over an in-memory bucket: inline files stored in
// parallel batches that keep the operations' order, refusals and store
// failures that leave the branch where it was (and no commit), the
// deletion guard, copies sized from the parent, and a new repository's
// first commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/commit_flow.h"
#include "commits/tree.h"
#include "commits/lfs_rules.h"
#include "support/memory_bucket.h"

namespace {

using commits::Operation;

const layout::RepoRef kFlowRepo{"models", "acme/demo"};

class CommitFlowTest : public ::testing::Test {
 protected:
  // A repository with its record (a commit into one without is taken
  // back).
  CommitFlowTest() {
    rebuild();
    createRecord();
  }

  void rebuild(commits::CommitFlowOptions opts = small()) {
    commits::CommitFlow::Deps deps{revisions, contents, repos, records, marks, bucket};
    deps.accounting = accounting;
    flow = std::make_shared<commits::CommitFlow>(std::move(deps), opts);
  }
  // Small batches, so that a few hundred files make several.
  static commits::CommitFlowOptions small() {
    commits::CommitFlowOptions o;
    o.writers = 4;
    o.batchFiles = 16;
    o.batchBytes = 1 << 10;
    return o;
  }

  // A commit of inline files (path, bytes) through the flow, as the commit
  // route makes it.
  base::Result<std::shared_ptr<const commits::Commit>> commitFiles(
      const std::vector<std::pair<std::string, std::string>>& files, std::vector<Operation> after = {}) {
    auto draft = flow->draft(ctx, kFlowRepo);
    for (const auto& [path, bytes] : files)
      if (auto err = draft.addFile(path, bytes)) return base::Fail(err);
    for (auto& op : after) draft.add(std::move(op));
    return finish(draft);
  }
  base::Result<std::shared_ptr<const commits::Commit>> finish(commits::CommitFlow::Draft& draft) {
    auto ops = flow->prepare(draft, "main", "alice");
    if (!ops) return base::Fail(ops.error());
    commits::CommitRequest req;
    req.branch = "main";
    req.createBranch = true;
    req.title = "files";
    req.author = "alice";
    req.operations = std::move(*ops);
    return flow->commit(ctx, kFlowRepo, req);
  }
  std::string head() {
    auto snap = revisions->snapshot(kFlowRepo, "main");
    return snap ? snap->commit->id : "";
  }
  std::string bytesAt(const std::string& path) {
    auto snap = commits::Revisions(bucket, keys).snapshot(kFlowRepo, "main");
    if (!snap) return "";
    auto e = snap->tree->file(path);
    return e && *e ? bucket->bytes(keys.content(kFlowRepo, (*e)->sha256)) : "";
  }
  // The commits the bucket holds.
  size_t storedCommits() {
    size_t n = 0;
    for (const auto& k : bucket->keys())
      if (k.find("/commits/") != std::string::npos) ++n;
    return n;
  }
  void createRecord() {
    catalogue::RepoRecord record;
    record.id = kFlowRepo.ID;
    record.type = kFlowRepo.Type;
    EXPECT_FALSE(records->create(record));
  }

  const base::Context& ctx = base::Context::SharedBackground();
  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"pre"};
  std::shared_ptr<commits::Revisions> revisions = std::make_shared<commits::Revisions>(bucket, keys);
  std::shared_ptr<commits::Contents> contents = std::make_shared<commits::Contents>(bucket, keys);
  std::shared_ptr<catalogue::Repos> repos = std::make_shared<catalogue::Repos>(bucket, nullptr, keys);
  std::shared_ptr<catalogue::RepoRecords> records = std::make_shared<catalogue::RepoRecords>(bucket, keys);
  std::shared_ptr<store::DeletionMarks> marks = std::make_shared<store::DeletionMarks>();
  std::shared_ptr<commits::Accounting> accounting;
  std::shared_ptr<commits::CommitFlow> flow;
};

std::vector<std::pair<std::string, std::string>> manyFiles(size_t n, const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < n; ++i)
    files.emplace_back("dir" + std::to_string(i % 7) + "/f" + std::to_string(i), tag + " " + std::to_string(i));
  return files;
}

TEST_F(CommitFlowTest, ManyInlineFilesLandWithTheirOwnBytes) {
  auto made = commitFiles(manyFiles(300, "v1"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)->fileCount, 300u);
  auto snap = revisions->snapshot(kFlowRepo, "main");
  ASSERT_TRUE(snap);
  for (size_t i : {0u, 15u, 16u, 17u, 150u, 299u}) {
    const std::string path = "dir" + std::to_string(i % 7) + "/f" + std::to_string(i);
    const std::string bytes = "v1 " + std::to_string(i);
    auto found = snap->tree->file(path);
    ASSERT_TRUE(found && *found) << path;
    const commits::Entry& e = **found;
    EXPECT_EQ(e.sha256, base::sha256Hex(bytes)) << path;
    EXPECT_EQ(e.blob, commits::gitBlobID(bytes)) << path;
    EXPECT_FALSE(e.lfs);
    EXPECT_EQ(bytesAt(path), bytes);
  }
  // main's head is noted in the record.
  auto record = records->read(kFlowRepo);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->sha, (*made)->id);
}

// The files are written in batches, but the operations keep the order the
// writer gave: a folder deleted after a file was put under it takes it
// away, one put after the deletion stays.
TEST_F(CommitFlowTest, BatchesKeepTheOrderOfTheOperations) {
  ASSERT_TRUE(commitFiles({{"old/a", "a"}}));
  auto draft = flow->draft(ctx, kFlowRepo);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(draft.addFile("old/n" + std::to_string(i), "n"));
  Operation del;
  del.kind = Operation::Kind::kDeleteFolder;
  del.path = "old";
  draft.add(del);
  ASSERT_FALSE(draft.addFile("old/kept", "kept"));
  auto made = finish(draft);
  ASSERT_TRUE(made) << made.error().text();
  auto snap = revisions->snapshot(kFlowRepo, "main");
  ASSERT_TRUE(snap);
  auto files = commits::allFiles(*snap->tree, 10);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().path, "old/kept");
}

// The inline files of a commit are written at once, never more than the
// bound: the writes wait for each other until the bound is reached once.
TEST_F(CommitFlowTest, InlineFilesAreWrittenInParallelWithinTheBound) {
  commits::CommitFlowOptions opts;
  opts.writers = 4;
  opts.batchFiles = 64;
  rebuild(opts);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  bool reached = false, gaveUp = false;
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op != "put" || key.find("/objects/") == std::string::npos) return base::Error();
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    if (inFlight == static_cast<int>(opts.writers)) reached = true;
    cv.notify_all();
    // Waits for the others (once, a while at most: a sequential flow fails
    // the test below instead of hanging).
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return reached || gaveUp; })) gaveUp = true;
    --inFlight;
    return base::Error();
  });
  auto made = commitFiles(manyFiles(200, "p"));
  bucket->setFaults(nullptr);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(reached) << "the inline files were written one after the other";
  EXPECT_LE(most, static_cast<int>(opts.writers));
}

// Whatever fails, nothing is committed: the branch stays at its head, no
// commit is stored (but for one whose head failed), and a later commit
// goes on from that head.
TEST_F(CommitFlowTest, AFailureLeavesTheBranchWhereItWasAndNoCommit) {
  ASSERT_TRUE(commitFiles({{"a", "1"}}));
  const std::string before = head();
  const std::string failingContent = keys.content(kFlowRepo, base::sha256Hex("f 137"));
  struct Case {
    const char* name;
    std::function<base::Error(std::string_view, const std::string&)> fault;
    std::vector<Operation> extra;
    base::Code code;
    // The commit was written before its head failed: stored, named by
    // nothing.
    bool unnamedCommit = false;
  };
  Operation missing;
  missing.kind = Operation::Kind::kDeleteFile;
  missing.path = "not/there";
  Operation uncopied;
  uncopied.path = "copy.bin";
  uncopied.entry.sha256 = std::string(64, 'a');
  uncopied.entry.size = -1;
  uncopied.entry.lfs = true;
  auto failOn = [](std::string ops, std::string fragment) {
    return [ops, fragment](std::string_view op, const std::string& key) {
      return ops.find(op) != std::string::npos && key.find(fragment) != std::string::npos
                 ? base::Errorf("SlowDown", base::Code::kUnavailable)
                 : base::Error();
    };
  };
  const Case cases[] = {
      {"one inline file's write fails", failOn("put", failingContent), {}, base::Code::kUnavailable},
      {"a directory record's write fails", failOn("write put", "/dirs/"), {}, base::Code::kUnavailable},
      {"a tree's write fails", failOn("write put", "/git/objects/"), {}, base::Code::kUnavailable},
      {"the head's write fails", failOn("write", "/refs/heads/"), {}, base::Code::kUnavailable, true},
      {"a deletion of a file that is not there", nullptr, {missing}, base::Code::kNotFound},
      {"a copy of content the repository does not hold", nullptr, {uncopied}, base::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t commitsBefore = storedCommits();
    bucket->setFaults(c.fault);
    auto failed = commitFiles(manyFiles(200, "f"), c.extra);
    bucket->setFaults(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), c.code) << failed.error().text();
    EXPECT_EQ(head(), before);
    EXPECT_EQ(commits::Revisions(bucket, keys).snapshot(kFlowRepo, "main")->commit->id, before);
    EXPECT_EQ(storedCommits(), commitsBefore + (c.unnamedCommit ? 1 : 0));
    EXPECT_EQ(bytesAt("a"), "1");
    EXPECT_EQ(bytesAt("dir0/f0"), "");
  }
  auto next = commitFiles({{"a", "2"}});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->parents, std::vector<std::string>{before});
}

// A repository being deleted takes no commit: refused while its marks are
// up, taken back when the deletion began while the commit ran or its
// record is gone after it.
TEST_F(CommitFlowTest, ACommitIntoARepositoryBeingDeletedIsRefusedOrTakenBack) {
  ASSERT_TRUE(commitFiles({{"a", "1"}}));
  const std::string before = head();
  const std::string headKey = keys.branchHead(kFlowRepo, "main");
  const std::string prefix = keys.repoPrefix(kFlowRepo);

  marks->mark({prefix});
  auto refused = commitFiles({{"a", "2"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(commits::errRepositoryGone()));
  marks->release({prefix}, std::chrono::milliseconds(0));
  EXPECT_EQ(bucket->bytes(headKey), before);

  // The deletion starts while the head moves: the head goes back.
  bucket->setLostAnswers([&](std::string_view, const std::string& key) {
    if (key == headKey) marks->mark({prefix});
    return base::Error();
  });
  auto raced = commitFiles({{"a", "3"}});
  bucket->setLostAnswers(nullptr);
  marks->release({prefix}, std::chrono::milliseconds(0));
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().is(commits::errRepositoryGone()));
  EXPECT_EQ(bucket->bytes(headKey), before);

  // The record went meanwhile: the head is removed.
  bool moved = false;
  bucket->setLostAnswers([&](std::string_view, const std::string& key) {
    if (key == headKey) moved = true;
    return base::Error();
  });
  const std::string recordKey = keys.repoRecord(kFlowRepo);
  bucket->setFaults([&](std::string_view, const std::string& key) {
    return moved && key == recordKey ? base::Errorf("NoSuchKey", base::Code::kNotFound) : base::Error();
  });
  auto orphan = commitFiles({{"a", "4"}});
  bucket->setLostAnswers(nullptr);
  bucket->setFaults(nullptr);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(commits::errRepositoryGone()));
  EXPECT_FALSE(bucket->has(headKey));
}

// An LFS line without a size copies content the repository holds: the
// size of the parent's file with that sha256, else of the stored object.
TEST_F(CommitFlowTest, CopiesTakeTheSizeOfTheContentHeld) {
  ASSERT_TRUE(commitFiles({{"orig.txt", "twelve bytes"}}));
  auto stored = contents->putBytes(ctx, kFlowRepo, "stored only");
  ASSERT_TRUE(stored);
  auto draft = flow->draft(ctx, kFlowRepo);
  for (const auto& [path, sha] : {std::pair{"copy.txt", base::sha256Hex("twelve bytes")}, std::pair{"other", *stored}}) {
    Operation op;
    op.path = path;
    op.entry.sha256 = sha;
    op.entry.size = -1;
    draft.add(op);
  }
  auto ops = flow->prepare(draft, "main", "alice");
  ASSERT_TRUE(ops) << ops.error().text();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].entry.size, 12);
  EXPECT_EQ((*ops)[1].entry.size, 11);
}

// The content check sees every operation, inline files stored, and its
// refusal is the answer.
TEST_F(CommitFlowTest, TheContentCheckDecidesBeforeTheHeadMoves) {
  ASSERT_TRUE(commitFiles({{"a", "1"}}));
  const std::string before = head();
  commits::CommitFlow::Deps deps{revisions, contents, repos, records, marks, bucket};
  std::vector<std::string> seen;
  deps.checkContents = [&](const base::Context&, const layout::RepoRef&, const std::vector<Operation>& ops,
                           std::string_view account) {
    EXPECT_EQ(account, "alice");
    for (const auto& op : ops) {
      EXPECT_TRUE(bucket->has(keys.content(kFlowRepo, op.entry.sha256))) << op.path;
      seen.push_back(op.path);
    }
    return base::Errorf("claim not proven", base::Code::kInvalidArgument);
  };
  flow = std::make_shared<commits::CommitFlow>(std::move(deps), small());
  auto refused = commitFiles(manyFiles(40, "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "claim not proven");
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(head(), before);
}

// A new repository's first commit holds the Hub's .gitattributes unless
// the files bring one, and counts it against the owner's quota.
TEST_F(CommitFlowTest, TheFirstCommitHoldsTheAttributesAndCountsThem) {
  accounting = std::make_shared<commits::Accounting>(bucket, keys, std::chrono::seconds(1), 200);
  rebuild();
  const std::vector<std::pair<std::string, std::string>> small = {{"README.md", "hello"}};
  ASSERT_GT(commits::defaultGitAttributes("models").size(), 200u);
  auto refused = flow->admitFirst(kFlowRepo, small);
  EXPECT_TRUE(refused.is(commits::errQuotaExceeded())) << refused.text();
  auto own = small;
  own.emplace_back(std::string(commits::kGitAttributesPath), "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  EXPECT_FALSE(flow->admitFirst(kFlowRepo, own));

  accounting = nullptr;
  rebuild();
  auto made = flow->commitFirst(ctx, kFlowRepo, small, "alice");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)->title, "initial commit");
  EXPECT_EQ(bytesAt(".gitattributes"), commits::defaultGitAttributes("models"));
  EXPECT_EQ(bytesAt("README.md"), "hello");
}

}  // namespace
