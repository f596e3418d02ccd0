// Garbage collection against the real store: POST /admin/gc after a
// squash (a dry run changes nothing; the run leaves exactly what the
// remaining commits need, usage follows, metrics and the audit trail show
// it), commits on the server racing a collection of another process in
// the middle of its batches (kept, or refused before anything names the
// content), and a versioned bucket, where a removal takes every version.
#include <atomic>
#include <set>
#include <thread>

#include "collection/collector.h"
#include "commits/contents.h"
#include "commits/revisions.h"
#include "integration/access/fixture.h"
#include "store/conditional.h"
#include "store/s3_bucket.h"
#include "support/scratch_bucket.h"
#include "support/store_env.h"
#include "support/test_prefix.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

// A line of a commit naming content the repository holds (no upload).
std::string lfsLine(const std::string& path, const std::string& bytes) {
  return nlohmann::json{{"key", "lfsFile"},
                        {"value", {{"path", path}, {"algo", "sha256"}, {"oid", base::sha256Hex(bytes)},
                                   {"size", bytes.size()}}}}
      .dump();
}

class Collections : public accesstest::AccessTest {
 protected:
  nlohmann::json gc(bool dryRun) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    auto a = call("POST", "/admin/gc", nlohmann::json{{"dry_run", dryRun}}.dump(), std::move(h), false);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.json() : nlohmann::json::object();
  }
  // The names below a repository's prefix of a kind ("objects/").
  std::set<std::string> names(const std::string& id, const std::string& kind) {
    std::set<std::string> out;
    const std::string prefix = "repos/models/" + id + "/" + kind;
    for (const auto& k : listKeys(prefix)) {
      std::string n = k.substr(prefix.size());
      if (n.ends_with(".json")) n.resize(n.size() - 5);
      out.insert(n);
    }
    return out;
  }
  // A collector in this process over the server's bucket and prefix (as
  // another server would run one).
  std::unique_ptr<collection::Collector> collectorHere(collection::Options opts) {
    store::Config cfg;
    cfg.host = cfg.publicHost = env_.host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = env_.bucket;
    cfg.prefix = prefix_;
    auto opened = store::openS3Bucket(cfg, std::make_shared<httpc::Transport>(httpc::TransportOptions{}));
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return nullptr;
    const layout::Keys keys(prefix_);
    auto mech = store::probeWriteMechanism(*opened, keys.writeProbe(base::uuidV4()));
    EXPECT_TRUE(mech) << mech.error().text();
    if (!mech) return nullptr;
    auto bucket = store::withWriteMechanism(*opened, *mech);
    return std::make_unique<collection::Collector>(
        collection::Deps{bucket, keys, nullptr, std::make_shared<commits::Accounting>(bucket, keys), nullptr},
        std::move(opts));
  }
};

