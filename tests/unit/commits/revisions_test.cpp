// Revisions of custom repositories over an in-memory bucket: every commit a
// snapshot of its own, branch heads that lose no commit to a race or a
// failing store, branches and tags, history, and the revisions earlier
// versions wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "commits/contents.h"
#include "commits/revisions.h"
#include "commits/tree.h"
#include "support/memory_bucket.h"

namespace {

using commits::Operation;

const layout::RepoRef kRepo{"models", "acme/demo"};

// GoogleTest builds a new fixture object for each test, so each one starts with an empty bucket
// and a Revisions that has cached nothing.
class RevisionsTest : public ::testing::Test {
 protected:
  // Stores content as an upload would, and the put operation naming it.
  Operation upload(const std::string& path, const std::string& bytes) {
    auto sha = contents.putBytes(ctx, kRepo, bytes);
    EXPECT_TRUE(sha) << sha.error().text();
    Operation op;
    op.path = path;
    // On a failed upload the entry gets an empty hash; the expectation above has already recorded
    // the failure without stopping the helper.
    op.entry.sha256 = sha.value_or("");
    op.entry.size = static_cast<int64_t>(bytes.size());
    return op;
  }
  base::Result<std::shared_ptr<const commits::Commit>> commit(std::vector<Operation> ops, std::string branch = "main",
                                                             std::string parent = "") {
    commits::CommitRequest req;
    req.branch = std::move(branch);
    req.operations = std::move(ops);
    req.title = "commit";
    req.author = "alice";
    req.expectedParent = std::move(parent);
    // Only "main" may come into being through a commit here. A commit to another branch needs
    // createBranch first, which UnknownRevisionsAreNotFound relies on.
    req.createBranch = req.branch == "main";
    return revisions->commit(kRepo, req);
  }
  // The bytes a revision serves at a path ("" when there is no such file).
  std::string bytesAt(const std::string& revision, const std::string& path) {
    auto snap = revisions->snapshot(kRepo, revision);
    if (!snap) return "";
    // There are two layers to check: the lookup itself may fail, or it may succeed and hold no
    // file. Both end as "", so an expected "" does not tell a missing file from a failed read.
    auto e = snap->tree->file(path);
    if (!e || !*e) return "";
    // An entry with an empty "at" is stored by its hash under the repository's content key;
    // otherwise "at" is the key, relative to the prefix, where the bytes lie. The bytes come
    // straight from the bucket, so the test checks what is stored there.
    return bucket->bytes((*e)->at.empty() ? keys.content(kRepo, (*e)->sha256) : keys.withPrefix((*e)->at));
  }
  std::string head(const std::string& branch = "main") {
    auto snap = revisions->snapshot(kRepo, branch);
    return snap ? snap->commit->id : "";
  }

  const base::Context& ctx = base::Context::SharedBackground();
  // The bucket and keys are declared before revisions and contents because members are initialised
  // in declaration order and the later two are built from them. Tests also hand the same bucket to
  // further Revisions objects, which then act as other servers.
  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"pre"};
  std::shared_ptr<commits::Revisions> revisions = std::make_shared<commits::Revisions>(bucket, keys);
  commits::Contents contents{bucket, keys};
};

TEST_F(RevisionsTest, AnOverwriteServesTheNewBytesAndTheOldCommitTheOld) {
  auto first = commit({upload("x.txt", "v1")});
  ASSERT_TRUE(first) << first.error().text();
  auto second = commit({upload("x.txt", "version two")});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*first)->id, (*second)->id) << "every commit has its own id";
  EXPECT_EQ((*second)->parents, std::vector<std::string>{(*first)->id});
  EXPECT_EQ(bytesAt("main", "x.txt"), "version two");
  EXPECT_EQ(bytesAt((*first)->id, "x.txt"), "v1");
  EXPECT_EQ(bytesAt(base::toLower((*second)->id), "x.txt"), "version two");

  // A fresh process (no cache) reads the same from the bucket.
  commits::Revisions fresh(bucket, keys);
  auto old = fresh.snapshot(kRepo, (*first)->id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->tree->fileCount(), 1u);
  EXPECT_EQ(old->commit->author, "alice");
}

