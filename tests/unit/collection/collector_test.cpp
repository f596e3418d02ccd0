// Garbage collection over the in-memory bucket: randomized histories keep
// exactly what their refs reach, a dry run changes nothing, commits and
// refs made while a sweep runs (on "another server") keep every byte they
// name or fail before naming it, two collectors share a repository, the
// git layout's directory records are walked from their documented form,
// and Xet references are released through the xorb deletion protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "cas/records.h"
#include "cas/store.h"
#include "collection/collector.h"
#include "commits/contents.h"
#include "commits/keeper.h"
#include "commits/revisions.h"
#include "commits/tree.h"
#include "support/memory_bucket.h"

namespace {

using commits::Operation;

const layout::RepoRef kRepo{"models", "acme/demo"};
const base::Context& bg() { return base::Context::SharedBackground(); }

// A repository in the memory bucket, written through the real commit code.
class Repo {
 public:
  explicit Repo(std::shared_ptr<testsupport::MemoryBucket> b, layout::RepoRef repo = kRepo)
      : bucket(std::move(b)), repo(std::move(repo)), contents(bucket, keys) {
    commits::RevisionsOptions opts;
    opts.freshFor = std::chrono::milliseconds(0);
    opts.accounting = std::make_shared<commits::Accounting>(bucket, keys);
    revisions = std::make_shared<commits::Revisions>(bucket, keys, opts);
    bucket->putRaw(keys.repoRecord(this->repo), "{}");
  }

  // Content as an upload stores it, and the operation naming it.
  Operation upload(const std::string& path, const std::string& bytes) {
    auto sha = contents.putBytes(bg(), repo, bytes);
    EXPECT_TRUE(sha) << sha.error().text();
    Operation op;
    op.path = path;
    op.entry.sha256 = sha.value_or("");
    op.entry.size = static_cast<int64_t>(bytes.size());
    return op;
  }
  base::Result<std::shared_ptr<const commits::Commit>> commit(std::vector<Operation> ops, const std::string& branch,
                                                             bool squash = false) {
    commits::CommitRequest req;
    req.branch = branch;
    req.operations = std::move(ops);
    req.title = "commit";
    req.author = "alice";
    req.createBranch = branch == "main";
    req.squash = squash;
    return revisions->commit(repo, req);
  }

  // What the repository's refs reach, found through Revisions (another
  // reader than the collector's walk): commit ids and content sha256.
  std::pair<std::set<std::string>, std::set<std::string>> reachable() {
    commits::Revisions fresh(bucket, keys);
    std::set<std::string> commitIDs, shas;
    auto refs = fresh.refs(repo);
    EXPECT_TRUE(refs) << refs.error().text();
    std::vector<std::string> todo;
    for (const auto& r : refs->branches) todo.push_back(r.commit);
    for (const auto& r : refs->tags) todo.push_back(r.commit);
    for (const auto& r : refs->pullRequests) todo.push_back(r.commit);
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      if (!commitIDs.insert(id).second) continue;
      auto snap = fresh.snapshot(repo, id);
      EXPECT_TRUE(snap) << id << ": " << snap.error().text();
      if (!snap) continue;
      for (const auto& p : snap->commit->parents) todo.push_back(p);
      // Commits of the git layout are read as trees, earlier ones as lists.
      if (snap->tree) {
        EXPECT_FALSE(snap->tree->forEachFile([&](const commits::Entry& e) {
          shas.insert(e.sha256);
          return true;
        }));
      } else {
        for (const auto& e : *snap->files) shas.insert(e.sha256);
      }
    }
    return {commitIDs, shas};
  }

  // The names under a prefix of the repository ("objects/", "commits/").
  std::set<std::string> names(const std::string& under) {
    std::set<std::string> out;
    const std::string prefix = keys.repoPrefix(repo) + under;
    for (const auto& k : bucket->keys())
      if (auto n = layout::Keys::nameUnder(prefix, k)) out.insert(n->ends_with(".json") ? n->substr(0, n->size() - 5) : *n);
    return out;
  }

  std::shared_ptr<testsupport::MemoryBucket> bucket;
  layout::Keys keys{"t"};
  layout::RepoRef repo;
  commits::Contents contents;
  std::shared_ptr<commits::Revisions> revisions;
};

