// The audit trail's batches against the in-memory bucket: a failed write
// keeps its lines for the next flush (a lost answer may give a copy, never
// a loss); batches of two trails on one bucket never overwrite each other;
// lines read back by range and repository.
#include <gtest/gtest.h>

#include "support/memory_bucket.h"
#include "tessary/audit.h"

namespace {

using tessary::AuditEntry;
using tessary::AuditQuery;
using tessary::AuditSink;
using tessary::AuditTrail;

AuditEntry entry(std::string repo, base::TimePoint t, int status = 200) {
  AuditEntry e;
  e.time = t;
  e.caller = "ci";
  e.route = "handlerCommit";
  e.type = "model";
  e.repo = std::move(repo);
  e.revision = "main";
  e.status = status;
  return e;
}

AuditQuery around(base::TimePoint t, std::string repo = "") {
  AuditQuery q;
  q.repo = std::move(repo);
  q.since = t - std::chrono::hours(1);
  q.until = t + std::chrono::hours(1);
  return q;
}

const auto kCtx = base::Context::Background();
constexpr auto kNever = std::chrono::hours(24);  // no background flush in these tests

TEST(AuditTrail, FailedBatchWriteKeepsItsLinesForTheNextFlush) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  AuditTrail trail(AuditSink::bucket, bucket, layout::Keys("p"), kNever);
  const auto now = std::chrono::system_clock::now();
  trail.record(entry("a/one", now));
  bucket->setFaults([](std::string_view op, const std::string&) {
    return op == "write" ? base::Errorf("store down", base::Code::kUnavailable) : base::Error{};
  });
  EXPECT_TRUE(trail.flush(kCtx));
  trail.record(entry("a/two", now));
  bucket->setFaults(nullptr);
  auto lines = trail.read(kCtx, around(now));
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(lines->size(), 2u);

  // A write that landed but whose answer was lost is written again under a
  // new name: a copy at worst.
  trail.record(entry("a/three", now));
  bucket->setLostAnswers([](std::string_view op, const std::string&) {
    return op == "write" ? base::Errorf("answer lost", base::Code::kUnavailable) : base::Error{};
  });
  EXPECT_TRUE(trail.flush(kCtx));
  bucket->setLostAnswers(nullptr);
  lines = trail.read(kCtx, around(now, "a/three"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2u);
}

TEST(AuditTrail, TwoTrailsOnOneBucketKeepEveryLineAndFiltersHold) {
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const auto now = std::chrono::system_clock::now();
  {
    AuditTrail one(AuditSink::bucket, bucket, layout::Keys("p"), kNever);
    AuditTrail two(AuditSink::bucket, bucket, layout::Keys("p"), kNever);
    for (int i = 0; i < 50; ++i) {
      one.record(entry("a/x", now));
      two.record(entry("a/y", now, 403));
    }
    // The destructors write what is pending.
  }
  AuditTrail reader(AuditSink::bucket, bucket, layout::Keys("p"), kNever);
  auto all = reader.read(kCtx, around(now));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  auto ofY = reader.read(kCtx, around(now, "a/y"));
  ASSERT_TRUE(ofY);
  EXPECT_EQ(ofY->size(), 50u);
  for (const auto& e : *ofY) EXPECT_EQ(e.status, 403);
  AuditQuery before = around(now - std::chrono::hours(48));
  EXPECT_TRUE(reader.read(kCtx, before)->empty());
  AuditQuery tooLong = around(now);
  tooLong.since = now - std::chrono::hours(24 * 200);
  EXPECT_FALSE(reader.read(kCtx, tooLong));
  // Every batch under the day's prefix.
  for (const auto& k : bucket->keys()) EXPECT_TRUE(k.starts_with("p/audit/" + tessary::auditDay(now) + "/")) << k;
}

TEST(AuditTrail, LinesRoundTripAndOthersAreSkipped) {
  AuditEntry e = entry("o/n", std::chrono::system_clock::now());
  e.target = "o/m";
  e.commit = std::string(40, 'c');
  auto back = tessary::parseAuditLine(tessary::toJSON(e).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->repo, "o/n");
  EXPECT_EQ(back->target, "o/m");
  EXPECT_EQ(back->commit, e.commit);
  EXPECT_EQ(back->status, 200);
  for (const char* bad : {"", "{}", "[1]", "{\"time\":\"yesterday\"}", "not json"})
    EXPECT_FALSE(tessary::parseAuditLine(bad)) << bad;
  EXPECT_FALSE(tessary::parseAuditSink("file"));
}

}  // namespace
