// Repository records over the real store, on an unversioned bucket and on a
// versioned one of the test's own: creation is create-only, and updates from
// several servers at once all land.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/crypto.h"
#include "catalogue/records.h"
#include "store/conditional.h"
#include "store/s3_bucket.h"
#include "support/scratch_bucket.h"
#include "support/store_env.h"
#include "transport/tls.h"

namespace {

// Runs one scenario against a live store, once per bucket kind. SetUp picks the bucket and a fresh
// key prefix, then builds three record services over separately opened buckets that share that
// prefix, so they stand in for three servers. The test creates a record through one, is refused
// the same creation through another, then updates it from nine threads spread over all three and
// reads it back through each.
class RepoRecordsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    if (std::string(GetParam()) == "versioned") {
      auto made = testsupport::ScratchBucket::Create(env_, "tessary-records");
      ASSERT_TRUE(made) << made.error().text();
      scratch_ = std::move(*made);
      // Must come before the open() calls below, which copy this name into each server's config.
      env_.bucket = scratch_->name();
    }
    keys_ = layout::Keys("it-records/" + base::uuidV4());
    for (int i = 0; i < 3; ++i) servers_.push_back(std::make_shared<catalogue::RepoRecords>(open(), keys_));
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when raw_ may still be null. In the
    // plain bucket only keys under this run's own prefix are removed.
    if (!raw_ || scratch_) return;
    auto listing = raw_->list(ctx_, {keys_.prefix() + "/", true, {}});
    for (auto o = listing->next(); o && *o; o = listing->next()) (void)raw_->remove(ctx_, (*o)->key);
  }

  // The bucket as one server sees it: its own connections and write mechanism.
  std::shared_ptr<store::Bucket> open() {
    auto transport = transport::PrepareSTSClientTransport(false);
    EXPECT_TRUE(transport);
    store::Config cfg;
    cfg.host = cfg.publicHost = env_.host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = env_.bucket;
    auto bucket = store::openS3Bucket(cfg, *transport);
    EXPECT_TRUE(bucket) << bucket.error().text();
    // Each call replaces raw_, so after SetUp it holds the third server's bucket, without the
    // write mechanism around it.
    raw_ = *bucket;
    auto m = store::probeWriteMechanism(raw_, keys_.writeProbe(base::uuidV4()));
    EXPECT_TRUE(m) << m.error().text();
    return store::withWriteMechanism(raw_, *m);
  }

  testsupport::StoreEnv env_;
  std::unique_ptr<testsupport::ScratchBucket> scratch_;
  layout::Keys keys_;
  std::shared_ptr<store::Bucket> raw_;
  std::vector<std::shared_ptr<catalogue::RepoRecords>> servers_;
  base::Context ctx_ = base::Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Buckets, RepoRecordsTest, ::testing::Values("plain", "versioned"));

TEST_P(RepoRecordsTest, CreationIsOnceAndConcurrentUpdatesAllLand) {
  catalogue::RepoRecord r;
  r.id = "acme/rec";
  r.type = "models";
  ASSERT_FALSE(servers_[0]->create(r));
  auto again = servers_[1]->create(r);
  EXPECT_EQ(again.code(), base::Code::kAlreadyExists) << again.text();

  constexpr int kWriters = 9, kEach = 3;
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(kWriters);
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // Each thread writes only its own errs slot, so no lock is needed, and stops at its first
      // error. Writers 0, 3 and 6 share server 0, so updates contend within a server as well as
      // between servers.
      for (int i = 0; i < kEach && !errs[w]; ++i)
        errs[w] = servers_[w % 3]->update({r.type, r.id}, [&](catalogue::RepoRecord& rec) {
          rec.tags.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
        });
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  for (auto& s : servers_) {
    auto read = s->read({r.type, r.id});
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tags.size(), size_t{kWriters * kEach});
    // The size alone could hide a loss: one tag lost and another doubled still gives 27 entries,
    // but only 26 distinct ones.
    EXPECT_EQ(std::set<std::string>((*read)->tags.begin(), (*read)->tags.end()).size(), size_t{kWriters * kEach})
        << "an update was applied twice or lost";
  }
}

}  // namespace