collection::Options graceOf(std::chrono::seconds grace) {
  collection::Options o;
  o.grace = grace;
  o.batch = 7;  // several batches even in small repositories
  return o;
}

std::unique_ptr<collection::Collector> collectorFor(Repo& r, collection::Options opts = graceOf(std::chrono::minutes(10)),
                                                    std::shared_ptr<cas::Store> xet = nullptr) {
  auto accounting = std::make_shared<commits::Accounting>(r.bucket, r.keys);
  return std::make_unique<collection::Collector>(collection::Deps{r.bucket, r.keys, std::move(xet), accounting, nullptr},
                                                 std::move(opts));
}

// Random histories: commits to several branches adding, replacing and
// deleting files (with new content and with content of earlier commits),
// branches made at old commits and deleted, tags, squashes, and uploads no
// commit names. After a collection the bucket holds exactly what the refs
// reach, and everything they reach reads back.
TEST(Collector, RandomHistoriesKeepExactlyWhatRefsReach) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto bucket = std::make_shared<testsupport::MemoryBucket>();
    Repo r(bucket);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> branches{"main"};
    std::vector<std::string> commitIDs, blobs;
    int tags = 0;
    ASSERT_TRUE(r.commit({r.upload("README.md", "start")}, "main"));
    for (int step = 0; step < 60; ++step) {
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {  // a commit
          std::vector<Operation> ops;
          for (size_t i = 0, n = 1 + pick(3); i < n; ++i) {
            std::string bytes = blobs.empty() || pick(3) ? "content " + std::to_string(rng()) : blobs[pick(blobs.size())];
            blobs.push_back(bytes);
            ops.push_back(r.upload("f" + std::to_string(pick(6)) + ".bin", bytes));
          }
          if (pick(3) == 0) {
            Operation del;
            del.kind = Operation::Kind::kDeleteFile;
            del.path = "f" + std::to_string(pick(6)) + ".bin";
            ops.push_back(del);
          }
          auto c = r.commit(ops, branches[pick(branches.size())]);
          if (c) commitIDs.push_back((*c)->id);
          break;
        }
        case 3: {  // a branch at any stored commit, reachable or not
          if (commitIDs.empty()) break;
          const std::string name = "b" + std::to_string(step);
          if (!r.revisions->createBranch(r.repo, name, commitIDs[pick(commitIDs.size())], false, false, "alice"))
            branches.push_back(name);
          break;
        }
        case 4:  // a branch deleted
          if (branches.size() > 1) {
            const size_t i = 1 + pick(branches.size() - 1);
            EXPECT_FALSE(r.revisions->deleteBranch(r.repo, branches[i]));
            branches.erase(branches.begin() + static_cast<long>(i));
          }
          break;
        case 5:  // a tag
          if (!commitIDs.empty() && pick(2)) {
            EXPECT_FALSE(r.revisions->createTag(r.repo, "v" + std::to_string(++tags),
                                                commitIDs[pick(commitIDs.size())], ""));
          }
          break;
        case 6:  // a squash
          if (auto c = r.commit({}, branches[pick(branches.size())], true)) commitIDs.push_back((*c)->id);
          break;
        case 7:  // an upload no commit names
          (void)r.upload("x", "orphan " + std::to_string(rng()));
          break;
      }
    }
    bucket->age(std::chrono::hours(1));
    const auto [wantCommits, wantShas] = r.reachable();
    const std::vector<std::string> before = bucket->keys();

    auto collector = collectorFor(r);
    auto dry = collector->run(bg(), true);
    ASSERT_TRUE(dry) << dry.error().text();
    EXPECT_EQ(bucket->keys(), before) << "a dry run changed the bucket";

    auto sum = collector->run(bg(), false);
    ASSERT_TRUE(sum) << sum.error().text();
    EXPECT_TRUE(sum->errors.empty()) << sum->errors.front();
    EXPECT_EQ(sum->removed.objects, dry->removed.objects) << "the dry run said otherwise";
    EXPECT_EQ(sum->found.objects, sum->kept.objects + sum->removed.objects);
    EXPECT_EQ(r.names("objects/"), wantShas);
    EXPECT_EQ(r.names("commits/"), wantCommits);
    // File lists of today's layout: one per commit kept (commits of the
    // git layout have directory records instead).
    for (const auto& t : r.names("trees/")) EXPECT_TRUE(wantCommits.contains(t)) << t;
    EXPECT_EQ(r.reachable(), std::make_pair(wantCommits, wantShas));
    EXPECT_GT(sum->removed.objects, 0);
    // Usage follows: what is left is what is counted.
    auto usage = commits::Accounting(bucket, r.keys).usage(r.repo);
    ASSERT_TRUE(usage);
    EXPECT_EQ(static_cast<size_t>(usage->objects), r.names("counted/").size());
    EXPECT_LE(r.names("counted/").size(), wantShas.size());

    // A second run finds nothing more.
    auto again = collector->run(bg(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->removed.objects, 0);
  }
}

