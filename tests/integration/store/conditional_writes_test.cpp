// Conditional writes over the real store, on an unversioned bucket (the
// store's own conditions) and on a versioned one (where the local store
// ignores them and the object versions stand in): create-only, compare-and-
// swap, races between clients that share nothing but the bucket, and keys
// written plainly before.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "store/conditional.h"
#include "store/s3_bucket.h"
#include "support/scratch_bucket.h"
#include "support/store_env.h"
#include "support/store_fault_proxy.h"
#include "transport/tls.h"

namespace {

store::WriteOptions when(store::Precondition p) {
  store::WriteOptions o;
  o.precondition = std::move(p);
  return o;
}

class ConditionalWritesTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool versioned() const { return std::string(GetParam()) == "versioned"; }

  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    if (versioned()) {
      auto scratch = testsupport::ScratchBucket::Create(env_, "tessary-cas");
      ASSERT_TRUE(scratch) << scratch.error().text();
      scratch_ = std::move(*scratch);
      env_.bucket = scratch_->name();
    }
    prefix_ = "cas-test-" + base::uuidV4();
    raw_ = open();
    ASSERT_TRUE(raw_);
    auto m = store::probeWriteMechanism(raw_, prefix_ + "/probe");
    ASSERT_TRUE(m) << m.error().text();
    mechanism_ = *m;
    bucket_ = store::withWriteMechanism(raw_, mechanism_);
  }

  void TearDown() override {
    if (!raw_ || scratch_) return;
    auto listing = raw_->list(ctx_, {prefix_ + "/", true, {}});
    for (auto o = listing->next(); o && *o; o = listing->next()) (void)raw_->remove(ctx_, (*o)->key);
  }

  // A bucket of its own connections (another server, sharing only the store).
  std::shared_ptr<store::Bucket> open(const std::string& host = "") {
    auto transport = transport::PrepareSTSClientTransport(false);
    EXPECT_TRUE(transport) << transport.error().text();
    if (!transport) return nullptr;
    store::Config cfg;
    cfg.host = cfg.publicHost = host.empty() ? env_.host : host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = env_.bucket;
    auto bucket = store::openS3Bucket(cfg, *transport);
    EXPECT_TRUE(bucket) << bucket.error().text();
    return bucket ? *bucket : nullptr;
  }
  std::shared_ptr<store::Bucket> anotherServer() { return store::withWriteMechanism(open(), mechanism_); }

  std::string key(const std::string& rel) const { return prefix_ + "/" + rel; }

  testsupport::StoreEnv env_;
  std::unique_ptr<testsupport::ScratchBucket> scratch_;
  std::string prefix_;
  std::shared_ptr<store::Bucket> raw_, bucket_;
  store::WriteMechanism mechanism_{};
  base::Context ctx_ = base::Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Buckets, ConditionalWritesTest, ::testing::Values("plain", "versioned"));

TEST_P(ConditionalWritesTest, TheProbeChoosesWhatTheStoreHonours) {
  EXPECT_EQ(mechanism_, versioned() ? store::WriteMechanism::kVersionLog : store::WriteMechanism::kConditionalRequests)
      << store::describe(mechanism_);
  auto left = raw_->listKeyVersions(ctx_, prefix_ + "/probe", 10)->next();
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "the probe removes what it wrote";
}