// Both files are four bytes long, so a mix-up between entries would not show in their sizes, only
// in the bytes. They are also passed in reverse path order.
TEST_F(RevisionsTest, FilesOfTheSameSizeKeepTheirOwnBytes) {
  ASSERT_TRUE(commit({upload("b.txt", "BBBB"), upload("a.txt", "AAAA")}));
  EXPECT_EQ(bytesAt("main", "a.txt"), "AAAA");
  EXPECT_EQ(bytesAt("main", "b.txt"), "BBBB");
}

TEST_F(RevisionsTest, ContentThatWasNeverUploadedIsRefusedAndChangesNothing) {
  ASSERT_TRUE(commit({upload("a.txt", "a")}));
  const std::string before = head();
  Operation ghost;
  // The operation is filled in by hand, without upload(), so the bucket holds nothing under this
  // hash. The size, 14, is the true length of the text, which leaves the missing content as the
  // one reason to refuse.
  ghost.path = "ghost.bin";
  ghost.entry.sha256 = base::sha256Hex("never uploaded");
  ghost.entry.size = 14;
  auto refused = commit({ghost});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(commits::errContentMissing())) << refused.error().text();
  EXPECT_EQ(head(), before);

  // The right hash with a wrong size is no upload of it either.
  Operation wrongSize = upload("w.bin", "12345");
  // Five bytes were stored and the operation claims six, so a commit has to compare the size as
  // well as find the hash.
  wrongSize.entry.size = 6;
  EXPECT_FALSE(commit({wrongSize}));
  // Content the repository holds at another path costs no upload (a copy).
  Operation copy;
  // No upload() here either: the hash and size are those of "a.txt", whose content is already in
  // the repository.
  copy.path = "copy-of-a.txt";
  copy.entry.sha256 = base::sha256Hex("a");
  copy.entry.size = 1;
  ASSERT_TRUE(commit({copy}));
  EXPECT_EQ(bytesAt("main", "copy-of-a.txt"), "a");
}

TEST_F(RevisionsTest, ConcurrentCommitsToOneBranchAllLand) {
  // The empty commit creates "main" first, so the eight writers all extend an existing head. It is
  // also the ninth commit in the history counted below.
  ASSERT_TRUE(commit({}));
  std::vector<Operation> ops;
  // Contents are uploaded before the threads start, so the threads do nothing but commit.
  for (int i = 0; i < 8; ++i) ops.push_back(upload("f" + std::to_string(i), "content " + std::to_string(i)));
  std::atomic<int> headWrites{0};
  const std::string headKey = keys.branchHead(kRepo, "main");
  // The hook sees each write to the head as it is attempted and returns no error, so it counts
  // without disturbing. A writer that lost a race and tried again would push the count past 8. The
  // counter is atomic because the hook runs on the writers' threads.
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op == "write" && key == headKey) ++headWrites;
    return base::Error();
  });
  std::vector<std::thread> writers;
  std::atomic<int> landed{0};
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      if (commit({ops[i]})) ++landed;
    });
  for (auto& t : writers) t.join();
  bucket->setFaults(nullptr);
  EXPECT_EQ(landed, 8);
  EXPECT_EQ(headWrites, 8) << "commits on one server take turns: none loses a race to another of its own";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytesAt("main", "f" + std::to_string(i)), "content " + std::to_string(i));
  auto history = revisions->history(kRepo, "main", "", 100);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->commits.size(), 9u) << "one commit each, in a line";
}

