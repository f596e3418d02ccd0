// Pull requests and discussions without a server: how a pull request's
// changes meet its target's (a table of cases), the pull request ref as a
// revision of its own kind, and the discussion store's compare-and-swap
// over an in-memory bucket (writers on two instances lose nothing, numbers
// are never shared, a lost answer is no failure).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "commits/contents.h"
#include "commits/discussions.h"
#include "commits/revisions.h"
#include "support/memory_bucket.h"

// A namespace of its own: the area's files are compiled as one.
namespace discussions_test {

using commits::Entry;
using commits::Manifest;
using commits::Operation;

// Every test of this namespace works in this one repository; each has a bucket of its own, so
// nothing carries over from one test to the next.
const layout::RepoRef kRepo{"models", "acme/demo"};

// An entry as a file list would hold it, computed from the bytes alone: nothing is stored, so it
// serves tests of pure functions over lists. Both ids come from the same bytes, so two entries
// made from equal bytes compare as the same content. lfs is set to false because an entry is LFS
// unless told otherwise.
Entry file(const std::string& path, const std::string& bytes) {
  Entry e;
  e.path = path;
  e.sha256 = base::sha256Hex(bytes);
  e.size = static_cast<int64_t>(bytes.size());
  e.lfs = false;
  e.blob = commits::gitBlobID(bytes);
  return e;
}

// path=bytes pairs, sorted.
Manifest files(std::vector<std::pair<std::string, std::string>> list) {
  // The list is taken by value, so the sort touches only this copy and a case may name its paths
  // in whatever order reads best.
  std::sort(list.begin(), list.end());
  Manifest out;
  for (const auto& [p, b] : list) out.push_back(file(p, b));
  return out;
}

// Each case gives the two sides that grew out of one base. The plan must name the conflicts and,
// when there are none, the operations that turn ours into the merge. It is checked twice: against
// the expected text, and by applying it to ours and looking at each path.
TEST(MergeOf, ChangesOnBothSidesOfAPathConflictUnlessTheyAgree) {
  const Manifest base = files({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  struct Case {
    const char* name;
    Manifest ours, theirs;
    std::vector<std::string> conflicts;
    // Compared as a list, so the order counts too: "put a" has to come before "put d".
    std::vector<std::string> ops;  // "put path" / "delete path"
  } cases[] = {
      {"nothing on either side", base, base, {}, {}},
      {"theirs only", base, files({{"a", "2"}, {"b", "1"}, {"c", "1"}, {"d", "new"}}), {}, {"put a", "put d"}},
      {"a deletion of theirs", base, files({{"a", "1"}, {"c", "1"}}), {}, {"delete b"}},
      {"different paths", files({{"a", "1"}, {"b", "ours"}, {"c", "1"}}), files({{"a", "theirs"}, {"b", "1"}, {"c", "1"}}),
       {}, {"put a"}},
      {"one path both ways", files({{"a", "ours"}, {"b", "1"}, {"c", "1"}}),
       files({{"a", "theirs"}, {"b", "1"}, {"c", "1"}}), {"a"}, {}},
      {"the same change on both", files({{"a", "same"}, {"b", "1"}, {"c", "1"}}),
       files({{"a", "same"}, {"b", "1"}, {"c", "1"}}), {}, {}},
      {"deleted by ours, changed by theirs", files({{"b", "1"}, {"c", "1"}}),
       files({{"a", "theirs"}, {"b", "1"}, {"c", "1"}}), {"a"}, {}},
      {"changed by ours, deleted by theirs", files({{"a", "ours"}, {"b", "1"}, {"c", "1"}}), files({{"b", "1"}, {"c", "1"}}),
       {"a"}, {}},
      {"deleted by both", files({{"b", "1"}, {"c", "1"}}), files({{"b", "1"}, {"c", "1"}}), {}, {}},
      {"added by both differently", files({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"n", "x"}}),
       files({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"n", "y"}}), {"n"}, {}},
      {"conflicts and clean changes: no operations at all", files({{"a", "ours"}, {"b", "1"}, {"c", "1"}}),
       files({{"a", "theirs"}, {"b", "2"}, {"c", "1"}}), {"a"}, {}},
  };
  for (const auto& c : cases) {
    auto plan = commits::mergeOf(base, c.ours, c.theirs);
    // A conflict is named by its path alone. A path changed to the same bytes on both sides, or
    // deleted on both, is none and needs no operation either, since ours already has the result.
    EXPECT_EQ(plan.conflicts, c.conflicts) << c.name;
    std::vector<std::string> ops;
    // Whatever is not a put is printed as a delete, which is enough for the kinds expected here.
    for (const auto& op : plan.operations)
      ops.push_back((op.kind == Operation::Kind::kPut ? "put " : "delete ") + op.path);
    EXPECT_EQ(ops, c.ops) << c.name;
    // Without conflicts the operations bring theirs onto ours: each path
    // as the side that changed it has it.
    if (c.conflicts.empty()) {
      // The operations are applied to ours and not to base: a change made only by ours is in no
      // operation and must survive because nothing touches it.
      auto merged = commits::applyOperations(c.ours, plan.operations, "m");
      ASSERT_TRUE(merged) << c.name << ": " << merged.error().text();
      // The paths of all three lists are needed: one that only base still has was deleted, one
      // that only theirs has was added, and a walk over the merged list alone would never notice a
      // path wrongly missing from it.
      std::set<std::string> all;
      for (const auto* side : {&base, &c.ours, &c.theirs})
        for (const auto& e : *side) all.insert(e.path);
      for (const auto& path : all) {
        const Entry* was = commits::findEntry(base, path);
        const Entry* theirs = commits::findEntry(c.theirs, path);
        // The first test is true when exactly one of the two has the path, an addition or a
        // deletion; the second compares contents when both have it. For "a deletion of theirs", b
        // is in base and not in theirs, so theirs changed it, want is null and the merged list
        // must lack b.
        const bool theirsChanged = !was != !theirs || (was && theirs && was->sha256 != theirs->sha256);
        const Entry* want = theirsChanged ? theirs : commits::findEntry(c.ours, path);
        const Entry* got = commits::findEntry(*merged, path);
        // "-" stands for a path that is absent. No hex digest can equal it, so a file left behind
        // after a deletion fails the comparison, as does one that was lost.
        EXPECT_EQ(got ? got->sha256 : "-", want ? want->sha256 : "-") << c.name << ": " << path;
      }
    }
  }
}

// diffText is called without a way to read contents here, so only the header lines are checked:
// one path changed, one deleted, one added.
TEST(DiffText, OneBlockPerChangedPathWithItsMode) {
  const Manifest before = files({{"a", "1"}, {"gone", "g"}});
  const Manifest after = files({{"a", "2"}, {"new", "n"}});
  const auto changes = commits::changesOf(before, after);
  ASSERT_EQ(changes.size(), 3u);
  const std::string diff = commits::diffText(changes);
  // The index line carries the first seven digits of the git blob ids, not of the sha256, as git
  // prints them.
  const std::string a1 = commits::gitBlobID("1").substr(0, 7), a2 = commits::gitBlobID("2").substr(0, 7);
  EXPECT_NE(diff.find("diff --git a/a b/a\nindex " + a1 + ".." + a2 + " 100644\n--- a/a\n+++ b/a\n"),
            std::string::npos)
      << diff;
  EXPECT_NE(diff.find("diff --git a/gone b/gone\ndeleted file mode 100644\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("--- a/gone\n+++ /dev/null\n"), std::string::npos) << diff;
  // The side that does not exist has seven zeros for its id; the new file's own id is left out of
  // the match.
  EXPECT_NE(diff.find("diff --git a/new b/new\nnew file mode 100644\nindex 0000000.."), std::string::npos) << diff;
  EXPECT_TRUE(commits::changesOf(after, after).empty());
}

TEST(UnifiedHunks, AsGitDiffPrintsThem) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  struct Case {
    const char* name;
    std::string before, after, want;
  } cases[] = {
      {"equal", ten, ten, ""},
      {"one line in the middle", ten, "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n",
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"into an empty file", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"everything removed", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
      {"no newline at the end", "a", "b", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n"},
      {"a line added at the top", ten, "0\n" + ten, "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n"},
      {"changes far apart are two hunks", "a\n" + ten + ten + "z\n", "A\n" + ten + ten + "Z\n",
       "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -19,4 +19,4 @@\n 8\n 9\n 10\n-z\n+Z\n"},
      {"changes near each other are one hunk", ten, "1\nB\n3\n4\n5\n6\n7\nH\n9\n10\n",
       "@@ -1,10 +1,10 @@\n 1\n-2\n+B\n 3\n 4\n 5\n 6\n 7\n-8\n+H\n 9\n 10\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(commits::unifiedHunks(c.before, c.after), c.want) << c.name;
  // Beyond the bound, no lines are shown.
  std::string many;
  // The loop includes the bound itself, so the text has kMaxDiffLines + 1 lines, just one too
  // many.
  for (size_t i = 0; i <= commits::kMaxDiffLines; ++i) many += std::to_string(i) + "\n";
  // The texts differ by a line, so the empty answer comes from the bound and not from equality. A
  // caller sees the same empty string in both cases.
  EXPECT_EQ(commits::unifiedHunks(many, many + "x\n"), "");
}

TEST(DiffText, TheLinesOfTextsAndPointersAndNoneOfBinaries) {
  // The length 3 is passed because a string built from the literal alone would end at the NUL, and
  // then both versions of bin would be a plain "x" with no change to show.
  Manifest before = files({{"a.txt", "one\ntwo\n"}, {"bin", std::string("x\0y", 3)}});
  Manifest after = files({{"a.txt", "one\nthree\n"}, {"bin", std::string("x\0z", 3)}});
  Entry lfs = file("w.bin", "weights");
  lfs.lfs = true;
  // Appended after the sort, yet the list stays in order, since "w.bin" comes after "a.txt" and
  // "bin".
  after.push_back(lfs);
  // The indexes rely on the sorted order: 0 is a.txt and 1 is bin in both lists. The weights are
  // left out on purpose, as their bytes must not be asked for.
  std::map<std::string, std::string> bytes = {{before[0].sha256, "one\ntwo\n"}, {after[0].sha256, "one\nthree\n"},
                                              {before[1].sha256, std::string("x\0y", 3)},
                                              {after[1].sha256, std::string("x\0z", 3)}};
  // The reader decides what text an entry shows. For an LFS entry it gives the pointer, so the
  // diff has the pointer's lines instead of the weights; for the others, at() throws if an entry
  // unknown to the map is asked for.
  const std::string diff = commits::diffText(commits::changesOf(before, after), [&](const Entry& e) -> std::optional<std::string> {
    if (e.lfs) return commits::lfsPointer(e.sha256, e.size);
    return bytes.at(e.sha256);
  });
  EXPECT_NE(diff.find("--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+three\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("Binary files a/bin and b/bin differ\n"), std::string::npos) << diff;
  // The pointer has three lines, hence "+1,3" against an empty old side, and size 7 is the length
  // of "weights".
  EXPECT_NE(diff.find("+++ b/w.bin\n@@ -0,0 +1,3 @@\n+version https://git-lfs.github.com/spec/v1\n+oid sha256:" +
                      base::sha256Hex("weights") + "\n+size 7\n"),
            std::string::npos)
      << diff;
}

// A number has one spelling only: zero, leading zeros, signs and further path segments are
// refused, so two names can't mean the same pull request. The 13-digit number would fit 64 bits
// and is refused all the same.
TEST(PullRequestRefs, OnlyRefsPrAndANumberName) {
  EXPECT_EQ(commits::pullRequestNumber("refs/pr/1"), 1u);
  EXPECT_EQ(commits::pullRequestNumber("refs/pr/4096"), 4096u);
  for (const char* other : {"refs/pr/", "refs/pr/0", "refs/pr/01", "refs/pr/1/2", "refs/pr/x", "refs/pr/-1",
                            "refs/heads/refs/pr/1", "pr/1", "1", "refs/pr/1234567890123"})
    EXPECT_FALSE(commits::pullRequestNumber(other)) << other;
}

// Contents and Revisions work on one bucket with the same keys: upload stores the bytes first and
// returns the operation that names them, and commitTo then makes a commit of such operations.
class PullRequestRevisions : public ::testing::Test {
 protected:
  // The checks here don't stop the test: if the store refuses the bytes, the operation goes on
  // with an empty sha256 and the failure is already recorded.
  Operation upload(const std::string& path, const std::string& bytes) {
    auto sha = contents.putBytes(ctx, kRepo, bytes);
    EXPECT_TRUE(sha);
    Operation op;
    op.path = path;
    op.entry.sha256 = sha.value_or("");
    op.entry.size = static_cast<int64_t>(bytes.size());
    return op;
  }
  std::string commitTo(const std::string& branch, std::vector<Operation> ops, std::string parent = "") {
    commits::CommitRequest req;
    req.branch = branch;
    req.operations = std::move(ops);
    req.title = "c";
    // Only main may come into being by a commit. A pull request ref has to be opened before
    // commitTo can move it.
    req.createBranch = branch == "main";
    // An empty parent sets no expectation, and the commit goes onto whatever head the branch has.
    req.expectedParent = std::move(parent);
    auto c = revisions->commit(kRepo, req);
    EXPECT_TRUE(c) << c.error().text();
    return c ? (*c)->id : "";
  }

  const base::Context& ctx = base::Context::SharedBackground();
  // bucket and keys are declared before revisions and contents because members are initialised in
  // declaration order and the later two are built from them.
  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"pre"};
  std::shared_ptr<commits::Revisions> revisions = std::make_shared<commits::Revisions>(bucket, keys);
  commits::Contents contents{bucket, keys};
};

TEST_F(PullRequestRevisions, TheRefMovesLikeABranchUnderItsOwnKey) {
  const std::string main = commitTo("main", {upload("a", "1")});
  // Opening points the new ref at a commit that exists already. Doing it again with the same
  // number is refused, so a ref in use can't be set back to its start.
  ASSERT_FALSE(revisions->openPullRequest(kRepo, 1, main));
  EXPECT_EQ(revisions->openPullRequest(kRepo, 1, main).code(), base::Code::kAlreadyExists);
  EXPECT_EQ(bucket->bytes(keys.pullRequestHead(kRepo, 1)), main);
  // From here the two refs differ: the commit has main's head as its parent, and main itself must
  // not move.
  const std::string pr = commitTo("refs/pr/1", {upload("b", "2")}, main);
  EXPECT_EQ(bucket->bytes(keys.pullRequestHead(kRepo, 1)), pr);
  EXPECT_EQ(revisions->snapshot(kRepo, "main")->commit->id, main);
  EXPECT_EQ(revisions->snapshot(kRepo, "refs/pr/1")->commit->id, pr);
  // Not a branch: a branch of the name is no pull request, and the ref is
  // listed apart.
  EXPECT_FALSE(revisions->snapshot(kRepo, "refs/heads/refs/pr/1"));
  auto refs = revisions->refs(kRepo);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->branches.size(), 1u);
  ASSERT_EQ(refs->pullRequests.size(), 1u);
  EXPECT_EQ(refs->pullRequests[0].name, "refs/pr/1");
  EXPECT_EQ(refs->pullRequests[0].commit, pr);
  // Nor is it deleted as a branch, and no branch or tag takes its name.
  EXPECT_TRUE(revisions->deleteBranch(kRepo, "refs/pr/1").is(commits::errRevisionNotFound()));
  EXPECT_EQ(bucket->bytes(keys.pullRequestHead(kRepo, 1)), pr);
  EXPECT_EQ(revisions->createBranch(kRepo, "refs/pr/1", "main", false, true, "a").code(), base::Code::kInvalidArgument);
  EXPECT_EQ(revisions->createTag(kRepo, "refs/pr/1", "main", "").code(), base::Code::kInvalidArgument);
  EXPECT_EQ(bucket->bytes(keys.pullRequestHead(kRepo, 1)), pr);
  // A ref nobody opened takes no commit.
  commits::CommitRequest req;
  req.branch = "refs/pr/2";
  req.operations = {upload("c", "3")};
  req.title = "c";
  EXPECT_TRUE(revisions->commit(kRepo, req).error().is(commits::errRevisionNotFound()));

  // The fast-forward of a merge moves main only from where it was.
  EXPECT_TRUE(revisions->advanceBranch(kRepo, "main", pr, pr).is(commits::errBranchMoved()));
  ASSERT_FALSE(revisions->advanceBranch(kRepo, "main", main, pr));
  EXPECT_EQ(revisions->snapshot(kRepo, "main")->commit->id, pr);
  // A merge commit has the pull request's head as its second parent.
  const std::string other = commitTo("refs/pr/1", {upload("d", "4")});
  req.branch = "main";
  req.operations = {upload("e", "5")};
  // The request is used again with its title kept and no expected parent. The first parent is thus
  // main's head, which is pr since the fast-forward, and mergeParent follows it.
  req.mergeParent = other;
  auto merged = revisions->commit(kRepo, req);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)->parents, (std::vector<std::string>{pr, other}));
}

TEST_F(PullRequestRevisions, AMovedBranchIsSeenAtOnceAfterARefusedCommit) {
  // Another server's commit moves main; this one remembers the old head
  // until a commit based on it is refused, and then asks the store again.
  const std::string first = commitTo("main", {upload("a", "1")});
  // This read makes the instance remember main's head; without it there would be no old answer to
  // give further down.
  ASSERT_EQ(revisions->snapshot(kRepo, "main")->commit->id, first);
  // An instance of its own shares the bucket but not what the first one remembers, so it moves the
  // head unnoticed.
  commits::Revisions elsewhere(bucket, keys);
  commits::CommitRequest req;
  req.branch = "main";
  req.operations = {upload("b", "2")};
  req.title = "c";
  auto moved = elsewhere.commit(kRepo, req);
  ASSERT_TRUE(moved);
  EXPECT_EQ(revisions->snapshot(kRepo, "main")->commit->id, first);  // remembered
  // The remembered head and the expected parent are both `first`, so the refusal can only come
  // from what the store holds.
  req.expectedParent = first;
  EXPECT_TRUE(revisions->commit(kRepo, req).error().is(commits::errBranchMoved()));
  EXPECT_EQ(revisions->snapshot(kRepo, "main")->commit->id, (*moved)->id);
}

TEST(DiscussionStore, WritersOnTwoInstancesLoseNothingAndShareNoNumber) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const layout::Keys keys{"pre"};
  // The two instances have only the bucket in common, as two servers would, so no lock within one
  // of them can keep the writers apart.
  commits::Discussions one(bucket, keys), two(bucket, keys);
  commits::Discussion d;
  d.title = "busy";
  auto made = one.create(kRepo, d);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->num, 1u);

  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  // The threads count their failures and the test judges the sum after the join, since an ASSERT
  // inside a thread would leave only that thread's function.
  std::atomic<int> failed{0};
  std::mutex mu;
  // Number 1 is in the set from the start, as the discussion above took it; a thread that is given
  // it again counts as a failure.
  std::set<uint64_t> nums{1};
  // 24 threads in all, each adding one comment to discussion 1 and creating one discussion. They
  // capture s and i by value, because the loops move on while the threads run.
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < kEach; ++i)
      threads.emplace_back([&, s, i] {
        commits::Discussions& at = s == 0 ? one : two;
        // The change is made to the discussion handed in, not to a copy kept outside: when another
        // writer gets in first, it has to be applied again to the newer state, or that writer's
        // comment would be lost.
        auto done = at.update(kRepo, 1, [&](commits::Discussion& now) {
          auto e = commits::newEvent("comment", "u");
          // The text is unique to its thread, "0/0" to "1/11", so a missing one shows in the count
          // of 24 below.
          e.content = std::to_string(s) + "/" + std::to_string(i);
          now.events.push_back(std::move(e));
          return base::Error();
        });
        if (!done) ++failed;
        commits::Discussion fresh;
        fresh.title = "t";
        auto n = at.create(kRepo, fresh);
        if (!n) {
          ++failed;
          return;
        }
        std::lock_guard lock(mu);
        // insert reports false for a number already there, which is how two creations sharing one
        // would show.
        if (!nums.insert(n->num).second) ++failed;
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto after = two.get(kRepo, 1);
  ASSERT_TRUE(after);
  std::set<std::string> texts;
  for (const auto& e : after->events) texts.insert(e.content);
  EXPECT_EQ(texts.size(), 2u * kEach);
  auto all = one.list(kRepo);
  ASSERT_TRUE(all);
  // The first discussion and one from each thread, 25; the set of numbers must come to the same
  // count.
  EXPECT_EQ(all->size(), 1u + 2 * kEach);
  EXPECT_EQ(nums.size(), 1u + 2 * kEach);
}

TEST(DiscussionStore, ARefusedChangeWritesNothingAndALostAnswerIsNoFailure) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const layout::Keys keys{"pre"};
  commits::Discussions store(bucket, keys);
  commits::Discussion d;
  d.title = "t";
  d.isPullRequest = true;
  d.target = "main";
  d.base = std::string(40, 'a');
  ASSERT_TRUE(store.create(kRepo, d));
  // The raw bytes are kept, so that any write at all by the refused update would show, not just a
  // changed title.
  const std::string before = bucket->bytes(keys.discussion(kRepo, 1));
  // The callback changes the title before it refuses: what it did to its copy must be dropped with
  // the refusal, and its own error code is the answer.
  auto refused = store.update(kRepo, 1, [](commits::Discussion& now) {
    now.title = "changed";
    return base::Errorf("no", base::Code::kPermissionDenied);
  });
  EXPECT_EQ(refused.error().code(), base::Code::kPermissionDenied);
  EXPECT_EQ(bucket->bytes(keys.discussion(kRepo, 1)), before);

  // The write lands but its answer is lost: the stored object says it did.
  bucket->setLostAnswers([&](std::string_view op, const std::string& key) {
    if (op == "write" && key == keys.discussion(kRepo, 1)) return base::Errorf("connection reset", base::Code::kUnavailable);
    return base::Error();
  });
  auto done = store.update(kRepo, 1, [](commits::Discussion& now) {
    now.status = "closed";
    return base::Error();
  });
  bucket->setLostAnswers(nullptr);
  ASSERT_TRUE(done) << done.error().text();
  auto now = store.get(kRepo, 1);
  ASSERT_TRUE(now);
  // The new status shows that the write landed; target and base show that an update rewrites the
  // record without losing members the callback left alone.
  EXPECT_EQ(now->status, "closed");
  EXPECT_EQ(now->target, "main");
  EXPECT_EQ(now->base, std::string(40, 'a'));
  // A creation whose follow-up fails takes its number back.
  auto failed = store.create(kRepo, d, [](const commits::Discussion&) {
    return base::Errorf("ref refused", base::Code::kUnavailable);
  });
  EXPECT_FALSE(failed);
  // Only the discussion created at the top is left, so the failed creation is not listed.
  EXPECT_EQ(store.list(kRepo)->size(), 1u);
  EXPECT_EQ(store.get(kRepo, 9).error().code(), base::Code::kNotFound);
}

}  // namespace discussions_test