// Writers racing collections: while two collectors run again and again,
// writers name old garbage (commits re-adding content nothing reaches,
// branches and tags made at commits nothing reaches, squashes), each
// following the protocol (keep record, then the write). Every write either
// lands with everything it names, or fails as content or a commit no
// longer stored; afterwards everything the refs reach is in the bucket.
TEST(Collector, WritersRacingCollectionsLoseNothingTheyName) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto bucket = std::make_shared<testsupport::MemoryBucket>();
    Repo r(bucket);
    std::vector<Operation> oldContent;
    std::vector<std::string> oldCommits;
    for (int i = 0; i < 30; ++i) {
      Operation op = r.upload("f" + std::to_string(i % 5), "old " + std::to_string(i));
      oldContent.push_back(op);
      auto c = r.commit({op}, "main");
      ASSERT_TRUE(c);
      oldCommits.push_back((*c)->id);
    }
    ASSERT_TRUE(r.commit({}, "main", true));  // everything before is garbage now
    bucket->age(std::chrono::hours(1));

    commits::KeeperOptions ko;
    ko.poll = std::chrono::milliseconds(1);
    commits::Keeper keeper(bucket, r.keys, ko);
    std::atomic<bool> done{false};
    std::atomic<int> landed{0}, refused{0};
    auto writer = [&](unsigned id) {
      std::mt19937 rng(seed * 100 + id);
      for (int step = 0; step < 40; ++step) {
        switch (rng() % 3) {
          case 0: {  // a commit naming old content
            const Operation& op = oldContent[rng() % oldContent.size()];
            auto kept = keeper.keep(bg(), r.repo, {op.entry.sha256}, {});
            ASSERT_TRUE(kept) << kept.error().text();
            auto c = r.commit({op}, "main");
            if (c) ++landed;
            else {
              ASSERT_TRUE(c.error().is(commits::errContentMissing())) << c.error().text();
              ++refused;
            }
            break;
          }
          case 1: {  // a branch or tag at an old commit
            const std::string& at = oldCommits[rng() % oldCommits.size()];
            auto kept = keeper.keep(bg(), r.repo, {}, {at});
            if (!kept) {
              ASSERT_EQ(kept.error().code(), base::Code::kNotFound) << kept.error().text();
              ++refused;
              break;
            }
            const std::string name = "w" + std::to_string(id) + "-" + std::to_string(step);
            auto err = rng() % 2 ? r.revisions->createBranch(r.repo, name, at, false, false, "w")
                                 : r.revisions->createTag(r.repo, name, at, "");
            ASSERT_FALSE(err) << err.text();
            ++landed;
            break;
          }
          case 2:  // a squash
            if (r.commit({}, "main", true)) ++landed;
            break;
        }
      }
    };
    auto opts = graceOf(std::chrono::minutes(10));
    opts.batch = 3;
    collection::Collector one(collection::Deps{bucket, r.keys, nullptr, nullptr, nullptr}, opts);
    collection::Collector two(collection::Deps{bucket, r.keys, nullptr, nullptr, nullptr}, opts);
    auto collect = [&](collection::Collector& c) {
      while (!done.load()) {
        auto sum = c.run(bg(), false);
        ASSERT_TRUE(sum) << sum.error().text();
      }
    };
    std::thread c1(collect, std::ref(one)), c2(collect, std::ref(two));
    std::thread w1(writer, 1), w2(writer, 2);
    w1.join();
    w2.join();
    done = true;
    c1.join();
    c2.join();
    EXPECT_GT(landed.load(), 0);
    // Everything the refs reach reads back (reachable() reads each
    // commit's files, in either layout), content included.
    const auto [commitIDs, shas] = r.reachable();
    for (const auto& sha : shas) EXPECT_TRUE(bucket->has(r.keys.content(r.repo, sha))) << sha;
    for (const auto& id : commitIDs) EXPECT_TRUE(bucket->has(r.keys.commit(r.repo, id))) << id;
  }
}