TEST_F(RevisionsTest, AStaleParentIsRefused) {
  auto first = commit({upload("a", "1")});
  ASSERT_TRUE(first);
  ASSERT_TRUE(commit({upload("a", "2")}, "main", (*first)->id));
  // The branch now stands at the second commit, so naming the first as the expected parent must
  // fail instead of quietly building on the newer head.
  auto stale = commit({upload("a", "3")}, "main", (*first)->id);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(commits::errBranchMoved()));
  EXPECT_EQ(stale.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(bytesAt("main", "a"), "2");
}

// A store that fails in the middle of a commit leaves the branch where it
// was; an answer lost after the head moved still counts as the commit.
TEST_F(RevisionsTest, AFailingStoreLeavesTheBranchAtItsOldHead) {
  ASSERT_TRUE(commit({upload("a", "1")}));
  const std::string before = head();
  const std::string headKey = keys.branchHead(kRepo, "main");
  // Each round fails the writes of one kind of key that a commit needs, down to the branch head
  // itself. Whichever step breaks, the old head and its file must still be served.
  for (const char* failing : {"commits/", "git/objects/", "git/blobs/", "dirs/", "refs/heads/"}) {
    SCOPED_TRACE(failing);
    bucket->setFaults([&](std::string_view op, const std::string& key) {
      return op == "write" && key.find(failing) != std::string::npos
                 ? base::Errorf("SlowDown", base::Code::kUnavailable)
                 : base::Error();
    });
    // The bytes differ in each round ("2commits/", "2git/objects/" and so on), so a round cannot
    // get by on content stored by the one before it. The upload runs with the fault already set.
    auto failed = commit({upload("a", std::string("2") + failing)});
    bucket->setFaults(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), base::Code::kUnavailable);
    EXPECT_EQ(head(), before);
    EXPECT_EQ(bytesAt("main", "a"), "1");
  }
  // The head write lands but its answer is lost: the commit happened, and
  // says so.
  bucket->setLostAnswers([&](std::string_view, const std::string& key) {
    return key == headKey ? base::Errorf("connection reset", base::Code::kUnavailable) : base::Error();
  });
  // The store reports an error although the head was written, so the commit can only succeed by
  // finding out that the branch now names it.
  auto landed = commit({upload("a", "3")});
  bucket->setLostAnswers(nullptr);
  ASSERT_TRUE(landed) << landed.error().text();
  EXPECT_EQ(head(), (*landed)->id);
  EXPECT_EQ(bytesAt("main", "a"), "3");
}

// The head write lands, its answer is lost, and reading the head back fails
// too: the commit cannot tell whether it happened, so it says so and keeps
// the commit it wrote, which the branch now names.
TEST_F(RevisionsTest, AHeadThatMayNameTheCommitNeverPointsAtAMissingOne) {
  ASSERT_TRUE(commit({upload("a", "1")}));
  const std::string headKey = keys.branchHead(kRepo, "main");
  struct Case {
    const char* name;
    base::Error answer;  // what the lost answer to the head write says
  } cases[] = {
      {"unavailable", base::Errorf("connection reset", base::Code::kUnavailable)},
      {"refused after a retry", base::Errorf("PreconditionFailed", base::Code::kFailedPrecondition)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Head reads must work until the write, because the commit needs the current head to build on.
    // Once the flag is set they fail, which takes away the means of finding out whether the write
    // landed.
    bool wrote = false;
    bucket->setLostAnswers([&](std::string_view, const std::string& key) {
      if (key != headKey) return base::Error();
      wrote = true;
      return c.answer;
    });
    bucket->setFaults([&](std::string_view op, const std::string& key) {
      return wrote && op == "read" && key == headKey ? base::Errorf("SlowDown", base::Code::kUnavailable)
                                                     : base::Error();
    });
    const std::string bytes = "next " + std::to_string(++n);
    auto unsure = commit({upload("a", bytes)});
    bucket->setLostAnswers(nullptr);
    bucket->setFaults(nullptr);
    ASSERT_FALSE(unsure);
    // Both rows expect kUnavailable, even where the store answered with a failed precondition.
    // Passing that code on would tell the client that the branch had moved and the commit was not
    // made, while in fact it may have been.
    EXPECT_EQ(unsure.error().code(), base::Code::kUnavailable) << unsure.error().text();
    // The head is read raw from the bucket, so the check depends neither on the commit's answer
    // nor on anything that revisions has cached.
    const std::string named = bucket->bytes(headKey);
    EXPECT_TRUE(bucket->has(keys.commit(kRepo, named))) << "the head names a commit that was removed";
    EXPECT_TRUE(bucket->has(keys.gitObject(kRepo, named)));
    // A new Revisions has no cached commit to fall back on, so it must find the commit and its
    // tree in the bucket.
    auto fresh = std::make_shared<commits::Revisions>(bucket, keys);
    auto snap = fresh->snapshot(kRepo, "main");
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->commit->id, named);
  }
  EXPECT_EQ(bytesAt("main", "a"), "next 2");
}

