// A bounded queue of jobs run by up to N worker threads. Workers start as
// jobs come (one more whenever the jobs waiting outnumber the idle workers,
// up to the bound) and then stay. stop() (or the destructor) drops the jobs
// still waiting and waits for the running ones to end.
//
// Use:
//   base::WorkQueue<Job> q(4, 100, [](Job& j) { ... }, [](const char* what) { TLOG(...); });
//   if (q.push(std::move(job)) != base::Pushed::kQueued) ... not taken
//
// run is called on a worker thread without any lock of the queue held, so
// it may take the owner's own locks (which may be held around push). It
// must not throw. threadFailed (optional) hears why a worker could not be
// started; the job is still queued when another worker runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base {

enum class Pushed {
  kQueued,
  kFull,      // as many jobs wait as the bound allows
  kStopped,   // the queue is stopping
  kNoThread,  // no worker runs and none could be started
};

template <class Job>
class WorkQueue {
 public:
  WorkQueue(size_t workers, size_t limit, std::function<void(Job&)> run,
            std::function<void(const char* what)> threadFailed = {})
      : maxWorkers_(workers < 1 ? 1 : workers),
        limit_(limit),
        run_(std::move(run)),
        threadFailed_(std::move(threadFailed)) {}
  ~WorkQueue() { stop(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  Pushed push(Job job) {
    std::unique_lock lock(mu_);
    if (stopping_) return Pushed::kStopped;
    if (jobs_.size() >= limit_) return Pushed::kFull;
    jobs_.push_back(std::move(job));
    if (workers_.size() < maxWorkers_ && jobs_.size() > idle_) {
      try {
        workers_.emplace_back([this] { loop(); });
      } catch (const std::system_error& e) {
        if (threadFailed_) threadFailed_(e.what());
        if (workers_.empty()) {
          jobs_.pop_back();
          return Pushed::kNoThread;
        }
      }
    }
    lock.unlock();
    wake_.notify_one();
    return Pushed::kQueued;
  }

  // Jobs waiting for a worker.
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

  // Drops the waiting jobs and joins the workers (a running job ends first).
  // Idempotent; push fails with kStopped from now on.
  void stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& t : workers)
      if (t.joinable()) t.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_(job);
      lock.lock();
    }
  }

  const size_t maxWorkers_;
  const size_t limit_;
  const std::function<void(Job&)> run_;
  const std::function<void(const char*)> threadFailed_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
};

}  // namespace base