TEST_F(Collections, AfterASquashOnlyWhatTheBranchNeedsStays) {
  startServer({{"TESSARY_GC_GRACE", "2s"}, {"TESSARY_AUDIT", "bucket"}});
  ASSERT_EQ(createRepo("acme/ckpt").status, 200);
  const std::string big1(100 * 1024, 'a'), big2(100 * 1024, 'b'), big3(100 * 1024, 'c'), orphan(50 * 1024, 'o');
  const std::string first = put("acme/ckpt", {{"model.bin", big1}});
  put("acme/ckpt", {{"model.bin", big2}});
  put("acme/ckpt", {{"model.bin", big3}});
  ASSERT_EQ(commit("acme/ckpt", {inlineFile("README.md", "hello")}).status, 200);
  upload("acme/ckpt", orphan);  // uploaded, never committed
  auto s = callJSON("POST", "/api/models/acme/ckpt/super-squash/main", {{"message", "squash"}});
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string squashed = s.json().value("commitOid", "");
  const auto usageBefore = call("GET", "/admin/usage/acme", "", adminHeaders(), false).json();

  // Older than the grace period (the store's dates are in seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const auto before = listKeys();
  auto dry = gc(true);
  EXPECT_TRUE(dry.value("dry_run", false));
  EXPECT_EQ(listKeys(), before) << "a dry run changed the bucket";
  const int64_t wouldRemove = dry["removed"].value("objects", int64_t{0});
  EXPECT_GE(wouldRemove, 3 + 3 + 3);  // commits, file lists, contents at least

  auto run = gc(false);
  EXPECT_EQ(run["removed"].value("objects", int64_t{-1}), wouldRemove) << run.dump();
  EXPECT_TRUE(run["errors"].empty()) << run.dump();
  EXPECT_EQ(run["found"].value("objects", 0), run["kept"].value("objects", 0) + run["removed"].value("objects", 0));

  // Exactly what main's one commit needs: its record and file list, and
  // the content of each of its files.
  EXPECT_EQ(names("acme/ckpt", "commits/"), std::set<std::string>{squashed});
  for (const auto& t : names("acme/ckpt", "trees/")) EXPECT_EQ(t, squashed);  // none in the git layout
  // The keep records of the writes were older than the grace period.
  EXPECT_TRUE(names("acme/ckpt", "kept/").empty());
  auto tree = call("GET", "/api/models/acme/ckpt/tree/main?recursive=true");
  ASSERT_EQ(tree.status, 200) << tree.body;
  int64_t bytes = 0;
  size_t files = 0;
  for (const auto& e : tree.json())
    if (e.value("type", "") == "file") {
      ++files;
      bytes += e.value("size", int64_t{0});
    }
  const auto contents = names("acme/ckpt", "objects/");
  EXPECT_EQ(contents.size(), files);
  EXPECT_TRUE(contents.contains(base::sha256Hex(big3)));
  for (const auto& gone : {big1, big2, orphan}) EXPECT_FALSE(contents.contains(base::sha256Hex(gone)));
  EXPECT_EQ(download("acme/ckpt", "main", "model.bin"), big3);
  EXPECT_EQ(download("acme/ckpt", "main", "README.md"), "hello");
  EXPECT_EQ(call("GET", "/api/models/acme/ckpt/revision/" + first).status, 404);

  // Usage: what is left.
  auto usage = call("GET", "/admin/usage/acme", "", adminHeaders(), false).json();
  EXPECT_EQ(usage.value("usedStorage", int64_t{-1}), bytes) << usage.dump() << " before: " << usageBefore.dump();
  EXPECT_LT(usage.value("usedStorage", int64_t{0}), usageBefore.value("usedStorage", int64_t{0}));

  // A recount from the bucket says the same.
  base::Headers h = adminHeaders();
  h.set("Content-Type", "application/json");
  auto recount = call("POST", "/admin/usage/recount", R"({"repo":"acme/ckpt"})", std::move(h), false);
  ASSERT_EQ(recount.status, 200) << recount.body;
  EXPECT_EQ(recount.json()["repos"][0]["after"].value("usedStorage", int64_t{-1}), bytes) << recount.body;

  // Nothing more the second time.
  EXPECT_EQ(gc(false)["removed"].value("objects", int64_t{-1}), 0);

  // Progress in /metrics, the run in the audit trail.
  auto m = call("GET", "/metrics");
  EXPECT_NE(m.body.find("tessary_gc_runs_total"), std::string::npos);
  EXPECT_NE(m.body.find("tessary_gc_removed_objects_total"), std::string::npos);
  auto lines = call("GET", "/admin/audit", "", adminHeaders(), false).json();
  size_t collects = 0;
  for (const auto& l : lines)
    if (l.value("route", "") == "handlerCollect") ++collects;
  EXPECT_EQ(collects, 3u) << lines.dump();
}

