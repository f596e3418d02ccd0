#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/work_queue.h"

namespace {

using base::Pushed;

// Holds the jobs that reach it until opened; counts who arrived.
class Gate {
 public:
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void waitForArrivals(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inside_ = 0, most_ = 0;
  bool open_ = false;
};

TEST(WorkQueueTest, RunsEveryJobOnAtMostItsWorkers) {
  Gate gate;
  std::mutex mu;
  std::multiset<int> ran;
  std::set<std::thread::id> threads;
  {
    base::WorkQueue<int> q(3, 100, [&](int& job) {
      gate.arriveAndWait();
      std::lock_guard lock(mu);
      ran.insert(job);
      threads.insert(std::this_thread::get_id());
    });
    for (int i = 0; i < 20; ++i) ASSERT_EQ(q.push(int(i)), Pushed::kQueued);
    gate.waitForArrivals(3);  // three workers hold a job each
    gate.open();
    gate.waitForArrivals(20);
    // The destructor waits for the running jobs.
  }
  EXPECT_EQ(gate.most(), 3);
  EXPECT_LE(threads.size(), 3u);
  std::multiset<int> want;
  for (int i = 0; i < 20; ++i) want.insert(i);
  EXPECT_EQ(ran, want);
}

TEST(WorkQueueTest, RefusesJobsBeyondItsBoundAndAfterStop) {
  Gate gate;
  std::atomic<int> ran{0};
  base::WorkQueue<int> q(1, 2, [&](int&) {
    gate.arriveAndWait();
    ++ran;
  });
  ASSERT_EQ(q.push(1), Pushed::kQueued);
  gate.waitForArrivals(1);  // the one worker is busy: the next ones wait
  EXPECT_EQ(q.push(2), Pushed::kQueued);
  EXPECT_EQ(q.push(3), Pushed::kQueued);
  EXPECT_EQ(q.push(4), Pushed::kFull);
  EXPECT_EQ(q.waiting(), 2u);

  // stop drops the waiting jobs and waits for the running one.
  std::thread opener([&] { gate.open(); });
  q.stop();
  opener.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(q.push(5), Pushed::kStopped);
  q.stop();  // again: nothing left to do
}

TEST(WorkQueueTest, AJobMayTakeTheLockHeldAroundPush) {
  // The owners push under their own lock and take it in the job when done.
  std::mutex owner;
  std::condition_variable done;
  int finished = 0;
  base::WorkQueue<int> q(2, 100, [&](int&) {
    std::lock_guard lock(owner);
    ++finished;
    done.notify_all();
  });
  for (int i = 0; i < 50; ++i) {
    std::lock_guard lock(owner);
    ASSERT_EQ(q.push(int(i)), Pushed::kQueued);
  }
  std::unique_lock lock(owner);
  done.wait(lock, [&] { return finished == 50; });
}

}  // namespace