// Young keys stay whatever reaches them: an upload whose commit is still
// to come, and a commit whose head never moved (here: its branch went),
// with the old content it names.
TEST(Collector, KeysYoungerThanTheGracePeriodStay) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  ASSERT_TRUE(r.commit({r.upload("a", "one")}, "main"));
  (void)r.upload("b", "old orphan");
  Operation oldContent = r.upload("c", "old content of a young commit");
  bucket->age(std::chrono::hours(1));
  (void)r.upload("d", "young orphan");
  ASSERT_FALSE(r.revisions->createBranch(r.repo, "side", "main", false, false, "alice"));
  ASSERT_TRUE(r.commit({oldContent}, "side"));
  ASSERT_FALSE(r.revisions->deleteBranch(r.repo, "side"));
  auto sum = collectorFor(r)->run(bg(), false);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(r.names("objects/"), (std::set<std::string>{base::sha256Hex("one"), base::sha256Hex("young orphan"),
                                                        base::sha256Hex("old content of a young commit")}));
}

// A commit on another server lands while a sweep runs: its keep record is
// written before the batch's mark, so the batch keeps what it names.
TEST(Collector, ACommitLandingBeforeABatchKeepsWhatItNames) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  ASSERT_TRUE(r.commit({r.upload("a", "kept")}, "main"));
  Operation old = r.upload("b", "old, unreachable, about to be named again");
  bucket->age(std::chrono::hours(1));
  commits::Keeper keeper(bucket, r.keys);
  std::atomic<bool> once{false};
  std::string landed;
  bucket->setFaults([&](std::string_view op, const std::string& key) -> base::Error {
    // Just before the first batch's mark: the other server's commit runs
    // whole (keep record, mark check, content check, head).
    if (op == "write" && key == r.keys.collecting(r.repo) && !once.exchange(true)) {
      std::thread writer([&] {
        EXPECT_TRUE(keeper.keep(bg(), r.repo, {old.entry.sha256}, {}));
        auto c = r.commit({old}, "main");
        EXPECT_TRUE(c) << c.error().text();
        if (c) landed = (*c)->id;
      });
      writer.join();
    }
    return {};
  });
  auto sum = collectorFor(r)->run(bg(), false);
  bucket->setFaults(nullptr);
  ASSERT_TRUE(sum) << sum.error().text();
  ASSERT_FALSE(landed.empty());
  EXPECT_TRUE(bucket->has(r.keys.content(r.repo, old.entry.sha256)));
  auto snap = r.revisions->snapshot(r.repo, "main");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->commit->id, landed);
}

// The same commit starting while a batch holds the mark: it waits, the
// batch removes the content, and the commit fails as if it had never been
// uploaded: the branch does not move, nothing names missing content.
TEST(Collector, ACommitDuringABatchWaitsAndFailsCleanly) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  auto first = r.commit({r.upload("a", "kept")}, "main");
  ASSERT_TRUE(first);
  Operation old = r.upload("b", "old and unreachable");
  bucket->age(std::chrono::hours(1));
  commits::KeeperOptions ko;
  ko.poll = std::chrono::milliseconds(1);
  commits::Keeper keeper(bucket, r.keys, ko);
  std::thread writer;
  base::Error keptErr;
  base::Result<std::shared_ptr<const commits::Commit>> result = base::Fail(base::Errorf("not run"));
  auto opts = graceOf(std::chrono::minutes(10));
  opts.batch = 1000;
  std::atomic<bool> started{false};
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>&) {
    if (started.exchange(true)) return;
    const size_t keepsBefore = r.names("kept/").size();
    writer = std::thread([&] {
      auto kept = keeper.keep(bg(), r.repo, {old.entry.sha256}, {});
      if (!kept) keptErr = kept.error();
      if (!keptErr) result = r.commit({old}, "main");
    });
    // Until the writer's record is there (it then waits for the mark).
    while (r.names("kept/").size() == keepsBefore) std::this_thread::yield();
  };
  auto sum = collectorFor(r, opts)->run(bg(), false);
  writer.join();
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_FALSE(keptErr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(commits::errContentMissing())) << result.error().text();
  EXPECT_FALSE(bucket->has(r.keys.content(r.repo, old.entry.sha256)));
  EXPECT_EQ(r.revisions->snapshot(r.repo, "main")->commit->id, (*first)->id);
}