TEST_F(RevisionsTest, DeletionsRemoveFilesAndFolders) {
  ASSERT_TRUE(commit({upload("keep.txt", "k"), upload("dir/a", "a"), upload("dir/sub/b", "b"), upload("gone", "g")}));
  // One commit carries both kinds of deletion. Deleting the folder takes "dir/a" and the nested
  // "dir/sub/b", which leaves "keep.txt" alone.
  ASSERT_TRUE(commit({{Operation::Kind::kDeleteFile, "gone", {}}, {Operation::Kind::kDeleteFolder, "dir", {}}}));
  auto snap = revisions->snapshot(kRepo, "main");
  ASSERT_TRUE(snap);
  auto all = commits::allFiles(*snap->tree, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().path, "keep.txt");
  // Deleting a file that is already gone is an error, not a commit that changes nothing.
  auto missing = commit({{Operation::Kind::kDeleteFile, "gone", {}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);
}

TEST_F(RevisionsTest, BranchesAndTagsNameCommitsWithTheirFiles) {
  auto first = commit({upload("a", "main-1")});
  ASSERT_TRUE(first);
  // createBranch returns an Error, which is true when something went wrong, so ASSERT_FALSE means
  // success here. The Result returned by commit() reads the other way round: it is true on
  // success.
  ASSERT_FALSE(revisions->createBranch(kRepo, "dev", "main", false, false, "alice"));
  EXPECT_EQ(bytesAt("dev", "a"), "main-1") << "a new branch has its source's files at once";
  auto exists = revisions->createBranch(kRepo, "dev", "main", false, false, "alice");
  EXPECT_EQ(exists.code(), base::Code::kAlreadyExists);

  ASSERT_TRUE(commit({upload("a", "dev-2")}, "dev"));
  ASSERT_TRUE(commit({upload("a", "main-2")}));
  EXPECT_EQ(bytesAt("dev", "a"), "dev-2");
  EXPECT_EQ(bytesAt("main", "a"), "main-2");
  EXPECT_EQ(bytesAt("refs/heads/dev", "a"), "dev-2");

  // By now "main" has moved on to "main-2", so the tag shows that a ref can be made from a commit
  // id and serves that commit's files, not the branch's latest.
  ASSERT_FALSE(revisions->createTag(kRepo, "v1", (*first)->id, "first"));
  EXPECT_EQ(bytesAt("v1", "a"), "main-1");
  EXPECT_EQ(bytesAt("refs/tags/v1", "a"), "main-1");
  EXPECT_EQ(revisions->createTag(kRepo, "v1", "main", "").code(), base::Code::kAlreadyExists);

  auto refs = revisions->refs(kRepo);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->branches.size(), 2u);
  // The indexes rely on branches being listed by name, "dev" before "main".
  EXPECT_EQ(refs->branches[0].name, "dev");
  EXPECT_EQ(refs->branches[1].commit, head("main"));
  ASSERT_EQ(refs->tags.size(), 1u);
  EXPECT_EQ(refs->tags[0].commit, (*first)->id);
  EXPECT_EQ(refs->tags[0].message, "first");

  EXPECT_EQ(revisions->deleteBranch(kRepo, "main").code(), base::Code::kPermissionDenied);
  ASSERT_FALSE(revisions->deleteBranch(kRepo, "dev"));
  // The same Revisions served "dev" a moment ago, so a deletion must also do away with any answer
  // it still remembers for the branch.
  EXPECT_FALSE(revisions->snapshot(kRepo, "dev"));
  EXPECT_TRUE(revisions->deleteBranch(kRepo, "dev").is(commits::errRevisionNotFound()));
  ASSERT_FALSE(revisions->deleteTag(kRepo, "v1"));
  EXPECT_FALSE(revisions->snapshot(kRepo, "v1"));
  EXPECT_EQ(bytesAt((*first)->id, "a"), "main-1") << "commits outlive their refs";

  // Besides names with ".." or a space, this covers names that would be ambiguous as revisions: a
  // full ref path, "HEAD" and 40 hex digits, which read as a commit id.
  for (const char* bad : {"feature..x", "refs/heads/x", "HEAD", "0123456789abcdef0123456789abcdef01234567", "a b"})
    EXPECT_EQ(revisions->createBranch(kRepo, bad, "main", false, false, "").code(), base::Code::kInvalidArgument)
        << bad;
  EXPECT_TRUE(revisions->createBranch(kRepo, "x", "nope", false, false, "").is(commits::errRevisionNotFound()));
}

// A branch and a tag never share a name, as in git, even when the other is
// made between the check and the write (by another server): the later one
// takes its ref back.
TEST_F(RevisionsTest, ABranchAndATagNeverShareAName) {
  ASSERT_TRUE(commit({upload("a", "main-1")}));
  ASSERT_FALSE(revisions->createTag(kRepo, "v1", "main", ""));
  ASSERT_FALSE(revisions->createBranch(kRepo, "dev", "main", false, false, "alice"));
  // The next three calls vary the flags and the source, and the existing tag must win each time.
  // The last of them passes no source at all.
  EXPECT_EQ(revisions->createBranch(kRepo, "v1", "main", false, false, "alice").code(), base::Code::kAlreadyExists);
  EXPECT_EQ(revisions->createBranch(kRepo, "v1", "main", false, true, "alice").code(), base::Code::kAlreadyExists);
  EXPECT_EQ(revisions->createBranch(kRepo, "v1", "", true, false, "alice").code(), base::Code::kAlreadyExists);
  EXPECT_EQ(revisions->createTag(kRepo, "dev", "main", "").code(), base::Code::kAlreadyExists);
  EXPECT_EQ(revisions->createTag(kRepo, "main", "main", "").code(), base::Code::kAlreadyExists);

  // The other kind appears while the write is on its way.
  bool once = false;
  // Runs "other" just before the watched key is written, after the caller has made its own check
  // for a clash. The flag is set before other() is called, so the action runs once even if the key
  // is written again, by a retry or from within it. "watched" and "other" are captured by value
  // because the hook outlives this call.
  auto meanwhile = [&](const std::string& watched, std::function<void()> other) {
    once = false;
    bucket->setFaults([&, watched, other](std::string_view op, const std::string& key) {
      if (op == "write" && key == watched && !once) {
        once = true;
        other();
      }
      return base::Error();
    });
  };
  // The tag lands first and the branch write follows, so the branch creation must look again after
  // writing, find the tag and undo its own ref.
  meanwhile(keys.branchHead(kRepo, "v2"), [&] { EXPECT_FALSE(revisions->createTag(kRepo, "v2", "main", "")); });
  EXPECT_EQ(revisions->createBranch(kRepo, "v2", "main", false, false, "alice").code(), base::Code::kAlreadyExists);
  meanwhile(keys.tag(kRepo, "v3"),
            [&] { EXPECT_FALSE(revisions->createBranch(kRepo, "v3", "main", false, false, "alice")); });
  EXPECT_EQ(revisions->createTag(kRepo, "v3", "main", "").code(), base::Code::kAlreadyExists);
  bucket->setFaults(nullptr);
  // The flag is reset by each meanwhile() call, so this confirms that the second action, creating
  // branch "v3", really ran.
  EXPECT_TRUE(once);

  auto refs = revisions->refs(kRepo);
  ASSERT_TRUE(refs);
  std::vector<std::string> branches, tags;
  for (const auto& b : refs->branches) branches.push_back(b.name);
  for (const auto& t : refs->tags) tags.push_back(t.name);
  // "v2" is left only as a tag and "v3" only as a branch, so the refs taken back are gone from the
  // bucket's listing and not merely reported as errors.
  EXPECT_EQ(branches, (std::vector<std::string>{"dev", "main", "v3"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"v1", "v2"}));
}

TEST_F(RevisionsTest, HistoryPagesNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back((*commit({upload("a", std::to_string(i))}))->id);
  auto page = revisions->history(kRepo, "main", "", 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->commits.size(), 2u);
  EXPECT_EQ(page->commits[0]->id, ids[4]);
  EXPECT_EQ(page->commits[1]->id, ids[3]);
  // The cursor is the first commit of the next page, not the last of this one: a page of two shows
  // ids[4] and ids[3], and continues at ids[2] itself.
  EXPECT_EQ(page->next, ids[2]);
  page = revisions->history(kRepo, "main", page->next, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->commits.size(), 3u);
  EXPECT_EQ(page->commits.back()->id, ids[0]);
  // An empty cursor marks the end of the history.
  EXPECT_EQ(page->next, "");
}

// Revisions written by earlier versions (upload records, files under
// type/id/revision/path) read as commits, and a commit on such a branch
// keeps the files it did not change where they are.
TEST_F(RevisionsTest, RevisionsOfEarlierVersionsReadAndTakeCommits) {
  const std::string legacyCommit(40, 'a');
  const std::string sha = base::sha256Hex("old weights");
  // The record lists two files, but the one marked shouldIgnore must not appear, hence the file
  // count of 1 below. The size 11 is the length of "old weights".
  bucket->putRaw(keys.uploadRecord(kRepo, "main"),
                 R"({"commitID":")" + legacyCommit + R"(","files":[{"uploadMode":"lfs","path":"w.bin","oid":")" + sha +
                     R"(","size":11},{"uploadMode":"lfs","path":"skip","shouldIgnore":true}],"id":"acme/demo"})");
  bucket->putRaw(keys.file(kRepo, "main", "w.bin"), "old weights");
  auto snap = revisions->snapshot(kRepo, "main");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->commit->id, legacyCommit);
  ASSERT_EQ(snap->tree->fileCount(), 1u);
  EXPECT_EQ(bytesAt("main", "w.bin"), "old weights");
  EXPECT_EQ(bytesAt(legacyCommit, "w.bin"), "old weights");

  auto next = commit({upload("new.txt", "new")});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->parents, std::vector<std::string>{legacyCommit});
  // bytesAt follows the entry's "at" here: the new commit still points at the place where the
  // earlier version stored the file.
  EXPECT_EQ(bytesAt("main", "w.bin"), "old weights");
  EXPECT_EQ(bytesAt("main", "new.txt"), "new");
  EXPECT_EQ(bytesAt(legacyCommit, "new.txt"), "") << "the old commit is as it was";
  auto history = revisions->history(kRepo, "main", "", 10);
  ASSERT_TRUE(history);
  // The old revision counts as a commit in the line: it is the parent of the new one.
  EXPECT_EQ(history->commits.size(), 2u);
}

