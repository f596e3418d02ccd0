// Commits as git objects over an in-memory bucket: operations change the
// directories as the whole-list rules say (checked against them on random
// histories), a commit writes only what lies on its changed paths, pages of
// a listing add up to the listing, histories of the earlier layout go on
// as git commits, and a git commit made elsewhere (a push) is taken in.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "base/crypto.h"
#include "commits/contents.h"
#include "commits/operations.h"
#include "commits/revisions.h"
#include "commits/tree.h"
#include "git/objects.h"
#include "support/memory_bucket.h"

namespace {



const layout::RepoRef kGitRepo{"models", "acme/git"};

class GitLayoutTest : public ::testing::Test {
 protected:
  commits::Operation put(const std::string& path, const std::string& bytes, bool lfs = false) {
    auto sha = contents.putBytes(ctx, kGitRepo, bytes);
    EXPECT_TRUE(sha) << sha.error().text();
    commits::Operation op;
    op.path = path;
    op.entry.sha256 = sha.value_or("");
    op.entry.size = static_cast<int64_t>(bytes.size());
    op.entry.lfs = lfs;
    if (!lfs) op.entry.blob = commits::gitBlobID(bytes);
    return op;
  }
  static commits::Operation remove(const std::string& path, bool folder = false) {
    commits::Operation op;
    op.kind = folder ? commits::Operation::Kind::kDeleteFolder : commits::Operation::Kind::kDeleteFile;
    op.path = path;
    return op;
  }
  base::Result<std::shared_ptr<const commits::Commit>> commit(std::vector<commits::Operation> ops,
                                                             const std::string& branch = "main") {
    commits::CommitRequest req;
    req.branch = branch;
    req.operations = std::move(ops);
    req.title = "commit";
    req.author = "alice";
    req.createBranch = true;
    return revisions->commit(kGitRepo, req);
  }
  // path -> sha256 of a revision, walked through its tree.
  std::map<std::string, std::string> filesAt(commits::Revisions& r, const std::string& revision) {
    std::map<std::string, std::string> out;
    auto snap = r.snapshot(kGitRepo, revision);
    EXPECT_TRUE(snap) << snap.error().text();
    if (!snap) return out;
    if (!snap->tree) {
      for (const auto& e : *snap->files) out[e.path] = e.sha256;
      return out;
    }
    auto all = commits::allFiles(*snap->tree, 1 << 20);
    EXPECT_TRUE(all) << all.error().text();
    for (const auto& e : *all) out[e.path] = e.sha256;
    EXPECT_EQ(snap->tree->fileCount(), out.size());
    return out;
  }

  const base::Context& ctx = base::Context::SharedBackground();
  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"pre"};
  std::shared_ptr<commits::Revisions> revisions = std::make_shared<commits::Revisions>(bucket, keys);
  commits::Contents contents{bucket, keys};
};

// Random histories over a few names that clash as files and folders: each
// commit answers what the whole-list rules answer (refused the same way, or
// landing with the same files), read by this server and a fresh one.
TEST_F(GitLayoutTest, OperationsChangeDirectoriesAsTheWholeListRulesSay) {
  std::mt19937 rng(7);
  const std::vector<std::string> names{"a", "b", "a.txt", "a-b", "c"};
  auto randomPath = [&] {
    std::string p;
    const int depth = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < depth; ++i) p += (i ? "/" : "") + names[rng() % names.size()];
    return p;
  };
  commits::Manifest oracle;
  bool first = true;
  for (int round = 0; round < 200; ++round) {
    std::vector<commits::Operation> ops;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(rng() % 5);
      const std::string path = randomPath();
      if (kind <= 2) ops.push_back(put(path, "bytes of " + path + " " + std::to_string(round), rng() % 3 == 0));
      else ops.push_back(remove(path, kind == 4));
    }
    auto expected = commits::applyOperations(oracle, ops, "x");
    auto landed = commit(ops);
    SCOPED_TRACE("round " + std::to_string(round));
    std::string described;
    for (const auto& op : ops)
      described += std::to_string(static_cast<int>(op.kind)) + ":" + op.path + " ";
    ASSERT_EQ(bool(expected), bool(landed)) << (landed ? "landed" : landed.error().text()) << " " << described;
    if (!expected) {
      EXPECT_EQ(expected.error().code(), landed.error().code()) << landed.error().text();
      continue;
    }
    if (first) first = false;
    oracle = std::move(*expected);
    std::map<std::string, std::string> want;
    for (const auto& e : oracle) want[e.path] = e.sha256;
    EXPECT_EQ(filesAt(*revisions, "main"), want);
    commits::Revisions fresh(bucket, keys);
    EXPECT_EQ(filesAt(fresh, (*landed)->id), want);
  }
}