// A branch made at an old commit nothing reaches, while a batch holds the
// mark: the keep waits, then finds the commit gone and says so.
TEST(Collector, ABranchAtARemovedCommitIsRefused) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  ASSERT_TRUE(r.commit({r.upload("a", "one")}, "main"));
  auto lost = r.commit({r.upload("b", "two")}, "main", false);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(r.commit({}, "main", true));  // squashed: `lost` is unreachable
  bucket->age(std::chrono::hours(1));
  commits::KeeperOptions ko;
  ko.poll = std::chrono::milliseconds(1);
  commits::Keeper keeper(bucket, r.keys, ko);
  base::Error kept;
  std::thread writer;
  auto opts = graceOf(std::chrono::minutes(10));
  opts.batch = 1000;
  std::atomic<bool> started{false};
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>&) {
    if (started.exchange(true)) return;
    const size_t keepsBefore = r.names("kept/").size();
    writer = std::thread([&] {
      auto k = keeper.keep(bg(), r.repo, {}, {(*lost)->id});
      if (!k) kept = k.error();
    });
    while (r.names("kept/").size() == keepsBefore) std::this_thread::yield();
  };
  ASSERT_TRUE(collectorFor(r, opts)->run(bg(), false));
  writer.join();
  EXPECT_EQ(kept.code(), base::Code::kNotFound) << kept.text();
  EXPECT_FALSE(bucket->has(r.keys.commit(r.repo, (*lost)->id)));
}

// Two servers: while one holds a repository's mark, the other leaves that
// repository alone; together they remove the garbage once and keep the rest.
TEST(Collector, TwoCollectorsShareARepository) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  ASSERT_TRUE(r.commit({r.upload("a", "one")}, "main"));
  for (int i = 0; i < 20; ++i) (void)r.upload("x", "orphan " + std::to_string(i));
  bucket->age(std::chrono::hours(1));
  auto other = collectorFor(r);
  base::Result<collection::Summary> inner = base::Fail(base::Errorf("not run"));
  std::atomic<bool> started{false};
  auto opts = graceOf(std::chrono::minutes(10));
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>&) {
    if (!started.exchange(true)) inner = other->run(bg(), false);
  };
  auto outer = collectorFor(r, opts)->run(bg(), false);
  ASSERT_TRUE(outer) << outer.error().text();
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->skipped, 1);
  EXPECT_EQ(inner->removed.objects, 0);
  EXPECT_EQ(r.names("objects/"), std::set<std::string>{base::sha256Hex("one")});
  EXPECT_FALSE(bucket->has(r.keys.collecting(r.repo)));
}