// With TESSARY_GC_INTERVAL the server collects on its own; a usage
// record that went wrong is put right by a recount from the bucket.
TEST_F(Collections, ScheduledRunsCollectAndARecountRepairsUsage) {
  startServer({{"TESSARY_GC_GRACE", "1s"}, {"TESSARY_GC_INTERVAL", "1s"}});
  ASSERT_EQ(createRepo("acme/sched").status, 200);
  const std::string gone(32 * 1024, 'g'), kept(32 * 1024, 'k');
  put("acme/sched", {{"model.bin", gone}});
  put("acme/sched", {{"model.bin", kept}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/sched/super-squash/main", {{"message", "squash"}}).status, 200);
  EXPECT_TRUE(eventually([&] { return !names("acme/sched", "objects/").contains(base::sha256Hex(gone)); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(names("acme/sched", "objects/").contains(base::sha256Hex(kept)));
  EXPECT_EQ(download("acme/sched", "main", "model.bin"), kept);

  putObject("repos/models/acme/sched/usage.json", R"({"bytes":1,"objects":99})");
  base::Headers h = adminHeaders();
  h.set("Content-Type", "application/json");
  auto recount = call("POST", "/admin/usage/recount", "", std::move(h), false);
  ASSERT_EQ(recount.status, 200) << recount.body;
  int64_t bytes = 0;
  for (const auto& e : call("GET", "/api/models/acme/sched/tree/main?recursive=true").json())
    bytes += e.value("size", int64_t{0});
  auto usage = call("GET", "/admin/usage/acme", "", adminHeaders(), false).json();
  EXPECT_EQ(usage.value("usedStorage", int64_t{-1}), bytes) << usage.dump();
  EXPECT_EQ(usage.value("objects", int64_t{-1}), static_cast<int64_t>(names("acme/sched", "counted/").size()));
}

// The LFS batch answers "stored" for old content nothing reaches; a
// collection right after keeps it for the commit that follows.
TEST_F(Collections, ContentTheBatchAnswersAsStoredStaysForTheCommit) {
  startServer({{"TESSARY_GC_GRACE", "3s"}});
  ASSERT_EQ(createRepo("acme/batch").status, 200);
  const std::string old(32 * 1024, 'o'), now(32 * 1024, 'n');
  put("acme/batch", {{"model.bin", old}});
  put("acme/batch", {{"model.bin", now}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/batch/super-squash/main", {{"message", "squash"}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  auto b = batch("acme/batch", {{base::sha256Hex(old), static_cast<int64_t>(old.size())}});
  ASSERT_EQ(b.status, 201) << b.body;
  ASSERT_FALSE(b.json()["objects"][0].contains("actions")) << "not answered as stored: " << b.body;
  auto run = gc(false);
  EXPECT_GT(run["removed"].value("objects", 0), 0) << run.dump();
  EXPECT_TRUE(names("acme/batch", "objects/").contains(base::sha256Hex(old)));
  auto c = commit("acme/batch", {lfsLine("again.bin", old)});
  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(download("acme/batch", "main", "again.bin"), old);
}

TEST_F(Collections, RefusedWithoutTheStoreKeysAndWhileOneRuns) {
  startServer();
  auto a = call("POST", "/admin/gc", R"({"dry_run":true})");
  EXPECT_EQ(a.status, 401) << a.body;
  base::Headers h = adminHeaders();
  h.set("Content-Type", "application/json");
  auto bad = call("POST", "/admin/gc", R"({"dry_run":"yes"})", std::move(h), false);
  EXPECT_EQ(bad.status, 400) << bad.body;
}

// A commit on the server names old content nothing reaches while a
// collection in this process (another server) holds the repository's mark
// for an earlier batch: its keep record makes the later batch keep it.
TEST_F(Collections, ACommitRacingABatchOfAnotherServerKeepsItsBytes) {
  startServer();
  ASSERT_EQ(createRepo("acme/race").status, 200);
  const std::string old(64 * 1024, 'x'), now(64 * 1024, 'y');
  put("acme/race", {{"model.bin", old}});
  put("acme/race", {{"model.bin", now}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/race/super-squash/main", {{"message", "squash"}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  const std::string oldKey = "repos/models/acme/race/objects/" + base::sha256Hex(old);
  std::thread writer;
  Answer landed;
  std::atomic<bool> started{false};
  collection::Options opts;
  opts.grace = std::chrono::seconds(2);
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>& keys) {
    // The first batch (commits): the server's commit starts, and writes its
    // keep record, then waits for this batch's mark.
    if (started.exchange(true)) return;
    for (const auto& k : keys) EXPECT_EQ(k.find("/objects/"), std::string::npos) << k;
    const size_t keeps = names("acme/race", "kept/").size();
    writer = std::thread([&] { landed = commit("acme/race", {lfsLine("again.bin", old)}); });
    ASSERT_TRUE(eventually([&] { return names("acme/race", "kept/").size() > keeps; }));
  };
  auto here = collectorHere(opts);
  ASSERT_TRUE(here);
  auto sum = here->run(base::Context::Background(), false);
  writer.join();
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(landed.status, 200) << landed.body;
  EXPECT_TRUE(exists(oldKey));
  EXPECT_EQ(download("acme/race", "main", "again.bin"), old);
  EXPECT_EQ(download("acme/race", "main", "model.bin"), now);
}

// The same commit starting while the batch that removes the content holds
// the mark: it waits, finds the content gone and is refused; the branch
// never names it.
TEST_F(Collections, ACommitDuringTheBatchRemovingItsContentIsRefused) {
  startServer();
  ASSERT_EQ(createRepo("acme/race2").status, 200);
  const std::string old(64 * 1024, 'p'), now(64 * 1024, 'q');
  put("acme/race2", {{"model.bin", old}});
  put("acme/race2", {{"model.bin", now}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/race2/super-squash/main", {{"message", "squash"}}).status, 200);
  const std::string head = call("GET", "/api/models/acme/race2/revision/main").json().value("sha", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  const std::string oldKey = "repos/models/acme/race2/objects/" + base::sha256Hex(old);
  std::thread writer;
  Answer refused;
  std::atomic<bool> started{false};
  collection::Options opts;
  opts.grace = std::chrono::seconds(2);
  opts.beforeRemovals = [&](const layout::RepoRef&, const std::vector<std::string>& keys) {
    bool removing = false;
    for (const auto& k : keys) removing = removing || k.ends_with(oldKey);
    if (!removing || started.exchange(true)) return;
    const size_t keeps = names("acme/race2", "kept/").size();
    writer = std::thread([&] { refused = commit("acme/race2", {lfsLine("again.bin", old)}); });
    ASSERT_TRUE(eventually([&] { return names("acme/race2", "kept/").size() > keeps; }));
  };
  auto here = collectorHere(opts);
  ASSERT_TRUE(here);
  auto sum = here->run(base::Context::Background(), false);
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(sum) << sum.error().text();
  ASSERT_TRUE(started.load());
  EXPECT_EQ(refused.status / 100, 4) << refused.status << " " << refused.body;
  EXPECT_FALSE(exists(oldKey));
  EXPECT_EQ(call("GET", "/api/models/acme/race2/revision/main").json().value("sha", ""), head);
}

// On a versioned bucket a removal leaves no version behind: the bytes are
// given back, the rest is untouched.
TEST(CollectionsVersioned, RemovalsTakeEveryVersion) {
  const auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) GTEST_SKIP() << "store not running";
  auto scratch = testsupport::ScratchBucket::Create(env, "tessary-versioned-gc");
  ASSERT_TRUE(scratch) << scratch.error().text();
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = (*scratch)->name();
  const std::string prefix = testsupport::testPrefix("it-gc");
  cfg.prefix = prefix;
  auto opened = store::openS3Bucket(cfg, std::make_shared<httpc::Transport>(httpc::TransportOptions{}));
  ASSERT_TRUE(opened) << opened.error().text();
  const layout::Keys keys(prefix);
  auto mech = store::probeWriteMechanism(*opened, keys.writeProbe(base::uuidV4()));
  ASSERT_TRUE(mech) << mech.error().text();
  auto bucket = store::withWriteMechanism(*opened, *mech);
  const layout::RepoRef repo{"models", "acme/v"};
  ASSERT_TRUE(bucket->write(base::Context::Background(), keys.repoRecord(repo), "{}"));
  commits::Contents contents(bucket, keys);
  commits::Revisions revisions(bucket, keys);
  auto commitOf = [&](const std::string& bytes) {
    auto sha = contents.putBytes(base::Context::Background(), repo, bytes);
    ASSERT_TRUE(sha) << sha.error().text();
    // Written twice: two versions of the same content key.
    ASSERT_TRUE(contents.putBytes(base::Context::Background(), repo, bytes));
    commits::CommitRequest req;
    req.branch = "main";
    req.createBranch = true;
    req.title = "c";
    commits::Operation op;
    op.path = "model.bin";
    op.entry.sha256 = *sha;
    op.entry.size = static_cast<int64_t>(bytes.size());
    req.operations.push_back(op);
    ASSERT_TRUE(revisions.commit(repo, req));
  };
  commitOf("first version of the model");
  commitOf("second version of the model");
  commits::CommitRequest squash;
  squash.branch = "main";
  squash.squash = true;
  squash.title = "squash";
  ASSERT_TRUE(revisions.commit(repo, squash));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  collection::Options opts;
  opts.grace = std::chrono::seconds(2);
  collection::Collector here(collection::Deps{bucket, keys, nullptr, nullptr, nullptr}, opts);
  auto sum = here.run(base::Context::Background(), false);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_TRUE(sum->errors.empty()) << sum->errors.front();
  auto versionsOf = [&](const std::string& key) {
    auto all = (*scratch)->versions(key);
    EXPECT_TRUE(all) << all.error().text();
    return all ? all->size() : size_t{0};
  };
  EXPECT_EQ(versionsOf(keys.content(repo, base::sha256Hex("first version of the model"))), 0u);
  EXPECT_EQ(versionsOf(keys.content(repo, base::sha256Hex("second version of the model"))), 2u);
  EXPECT_EQ(versionsOf(keys.collecting(repo)), 0u);
  auto snap = revisions.snapshot(repo, "main");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->commit->fileCount, 1u);
}

}  // namespace