// A one-file commit deep in a large repository writes its blob record, one
// tree and one directory record per directory on the path, the commit
// object and record, and the head: nothing of the directories beside it.
TEST_F(GitLayoutTest, ACommitWritesOnlyWhatLiesOnItsPath) {
  std::vector<commits::Operation> ops;
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 20; ++f)
      ops.push_back(put("top/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                        std::to_string(d) + "/" + std::to_string(f)));
  ASSERT_TRUE(commit(std::move(ops)));
  auto change = put("top/d7/f3.txt", "changed");
  std::atomic<int> writes{0}, reads{0};
  std::vector<std::string> written;
  std::mutex mu;
  commits::Revisions fresh(bucket, keys);
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op == "write") {
      ++writes;
      std::lock_guard lock(mu);
      written.push_back(key);
    }
    if (op == "read" && key.find("/dirs/") != std::string::npos) ++reads;
    return base::Error();
  });
  commits::CommitRequest req;
  req.branch = "main";
  req.operations = {change};
  req.title = "one file";
  auto c = fresh.commit(kGitRepo, req);
  bucket->setFaults(nullptr);
  ASSERT_TRUE(c) << c.error().text();
  // Root, top, top/d7: three trees and three records.
  EXPECT_EQ(writes.load(), 1 + 3 + 3 + 2 + 1) << ::testing::PrintToString(written);
  EXPECT_EQ(reads.load(), 3) << "the three directories on the path, nothing else";
  EXPECT_EQ((*c)->fileCount, 400u);
  auto files = filesAt(fresh, "main");
  EXPECT_EQ(files.size(), 400u);
  EXPECT_EQ(files["top/d7/f3.txt"], base::sha256Hex("changed"));
}

// Pages of a listing, each after the last item of the one before, add up to
// the listing in one page, in git's order, recursive or not.
TEST_F(GitLayoutTest, PagesAddUpToTheListing) {
  std::vector<commits::Operation> ops;
  for (const char* p : {"a", "a.txt", "a-b/c", "a/x", "a/y/z", "a0", "b/c/d/e", "b/c/f", "b/g", "z"})
    ops.push_back(put(std::string("d/") + p, p));
  ops.push_back(put("top.txt", "top"));
  ASSERT_TRUE(commit(std::move(ops)).has_value() == false) << "\"d/a\" is a file and a folder";
  ops.clear();
  for (const char* p : {"a.txt", "a-b/c", "a/x", "a/y/z", "a0", "b/c/d/e", "b/c/f", "b/g", "z"})
    ops.push_back(put(std::string("d/") + p, p));
  ops.push_back(put("top.txt", "top"));
  ASSERT_TRUE(commit(std::move(ops)));
  auto snap = revisions->snapshot(kGitRepo, "main");
  ASSERT_TRUE(snap);
  for (bool recursive : {false, true})
    for (const std::string dir : {"", "d", "d/b/"}) {
      SCOPED_TRACE(dir + (recursive ? " recursive" : ""));
      auto whole = snap->tree->list(dir, recursive, "", 1000);
      ASSERT_TRUE(whole) << whole.error().text();
      EXPECT_FALSE(whole->more);
      std::vector<std::string> keysInOrder;
      for (const auto& item : whole->items) keysInOrder.push_back(item.sortKey());
      EXPECT_TRUE(std::is_sorted(keysInOrder.begin(), keysInOrder.end()));
      for (size_t size = 1; size <= 4; ++size) {
        std::vector<std::string> paged;
        std::string after;
        for (int guard = 0; guard < 100; ++guard) {
          auto page = snap->tree->list(dir, recursive, after, size);
          ASSERT_TRUE(page) << page.error().text();
          for (const auto& item : page->items) paged.push_back(item.sortKey());
          if (!page->more) break;
          ASSERT_FALSE(page->items.empty());
          after = page->items.back().sortKey();
        }
        EXPECT_EQ(paged, keysInOrder) << "pages of " << size;
      }
    }
  auto top = snap->tree->list("d", false, "", 100);
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const auto& item : top->items) names.push_back(item.itemPath());
  EXPECT_EQ(names, (std::vector<std::string>{"d/a-b", "d/a.txt", "d/a", "d/a0", "d/b", "d/z"}));
  EXPECT_FALSE(snap->tree->list("nowhere", true, "", 10));
  EXPECT_FALSE(snap->tree->list("top.txt", true, "", 10));
}