// The git layout, from its documented records: commits name a root
// directory record, directories name their subdirectories (shared between
// commits), blobs and content; what no ref reaches goes, the rest stays.
TEST(Collector, WalksTheGitLayoutsDirectoryRecords) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const layout::Keys keys("t");
  bucket->putRaw(keys.repoRecord(kRepo), "{}");
  const std::string c1(40, '1'), c2(40, '2'), lost(40, '3');
  auto sha = [](char c) { return std::string(64, c); };
  auto commitRec = [](const std::string& id, const std::vector<std::string>& parents, const std::string& dir,
                      const std::string& tree) {
    return nlohmann::json{{"id", id}, {"parents", parents}, {"author", "a"}, {"title", "t"}, {"message", ""},
                          {"date", "2024-01-01T00:00:00.000Z"}, {"files", 2}, {"tree", tree}, {"dir", dir}}
        .dump();
  };
  auto file = [](const std::string& name, const std::string& oid, const std::string& sha256) {
    return nlohmann::json{{"name", name}, {"mode", "100644"}, {"oid", oid}, {"size", 3},
                          {"sha256", sha256}, {"lfs", false}, {"commit", std::string(40, '1')}};
  };
  auto dirEntry = [](const std::string& name, const std::string& oid, const std::string& xid) {
    return nlohmann::json{{"name", name}, {"mode", "40000"}, {"oid", oid}, {"dir", xid},
                          {"files", 1}, {"bytes", 3}, {"commit", std::string(40, '1')}};
  };
  // c1: root1 -> {a.txt, sub -> shared {b.txt}}; c2 (child of c1):
  // root2 -> {a.txt changed, sub -> shared}; lost: root3 -> {z.txt}.
  bucket->putRaw(keys.commit(kRepo, c1), commitRec(c1, {}, "root1", "t-root1"));
  bucket->putRaw(keys.commit(kRepo, c2), commitRec(c2, {c1}, "root2", "t-root2"));
  bucket->putRaw(keys.commit(kRepo, lost), commitRec(lost, {}, "root3", "t-root3"));
  bucket->putRaw(keys.directory(kRepo, "root1"),
                 nlohmann::json{{"tree", "t-root1"}, {"entries", {file("a.txt", "blob-a1", sha('a')), dirEntry("sub", "t-sub", "shared")}}}.dump());
  bucket->putRaw(keys.directory(kRepo, "root2"),
                 nlohmann::json{{"tree", "t-root2"}, {"entries", {file("a.txt", "blob-a2", sha('b')), dirEntry("sub", "t-sub", "shared")}}}.dump());
  bucket->putRaw(keys.directory(kRepo, "shared"),
                 nlohmann::json{{"tree", "t-sub"}, {"entries", {file("b.txt", "blob-b", sha('c'))}}}.dump());
  bucket->putRaw(keys.directory(kRepo, "root3"),
                 nlohmann::json{{"tree", "t-root3"}, {"entries", {file("z.txt", "blob-z", sha('z'))}}}.dump());
  for (const auto& oid : {c1, c2, lost, std::string("t-root1"), std::string("t-root2"), std::string("t-sub"),
                          std::string("t-root3")})
    bucket->putRaw(keys.gitObject(kRepo, oid), "object");
  for (const auto& oid : {"blob-a1", "blob-a2", "blob-b", "blob-z"}) bucket->putRaw(keys.gitBlob(kRepo, oid), "{}");
  for (char c : {'a', 'b', 'c', 'z'}) bucket->putRaw(keys.content(kRepo, sha(c)), "abc");
  bucket->putRaw(keys.branchHead(kRepo, "main"), c2);

  // The walk alone: each directory record is read once, however many
  // commits share it.
  {
    collection::Walker walk(*bucket, keys, kRepo, bg());
    const size_t reads = bucket->calls("read");
    ASSERT_FALSE(walk.commit(c2));
    EXPECT_EQ(bucket->calls("read") - reads, 2u + 3u);  // two commits, three directories
    EXPECT_EQ(walk.reach().dirs, (std::unordered_set<std::string>{"root1", "root2", "shared"}));
    EXPECT_EQ(walk.reach().blobs, (std::unordered_set<std::string>{"blob-a1", "blob-a2", "blob-b"}));
    EXPECT_EQ(walk.reach().contents, (std::unordered_set<std::string>{sha('a'), sha('b'), sha('c')}));
    EXPECT_EQ(walk.reach().gitObjects,
              (std::unordered_set<std::string>{c1, c2, "t-root1", "t-root2", "t-sub"}));
  }

  bucket->age(std::chrono::hours(1));
  Repo view(bucket);
  auto sum = collection::Collector(collection::Deps{bucket, keys, nullptr, nullptr, nullptr},
                                   graceOf(std::chrono::minutes(10)))
                 .run(bg(), false);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(view.names("commits/"), (std::set<std::string>{c1, c2}));
  EXPECT_EQ(view.names("dirs/"), (std::set<std::string>{"root1", "root2", "shared"}));
  EXPECT_EQ(view.names("git/objects/"), (std::set<std::string>{c1, c2, "t-root1", "t-root2", "t-sub"}));
  EXPECT_EQ(view.names("git/blobs/"), (std::set<std::string>{"blob-a1", "blob-a2", "blob-b"}));
  EXPECT_EQ(view.names("objects/"), (std::set<std::string>{sha('a'), sha('b'), sha('c')}));
  EXPECT_EQ(sum->removed.objects, 1 + 1 + 2 + 1 + 1);  // commit, dir, two git objects, blob, content
}