TEST_P(ConditionalWritesTest, CreateOnlyAndCompareAndSwap) {
  auto created = bucket_->write(ctx_, key("head"), "one", when(store::Precondition::absent()));
  ASSERT_TRUE(created) << created.error().text();
  auto again = bucket_->write(ctx_, key("head"), "two", when(store::Precondition::absent()));
  ASSERT_FALSE(again) << "create-only over an existing object";
  EXPECT_EQ(again.error().code(), base::Code::kFailedPrecondition);
  auto stale = bucket_->write(ctx_, key("head"), "three", when(store::Precondition::matches("0123456789abcdef")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(bucket_->read(ctx_, key("head"), 64)->bytes, "one") << "refused writes change nothing";

  auto read = bucket_->read(ctx_, key("head"), 64);
  ASSERT_TRUE(read);
  auto swapped =
      bucket_->write(ctx_, key("head"), "four", when(store::Precondition::matches("\"" + read->etag + "\"")));
  ASSERT_TRUE(swapped) << swapped.error().text();
  auto again4 = bucket_->write(ctx_, key("head"), "five", when(store::Precondition::matches(read->etag)));
  ASSERT_FALSE(again4) << "the ETag read before the swap is stale now";
  EXPECT_EQ(anotherServer()->read(ctx_, key("head"), 64)->bytes, "four");
  EXPECT_EQ(anotherServer()->stat(ctx_, key("head"))->etag, swapped->etag);

  // Removed, the key can be created once more, and once only.
  ASSERT_FALSE(bucket_->remove(ctx_, key("head")));
  EXPECT_EQ(bucket_->read(ctx_, key("head"), 64).error().code(), base::Code::kNotFound);
  EXPECT_FALSE(bucket_->write(ctx_, key("head"), "x", when(store::Precondition::matches(swapped->etag))));
  ASSERT_TRUE(bucket_->write(ctx_, key("head"), "six", when(store::Precondition::absent())));
  EXPECT_FALSE(bucket_->write(ctx_, key("head"), "seven", when(store::Precondition::absent())));
  EXPECT_EQ(anotherServer()->read(ctx_, key("head"), 64)->bytes, "six");
}

// Clients that share nothing but the bucket race on one key: exactly one
// creation wins, and every increment of a counter lands once.
TEST_P(ConditionalWritesTest, RacesBetweenServersLoseNothing) {
  std::vector<std::shared_ptr<store::Bucket>> servers{bucket_, anotherServer(), anotherServer()};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  std::vector<std::string> winners(12);
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      const std::string mine = "creator " + std::to_string(t);
      if (servers[t % 3]->write(ctx_, key("once"), mine, when(store::Precondition::absent()))) {
        ++created;
        winners[t] = mine;
      }
    });
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(created, 1) << "create-only lets exactly one writer in";
  const std::string winner = *std::find_if(winners.begin(), winners.end(), [](auto& w) { return !w.empty(); });
  for (auto& s : servers) EXPECT_EQ(s->read(ctx_, key("once"), 64)->bytes, winner);

  ASSERT_TRUE(bucket_->write(ctx_, key("counter"), "0", when(store::Precondition::absent())));
  constexpr int kThreads = 9, kEach = 4;
  std::mutex mu;
  std::multiset<int> written;
  std::atomic<int> gaveUp{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto& s = servers[t % 3];
      for (int i = 0; i < kEach; ++i) {
        for (int attempt = 0;; ++attempt) {
          if (attempt == 400) {
            ++gaveUp;
            return;
          }
          auto cur = s->read(ctx_, key("counter"), 64);
          if (!cur) continue;
          const int next = std::stoi(cur->bytes) + 1;
          auto done = s->write(ctx_, key("counter"), std::to_string(next), when(store::Precondition::matches(cur->etag)));
          if (done) {
            std::lock_guard lock(mu);
            written.insert(next);
            break;
          }
          ASSERT_EQ(done.error().code(), base::Code::kFailedPrecondition) << done.error().text();
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(gaveUp, 0);
  EXPECT_EQ(written.size(), size_t{kThreads * kEach});
  EXPECT_EQ(std::set<int>(written.begin(), written.end()).size(), written.size())
      << "two writes succeeded on the same value";
  for (auto& s : servers) EXPECT_EQ(s->read(ctx_, key("counter"), 64)->bytes, std::to_string(kThreads * kEach));
}

// A key written without conditions (as earlier versions wrote heads) reads
// as it is and moves by its ETag.
TEST_P(ConditionalWritesTest, KeysWrittenPlainlyBeforeReadAndMove) {
  ASSERT_TRUE(raw_->write(ctx_, key("old-head"), "plain", {}));
  auto read = bucket_->read(ctx_, key("old-head"), 64);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->bytes, "plain");
  EXPECT_FALSE(bucket_->write(ctx_, key("old-head"), "x", when(store::Precondition::absent())));
  ASSERT_TRUE(bucket_->write(ctx_, key("old-head"), "moved", when(store::Precondition::matches(read->etag))));
  EXPECT_EQ(anotherServer()->read(ctx_, key("old-head"), 64)->bytes, "moved");
}

// A version that lost its race and stayed (its writer died before removing
// it) is newest in the store, but it is never read and never in the way.
TEST_P(ConditionalWritesTest, ALosingVersionLeftBehindIsNotRead) {
  if (!versioned()) GTEST_SKIP() << "only a versioned bucket keeps losing writes";
  auto first = bucket_->write(ctx_, key("h"), "first", when(store::Precondition::absent()));
  ASSERT_TRUE(first);
  auto second = bucket_->write(ctx_, key("h"), "second", when(store::Precondition::matches(first->etag)));
  ASSERT_TRUE(second);
  // A write based on the first version, landing after the second.
  store::WriteOptions lost;
  lost.metadata = {{"tessary-cas-base", first->versionId}, {"tessary-cas-write", "deadbeef"}};
  auto junk = raw_->write(ctx_, key("h"), "lost", lost);
  ASSERT_TRUE(junk);
  EXPECT_EQ(raw_->read(ctx_, key("h"), 64)->bytes, "lost") << "the store itself answers the newest version";

  auto fresh = anotherServer();
  auto read = fresh->read(ctx_, key("h"), 64);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->bytes, "second");
  EXPECT_EQ(fresh->stat(ctx_, key("h"))->etag, second->etag);
  EXPECT_FALSE(fresh->write(ctx_, key("h"), "x", when(store::Precondition::matches(junk->etag))));
  ASSERT_TRUE(fresh->write(ctx_, key("h"), "third", when(store::Precondition::matches(read->etag))));
  EXPECT_EQ(bucket_->read(ctx_, key("h"), 64)->bytes, "third");
}

// The answer to a conditional write is lost after the store took it, and
// the store client sends the write again: the first copy is the write, the
// second is removed, and the writer hears that it landed.
TEST_P(ConditionalWritesTest, AWriteWhoseAnswerWasLostLandsOnce) {
  auto first = bucket_->write(ctx_, key("h"), "first", when(store::Precondition::absent()));
  ASSERT_TRUE(first);
  testsupport::StoreFaultProxy proxy(env_.host);
  httpc::Transport direct{httpc::TransportOptions{}};
  std::atomic<int> lost{0};
  proxy.setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (r.method != "PUT" || r.path().find("/h") == std::string::npos || lost.exchange(1) != 0) return std::nullopt;
    // Sent on to the store, and its answer dropped.
    httpc::Request out;
    out.method = r.method;
    out.url = "http://" + env_.host + r.target;
    for (const auto& [k, v] : r.headers.entries())
      if (!base::equalsIgnoreCase(k, "Connection") && !base::equalsIgnoreCase(k, "Expect")) out.headers.add(k, v);
    base::StringReader body(r.body);
    out.body = &body;
    out.contentLength = static_cast<long long>(r.body.size());
    if (auto resp = direct.roundTrip(std::move(out))) (void)base::readAll((*resp)->body());
    testsupport::LoopbackResponse dropped;
    dropped.fault = testsupport::LoopbackResponse::Fault::CloseWithoutAnswer;
    return dropped;
  });
  auto viaProxy = store::withWriteMechanism(open(proxy.host()), mechanism_);
  auto second = viaProxy->write(ctx_, key("h"), "second", when(store::Precondition::matches(first->etag)));
  ASSERT_EQ(lost, 1) << "the answer was not lost";
  if (!versioned()) {
    // The store's own condition refuses the resent write: the head tells.
    EXPECT_EQ(bucket_->read(ctx_, key("h"), 64)->bytes, "second");
    return;
  }
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(anotherServer()->read(ctx_, key("h"), 64)->bytes, "second");
  // The first copy is the write; a resent copy on top counts for nothing.
  EXPECT_FALSE(anotherServer()->write(ctx_, key("h"), "x", when(store::Precondition::matches(first->etag))));
  ASSERT_TRUE(bucket_->write(ctx_, key("h"), "third", when(store::Precondition::matches(second->etag))));
  EXPECT_EQ(anotherServer()->read(ctx_, key("h"), 64)->bytes, "third");
}

}  // namespace