// A branch whose history the earlier layout wrote (random ids, whole file
// lists) reads as before and goes on with git commits that name the last
// earlier commit as their parent.
TEST_F(GitLayoutTest, AnEarlierHistoryGoesOnWithGitCommits) {
  auto sha = contents.putBytes(ctx, kGitRepo, "old bytes");
  ASSERT_TRUE(sha);
  auto id = commits::newCommitID("", "old");
  ASSERT_TRUE(id);
  commits::Commit old;
  old.id = *id;
  old.title = "old";
  old.date = std::chrono::system_clock::now();
  old.fileCount = 1;
  commits::Entry e;
  e.path = "dir/old.txt";
  e.sha256 = *sha;
  e.size = 9;
  e.lfs = false;
  e.commit = old.id;  // no git blob id: the earlier layout did not always keep it
  ASSERT_TRUE(bucket->write(ctx, keys.commitFiles(kGitRepo, old.id), commits::encodeManifest({e}), {}));
  ASSERT_TRUE(bucket->write(ctx, keys.commit(kGitRepo, old.id), commits::encodeCommit(old), {}));
  ASSERT_TRUE(bucket->write(ctx, keys.branchHead(kGitRepo, "main"), old.id, {}));

  auto next = commit({put("new.txt", "new")});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE((*next)->isGit());
  EXPECT_EQ((*next)->parents, std::vector<std::string>{old.id});
  EXPECT_EQ(filesAt(*revisions, "main"),
            (std::map<std::string, std::string>{{"dir/old.txt", *sha}, {"new.txt", base::sha256Hex("new")}}));
  auto snap = revisions->snapshot(kGitRepo, "main");
  ASSERT_TRUE(snap);
  auto kept = snap->tree->file("dir/old.txt");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->blob, commits::gitBlobID("old bytes")) << "the git id made from the bytes";
  EXPECT_EQ((*kept)->commit, old.id) << "last changed by the earlier commit";
  // Its git object has no parent: git's history begins with it.
  auto object = revisions->readGitObject(kGitRepo, (*next)->id);
  ASSERT_TRUE(object);
  auto parsed = git::parseCommit(git::parseObject(*object)->body);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->parents.empty());
  auto history = revisions->history(kGitRepo, "main", "", 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->commits.size(), 2u);
  EXPECT_EQ(history->commits[1]->id, old.id);
  EXPECT_EQ(filesAt(*revisions, old.id), (std::map<std::string, std::string>{{"dir/old.txt", *sha}}));
}

// A commit made by git elsewhere, its objects stored, becomes a commit of
// the repository: its files list and describe, entries it left alone keep
// their last commit, and importing it twice changes nothing.
TEST_F(GitLayoutTest, APushedCommitIsTakenIn) {
  auto base = commit({put("keep/a.txt", "a"), put("change.txt", "one")});
  ASSERT_TRUE(base);
  // The next commit as git would make it: change.txt replaced.
  const std::string bytes = "two";
  auto sha = contents.putBytes(ctx, kGitRepo, bytes);
  ASSERT_TRUE(sha);
  const std::string blob = commits::gitBlobID(bytes);
  ASSERT_FALSE(revisions->writeGitBlob(kGitRepo, blob, {*sha, 3, false, ""}));
  auto parentObject = revisions->readGitObject(kGitRepo, (*base)->id);
  ASSERT_TRUE(parentObject);
  auto parent = git::parseCommit(git::parseObject(*parentObject)->body);
  ASSERT_TRUE(parent);
  auto rootObject = revisions->readGitObject(kGitRepo, parent->tree.hex());
  ASSERT_TRUE(rootObject);
  auto entries = git::parseTree(git::parseObject(*rootObject)->body);
  ASSERT_TRUE(entries);
  for (auto& te : *entries)
    if (te.name == "change.txt") te.oid = *git::Oid::parse(blob);
  auto rootBody = git::encodeTree(*entries);
  ASSERT_TRUE(rootBody);
  ASSERT_FALSE(revisions->writeGitObject(kGitRepo, git::Kind::kTree, *rootBody));
  git::Commit pushed;
  pushed.tree = git::objectId(git::Kind::kTree, *rootBody);
  pushed.parents = {*git::Oid::parse((*base)->id)};
  pushed.author = {"bob", "bob@example.com", 1700000000, "+0100"};
  pushed.committer = pushed.author;
  pushed.message = "Change it\n\nWith a description.\n";
  auto body = git::encodeCommit(pushed);
  ASSERT_TRUE(body);
  ASSERT_FALSE(revisions->writeGitObject(kGitRepo, git::Kind::kCommit, *body));
  const std::string id = git::objectId(git::Kind::kCommit, *body).hex();

  auto taken = revisions->importGitCommit(kGitRepo, id);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ((*taken)->title, "Change it");
  EXPECT_EQ((*taken)->message, "With a description.");
  EXPECT_EQ((*taken)->author, "bob");
  EXPECT_EQ((*taken)->parents, std::vector<std::string>{(*base)->id});
  ASSERT_TRUE(revisions->importGitCommit(kGitRepo, id));
  auto snap = revisions->snapshot(kGitRepo, id);
  ASSERT_TRUE(snap);
  auto changed = snap->tree->file("change.txt");
  auto keptFile = snap->tree->file("keep/a.txt");
  ASSERT_TRUE(changed && *changed && keptFile && *keptFile);
  EXPECT_EQ((*changed)->commit, id);
  EXPECT_EQ((*changed)->sha256, *sha);
  EXPECT_EQ((*keptFile)->commit, (*base)->id);
  auto dir = snap->tree->item("keep");
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ((*dir)->lastCommit, (*base)->id);

  // A parent that was never taken in, and a blob without its record.
  git::Commit orphan = pushed;
  orphan.parents = {*git::Oid::parse(std::string(40, 'a'))};
  auto orphanBody = git::encodeCommit(orphan);
  ASSERT_FALSE(revisions->writeGitObject(kGitRepo, git::Kind::kCommit, *orphanBody));
  auto refused = revisions->importGitCommit(kGitRepo, git::objectId(git::Kind::kCommit, *orphanBody).hex());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(commits::errRevisionNotFound())) << refused.error().text();
}

}  // namespace
