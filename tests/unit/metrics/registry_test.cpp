// The metrics registry: series by labels, label escaping, histogram buckets
// at their bounds, and exact totals under concurrent recording.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace {

TEST(Registry, SeriesByLabelsInTheTextFormat) {
  metrics::Registry reg;
  reg.counter("b_total", "B things.", {{"route", "r1"}, {"status", "200"}}).add(2);
  // The same name and labels give the same series, so its value is 2 + 1 = 3. The help text of the
  // first call stays.
  reg.counter("b_total", "ignored", {{"route", "r1"}, {"status", "200"}}).add();
  reg.counter("b_total", "ignored", {{"route", "say \"hi\"\\\n"}, {"status", "500"}}).add();
  // Registered last but printed first, since metrics are written in order of name.
  reg.gauge("a_now", "A gauge.\nSecond line.").set(-3);
  EXPECT_EQ(reg.exposition(),
            "# HELP a_now A gauge.\\nSecond line.\n"
            "# TYPE a_now gauge\n"
            "a_now -3\n"
            "# HELP b_total B things.\n"
            "# TYPE b_total counter\n"
            "b_total{route=\"r1\",status=\"200\"} 3\n"
            "b_total{route=\"say \\\"hi\\\"\\\\\\n\",status=\"500\"} 1\n");
}

// A value equal to a bound counts in that bucket, and each bucket includes the ones below. With
// bounds 0.1 and 1, the first holds 0.05 and 0.1 (2), the second adds 0.5 and 1.0 (4), and +Inf
// adds 7.0 (5).
TEST(Registry, HistogramBucketsAreInclusiveAndCumulative) {
  metrics::Registry reg;
  auto& h = reg.histogram("t_seconds", "T.", {{"route", "x"}}, {0.1, 1});
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0}) h.observe(v);
  EXPECT_EQ(reg.exposition(),
            "# HELP t_seconds T.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"x\",le=\"0.10000000000000001\"} 2\n"
            "t_seconds_bucket{route=\"x\",le=\"1\"} 4\n"
            "t_seconds_bucket{route=\"x\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{route=\"x\"} 8.6500000000000004\n"
            "t_seconds_count{route=\"x\"} 5\n");
}

TEST(Registry, ConcurrentRecordingLosesNothing) {
  metrics::Registry reg;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Looks the series up on each pass, so creating a series is raced along with adding to it.
        reg.counter("c_total", "C.", {{"k", std::to_string(i % 4)}}).add();
        // The four odd threads record 0.001 and the four even ones 100, so the first bucket must
        // end at 4 * 20000 = 80000.
        reg.histogram("h_seconds", "H.").observe(t % 2 ? 0.001 : 100);
      }
    });
  // The totals are exact only once all threads have ended.
  for (auto& t : threads) t.join();
  uint64_t sum = 0;
  for (int k = 0; k < 4; ++k) sum += reg.counter("c_total", "C.", {{"k", std::to_string(k)}}).value();
  EXPECT_EQ(sum, uint64_t{kThreads} * kEach);
  auto& h = reg.histogram("h_seconds", "H.");
  EXPECT_EQ(h.count(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(h.cumulative(0), uint64_t{kThreads / 2} * kEach);
  // The index after the last bound is the +Inf bucket, which must equal the count.
  EXPECT_EQ(h.cumulative(h.bounds().size()), h.count());
}

}  // namespace