// A commit of the git layout written while a collection runs reuses a
// directory record only an unreachable commit named (content addressed,
// so not written again): its keep record names the directory, and the
// collection keeps it with everything below it.
TEST(Collector, AGitCommitReusingAnOldDirectoryKeepsIt) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const layout::Keys keys("t");
  bucket->putRaw(keys.repoRecord(kRepo), "{}");
  const std::string head(40, '1'), lost(40, '2'), fresh(40, '3');
  const std::string sha(64, 'a');
  auto commitRec = [](const std::string& id, const std::string& dir) {
    return nlohmann::json{{"id", id}, {"parents", nlohmann::json::array()}, {"author", "a"}, {"title", "t"},
                          {"message", ""}, {"date", "2024-01-01T00:00:00.000Z"}, {"files", 1}, {"dir", dir}}
        .dump();
  };
  bucket->putRaw(keys.commit(kRepo, head), commitRec(head, "empty"));
  bucket->putRaw(keys.directory(kRepo, "empty"), R"({"tree":"t-empty","entries":[]})");
  bucket->putRaw(keys.commit(kRepo, lost), commitRec(lost, "old"));
  bucket->putRaw(keys.directory(kRepo, "old"),
                 nlohmann::json{{"tree", "t-old"},
                                {"entries", {{{"name", "a"}, {"mode", "100644"}, {"oid", "blob-a"}, {"size", 3},
                                              {"sha256", sha}, {"lfs", false}, {"commit", lost}}}}}
                     .dump());
  bucket->putRaw(keys.gitObject(kRepo, "t-old"), "tree");
  bucket->putRaw(keys.gitBlob(kRepo, "blob-a"), "{}");
  bucket->putRaw(keys.content(kRepo, sha), "abc");
  bucket->putRaw(keys.branchHead(kRepo, "main"), head);
  bucket->age(std::chrono::hours(1));

  commits::Keeper keeper(bucket, keys);
  std::atomic<bool> once{false};
  bucket->setFaults([&](std::string_view op, const std::string& key) -> base::Error {
    if (op != "write" || key != keys.collecting(kRepo) || once.exchange(true)) return {};
    // The other server's commit, whole, before the first batch's mark.
    std::thread writer([&] {
      commits::KeepRecord rec;
      rec.dirs = {"old"};
      EXPECT_TRUE(keeper.keep(bg(), kRepo, rec));
      ASSERT_TRUE(bucket->write(bg(), keys.commit(kRepo, fresh), commitRec(fresh, "old")));
      ASSERT_TRUE(bucket->write(bg(), keys.branchHead(kRepo, "main"), fresh));
    });
    writer.join();
    return {};
  });
  auto sum = collection::Collector(collection::Deps{bucket, keys, nullptr, nullptr, nullptr},
                                   graceOf(std::chrono::minutes(10)))
                 .run(bg(), false);
  bucket->setFaults(nullptr);
  ASSERT_TRUE(sum) << sum.error().text();
  for (const auto& key : {keys.directory(kRepo, "old"), keys.gitObject(kRepo, "t-old"), keys.gitBlob(kRepo, "blob-a"),
                          keys.content(kRepo, sha)})
    EXPECT_TRUE(bucket->has(key)) << key;
  EXPECT_FALSE(bucket->has(keys.commit(kRepo, lost)));
}

