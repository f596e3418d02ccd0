// Usage records against the in-memory bucket, where faults are injected:
// a content is counted once however many writers name it at once, a lost
// answer neither loses nor doubles a count, a purge takes it off once, and
// quotas refuse what would go beyond them with what is used and allowed.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "commits/accounting.h"
#include "support/memory_bucket.h"

namespace {

const layout::RepoRef kCounted{"models", "acme/r"};

std::string shaOf(char c) { return std::string(64, c); }

TEST(Accounting, ContentNamedByManyWritersAtOnceCountsOnce) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  // Two servers, eight commits each, all naming the same two contents and
  // one of their own.
  commits::Accounting one(bucket, layout::Keys("p")), two(bucket, layout::Keys("p"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto& acc = i % 2 ? one : two;
      std::map<std::string, int64_t> named = {{shaOf('a'), 100}, {shaOf('b'), 10}, {shaOf(static_cast<char>('c' + i)), 1}};
      EXPECT_FALSE(acc.count(kCounted, named));
    });
  for (auto& t : threads) t.join();
  auto u = one.usage(kCounted);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bytes, 110 + 16);
  EXPECT_EQ(u->objects, 2 + 16);
}

TEST(Accounting, LostAnswersNeitherLoseNorDoubleACount) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  commits::Accounting acc(bucket, layout::Keys("p"));
  // Every write lands, and its answer is lost (as a timeout after the store
  // took it, or a retry refused because the first try landed).
  for (auto code : {base::Code::kUnavailable, base::Code::kFailedPrecondition}) {
    bucket->setLostAnswers([code](std::string_view op, const std::string&) {
      return op == "write" ? base::Errorf("answer lost", code) : base::Error{};
    });
    const char c = code == base::Code::kUnavailable ? 'x' : 'y';
    EXPECT_FALSE(acc.count(kCounted, {{shaOf(c), 1000}}));
    bucket->setLostAnswers(nullptr);
    // Named again later: still once.
    EXPECT_FALSE(acc.count(kCounted, {{shaOf(c), 1000}}));
  }
  auto u = acc.usage(kCounted);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bytes, 2000);
  EXPECT_EQ(u->objects, 2);

  // A purge takes it off; a second one, nothing more.
  EXPECT_FALSE(acc.uncount(kCounted, shaOf('x')));
  EXPECT_FALSE(acc.uncount(kCounted, shaOf('x')));
  EXPECT_EQ(acc.usage(kCounted)->bytes, 1000);
  // Uploaded and named again after the purge: counted again.
  EXPECT_FALSE(acc.count(kCounted, {{shaOf('x'), 1000}}));
  EXPECT_EQ(acc.usage(kCounted)->bytes, 2000);
}

TEST(Accounting, AStoreThatFailsLeavesTheRecordAsItWas) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  commits::Accounting acc(bucket, layout::Keys("p"));
  bucket->setFaults([](std::string_view op, const std::string& key) {
    return op == "write" && key.ends_with("usage.json") ? base::Errorf("store down", base::Code::kUnavailable)
                                                         : base::Error{};
  });
  EXPECT_TRUE(acc.count(kCounted, {{shaOf('a'), 5}}));
  bucket->setFaults(nullptr);
  EXPECT_EQ(acc.usage(kCounted)->bytes, 0);
  // A failed read is an error, never zero.
  bucket->setFaults([](std::string_view op, const std::string&) {
    return op == "read" ? base::Errorf("store down", base::Code::kUnavailable) : base::Error{};
  });
  EXPECT_FALSE(acc.usage(kCounted));
  EXPECT_TRUE(acc.admit("acme", 1) || acc.defaultQuota() == 0);
}

// The markers of a commit's many contents are written at once: one that
// fails fails the count, the others stay counted, and the next count of the
// same contents adds the one missing, once.
TEST(Accounting, AFailedMarkerAmongManyIsCountedByTheNextCommit) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const layout::Keys keys("p");
  commits::Accounting acc(bucket, keys);
  std::map<std::string, int64_t> named;
  for (int i = 0; i < 100; ++i) {
    char sha[65];
    std::snprintf(sha, sizeof sha, "%064x", i);
    named[sha] = i + 1;  // 5050 bytes in all
  }
  const std::string failing = keys.counted(kCounted, named.begin()->first);
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    return op == "write" && key == failing ? base::Errorf("store down", base::Code::kUnavailable) : base::Error{};
  });
  EXPECT_TRUE(acc.count(kCounted, named));
  bucket->setFaults(nullptr);
  EXPECT_EQ(acc.usage(kCounted)->bytes, 5050 - 1);
  EXPECT_EQ(acc.usage(kCounted)->objects, 99);
  EXPECT_EQ(acc.uncounted(kCounted, named).value_or(-1), 1);
  EXPECT_FALSE(acc.count(kCounted, named));
  EXPECT_EQ(acc.usage(kCounted)->bytes, 5050);
  EXPECT_EQ(acc.usage(kCounted)->objects, 100);
  EXPECT_EQ(acc.uncounted(kCounted, named).value_or(-1), 0);
}

TEST(Accounting, QuotasRefuseBeyondTheLimitSayingUsedAndAllowed) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  commits::Accounting acc(bucket, layout::Keys("p"), std::chrono::seconds(1), 1000);
  // A repository is found by its keys below repos/TYPE/OWNER/NAME/.
  bucket->putRaw("p/repos/models/acme/r/refs/heads/main", std::string(40, '0'));
  bucket->putRaw("p/repos/datasets/acme/d/refs/heads/main", std::string(40, '0'));
  bucket->putRaw("p/repos/models/acme-other/r/refs/heads/main", std::string(40, '0'));
  ASSERT_FALSE(acc.count(kCounted, {{shaOf('a'), 600}}));
  ASSERT_FALSE(acc.count({"datasets", "acme/d"}, {{shaOf('a'), 300}}));
  ASSERT_FALSE(acc.count({"models", "acme-other/r"}, {{shaOf('b'), 900}}));
  auto owner = acc.ownerUsage("acme");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->bytes, 900);
  EXPECT_EQ(owner->repos.size(), 2u);
  EXPECT_FALSE(acc.admit("acme", 100));
  auto refused = acc.admit("acme", 101);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.is(commits::errQuotaExceeded()));
  EXPECT_NE(refused.text().find("acme uses 900 bytes of 1000 allowed; this needs 101 more"), std::string::npos)
      << refused.text();
  // An owner's own limit wins over the default; 0 lifts it.
  ASSERT_FALSE(acc.setQuota("acme", 0));
  EXPECT_FALSE(acc.admit("acme", 1 << 30));
  ASSERT_FALSE(acc.setQuota("acme", 950));
  EXPECT_TRUE(acc.admit("acme", 51));
  EXPECT_TRUE(acc.admit("acme-other", 101));
}

}  // namespace