TEST_F(RevisionsTest, UnknownRevisionsAreNotFound) {
  ASSERT_TRUE(commit({}));
  // The 40 zeros have the form of a commit id but name no commit, and "refs/tags/main" must not
  // fall back to the branch of the same name.
  for (const char* rev : {"nope", "0000000000000000000000000000000000000000", "refs/tags/main"}) {
    auto snap = revisions->snapshot(kRepo, rev);
    ASSERT_FALSE(snap) << rev;
    EXPECT_TRUE(snap.error().is(commits::errRevisionNotFound())) << rev << ": " << snap.error().text();
  }
  EXPECT_TRUE(revisions->snapshot(kRepo, "HEAD"));
  EXPECT_TRUE(revisions->snapshot(kRepo, ""));
  auto elsewhere = commit({}, "feature");
  ASSERT_FALSE(elsewhere) << "a commit to a branch that does not exist";
  EXPECT_TRUE(elsewhere.error().is(commits::errRevisionNotFound()));
}

// Many readers of a branch on another server, whose answer expired after a
// commit here: one of them reads the branch head again and the others
// meanwhile use the last answer; the new commit is what comes after.
TEST_F(RevisionsTest, AnExpiredBranchIsReadAgainOnce) {
  using namespace std::chrono_literals;
  auto first = commit({upload("a.txt", "one")});
  ASSERT_TRUE(first) << first.error().text();
  commits::RevisionsOptions opts;
  opts.freshFor = 2s;
  // A second Revisions on the same bucket plays the other server: it learns of commits made
  // through "revisions" only by reading the bucket.
  auto other = std::make_shared<commits::Revisions>(bucket, keys, opts);
  std::atomic<int> headReads{0};
  const std::string headKey = keys.branchHead(kRepo, "main");
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op == "read" && key == headKey) ++headReads;
    return base::Error{};
  });
  std::atomic<int> wrong{0};
  auto readers = [&](const std::string& older, const std::string& newer) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          auto snap = other->snapshot(kRepo, "main");
          // Either commit is a valid answer while the branch is being read again; a failed
          // snapshot or a third id is not. The counter is checked at the end, since it is shared
          // by all 32 threads.
          if (!snap || (snap->commit->id != older && snap->commit->id != newer)) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  // Nothing is cached yet, so there is no older answer to hand out. The 32 threads with 20 rounds
  // each, 640 snapshots in all, must share one read and finish within freshFor for the count to
  // stay at 1.
  readers((*first)->id, (*first)->id);
  EXPECT_EQ(headReads, 1) << "the first readers wait for one read";

  auto second = commit({upload("b.txt", "two")});
  ASSERT_TRUE(second) << second.error().text();
  // The wait goes 100 ms past freshFor, so the cached answer has surely expired when the readers
  // start again.
  std::this_thread::sleep_for(opts.freshFor + 100ms);
  // The commit above may have read the head too, through the same bucket, so the count starts over
  // here.
  headReads = 0;
  readers((*first)->id, (*second)->id);
  EXPECT_EQ(headReads, 1);
  EXPECT_EQ(wrong, 0);
  auto now = other->snapshot(kRepo, "main");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->commit->id, (*second)->id);
}

// A commit's directories are cached by what they hold in memory, weighed
// before they were moved into the cache (a moved-from record weighs nothing).
TEST_F(RevisionsTest, ACommittedDirectoryWeighsWhatItHolds) {
  std::vector<Operation> ops;
  for (int i = 0; i < 100; ++i)
    ops.push_back(upload("a/rather/long/folder/name/file-" + std::to_string(i) + ".bin", "bytes " + std::to_string(i)));
  auto c = commit(std::move(ops));
  ASSERT_TRUE(c) << c.error().text();
  // It stays 0 if no cache is called "directories", and then the lower bound below fails as well.
  size_t lists = 0;
  for (const auto& s : revisions->cacheStats())
    if (s.name == "directories") lists = s.weight;
  // Each entry holds its DirEntry, a blob id, a commit id and a sha256
  // beyond their objects.
  EXPECT_GE(lists, 100 * (sizeof(commits::DirEntry) + 48 + 48 + 80));
}

}  // namespace