// Xet: a repository's records of files nothing names go, with its
// references to their xorbs; a xorb goes only when no repository refers to
// it any more, and one no repository ever referred to goes too.
TEST(Collector, ReleasesXetDataNothingNames) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  const layout::RepoRef otherRepo{"models", "acme/other"};
  bucket->putRaw(r.keys.repoRecord(otherRepo), "{}");
  auto hash = [](char c) { return *xet::Hash::parse(std::string(64, c)); };
  const xet::Hash kept = hash('1'), mine = hash('2'), shared = hash('3'), orphan = hash('4');
  const xet::Hash fileKept = hash('a'), fileLost = hash('b');
  for (const auto& x : {kept, mine, shared, orphan}) {
    bucket->putRaw(r.keys.xetXorb(x.hex()), "xorb bytes");
    bucket->putRaw(r.keys.xetTable(x.hex()), "table");
  }
  for (const auto& x : {kept, mine, shared}) {
    bucket->putRaw(r.keys.xetRef(x.hex(), r.repo), "");
    bucket->putRaw(r.keys.xetRepoXorb(r.repo, x.hex()), "");
  }
  bucket->putRaw(r.keys.xetRef(shared.hex(), otherRepo), "");
  auto record = [&](const xet::Hash& f, const std::string& sha, std::vector<xet::Hash> xorbs) {
    cas::FileRecord rec;
    rec.hash = f;
    rec.sha256 = sha;
    rec.size = 3;
    for (const auto& x : xorbs) rec.terms.push_back(xet::FileTerm{x, 3, 0, 1, 0});
    bucket->putRaw(r.keys.xetFile(r.repo, f.hex()), cas::encodeFile(rec));
    bucket->putRaw(r.keys.xetSha256(r.repo, sha), f.hex());
    bucket->putRaw(r.keys.content(r.repo, sha), "abc");
  };
  const std::string shaKept = base::sha256Hex("kept"), shaLost = base::sha256Hex("lost");
  record(fileKept, shaKept, {kept});
  record(fileLost, shaLost, {mine, shared});
  // main names the kept file through Xet.
  Operation op;
  op.path = "model.bin";
  op.entry.sha256 = shaKept;
  op.entry.size = 3;
  op.entry.xet = fileKept.hex();
  ASSERT_TRUE(r.commit({op}, "main"));
  bucket->age(std::chrono::hours(1));

  auto xet = std::make_shared<cas::Store>(bucket, r.keys);
  auto dry = collectorFor(r, graceOf(std::chrono::minutes(10)), xet)->run(bg(), true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->xorbsReleased, 2);
  auto sum = collectorFor(r, graceOf(std::chrono::minutes(10)), xet)->run(bg(), false);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_TRUE(sum->errors.empty()) << sum->errors.front();
  EXPECT_EQ(sum->xorbsReleased, 2);
  EXPECT_EQ(sum->xorbsRemoved.objects, 2);  // mine (its last user gone) and the orphan
  EXPECT_TRUE(bucket->has(r.keys.xetTable(kept.hex())));
  EXPECT_TRUE(bucket->has(r.keys.xetTable(shared.hex())));
  EXPECT_TRUE(bucket->has(r.keys.xetRef(shared.hex(), otherRepo)));
  EXPECT_FALSE(bucket->has(r.keys.xetRef(shared.hex(), r.repo)));
  for (const auto& x : {mine, orphan}) {
    EXPECT_FALSE(bucket->has(r.keys.xetXorb(x.hex())));
    EXPECT_FALSE(bucket->has(r.keys.xetTable(x.hex())));
  }
  EXPECT_TRUE(bucket->has(r.keys.xetFile(r.repo, fileKept.hex())));
  EXPECT_TRUE(bucket->has(r.keys.xetSha256(r.repo, shaKept)));
  EXPECT_FALSE(bucket->has(r.keys.xetFile(r.repo, fileLost.hex())));
  EXPECT_FALSE(bucket->has(r.keys.xetSha256(r.repo, shaLost)));
  EXPECT_FALSE(bucket->has(r.keys.content(r.repo, shaLost)));
  EXPECT_FALSE(bucket->has(r.keys.xetDeleting(mine.hex())));
}

// A Xet upload naming a xorb the repository referred to long ago writes
// its reference again: a collection deciding on the old date sees the new
// one and keeps the xorb.
TEST(Collector, AXorbReferencedAgainIsKept) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  Repo r(bucket);
  const xet::Hash x = *xet::Hash::parse(std::string(64, '7'));
  bucket->putRaw(r.keys.xetXorb(x.hex()), "xorb bytes");
  bucket->putRaw(r.keys.xetTable(x.hex()), "table");
  bucket->putRaw(r.keys.xetRef(x.hex(), r.repo), "");
  bucket->putRaw(r.keys.xetRepoXorb(r.repo, x.hex()), "");
  bucket->age(std::chrono::hours(1));
  auto xet = std::make_shared<cas::Store>(bucket, r.keys);
  // The collection decides the repository does not use it; before its
  // release the upload's reference lands (as putXorb writes it).
  auto opts = graceOf(std::chrono::minutes(10));
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>&) {
    ASSERT_TRUE(bucket->write(bg(), r.keys.xetRef(x.hex(), r.repo), ""));
  };
  auto sum = collectorFor(r, opts, xet)->run(bg(), false);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(sum->xorbsReleased, 0);
  EXPECT_TRUE(bucket->has(r.keys.xetTable(x.hex())));
  EXPECT_TRUE(bucket->has(r.keys.xetRef(x.hex(), r.repo)));
}

}  // namespace
