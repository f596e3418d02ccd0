#include "base/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/strings.h"

namespace base {

Result<LogLevel> parseLogLevel(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  if (t == "debug") return LogLevel::kDebug;
  if (t == "info") return LogLevel::kInfo;
  return Fail(Errorf("\"" + std::string(text) + "\": expected info or debug", Code::kInvalidArgument));
}

// Relaxed order suffices because the flag publishes no other data.
void setLogLevel(LogLevel level) { detail::debugLogging.store(level == LogLevel::kDebug, std::memory_order_relaxed); }

LogLevel logLevel() { return debugLogEnabled() ? LogLevel::kDebug : LogLevel::kInfo; }

static std::string_view baseName(const char* file) {
  std::string_view f(file);
  auto pos = f.rfind('/');
  return pos == std::string_view::npos ? f : f.substr(pos + 1);
}

std::string logPrefix(const char* file, int line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local struct, so threads can log at the same time.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp);
  out += baseName(file);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

namespace {

void writeAll(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Standard output written by a thread of its own, in batches: a caller
// appends its line to a buffer and goes on; the writer takes what gathered,
// writes it in one call, then waits a moment for more. One write per
// request from every connection thread made them queue on the pipe's lock
// (a twentieth of a request's time at 32 clients on 15 cores), and the
// write came before the answer went out. Lines stay whole and in the order
// they were handed in.
class Batcher {
 public:
  // Hands the bytes in; with `wait`, returns once they were written.
  void write(std::string_view bytes, bool wait) {
    std::unique_lock lock(mu_);
    if (!started_) start();
    if (!started_) {
      // No thread to be had: written here, after what waited (in order).
      pending_.append(bytes);
      writeAll(pending_);
      pending_.clear();
      written_ = ++queued_;
      return;
    }
    // A full buffer while the output does not take it (a stalled reader):
    // callers wait rather than gather without a bound.
    if (pending_.size() >= kMaxPending) {
      ++waiting_;
      done_.wait(lock, [&] { return pending_.size() < kMaxPending; });
      --waiting_;
    }
    pending_.append(bytes);
    const uint64_t mine = ++queued_;
    if (wait) urgent_ = true;
    if (idle_ || wait) wake_.notify_one();
    if (!wait) return;
    ++waiting_;
    done_.wait(lock, [&] { return written_ >= mine; });
    --waiting_;
  }

 private:
  static constexpr size_t kMaxPending = 1 << 20;
  // How long the writer gathers lines after a write.
  static constexpr auto kGather = std::chrono::milliseconds(2);

  void start() {
    started_ = true;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      started_ = false;  // the caller's line waits for the next start
    }
  }

  void loop() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        idle_ = true;
        wake_.wait(lock, [&] { return !pending_.empty(); });
        idle_ = false;
      }
      batch.swap(pending_);
      const uint64_t upTo = queued_;
      urgent_ = false;
      lock.unlock();
      writeAll(batch);
      batch.clear();
      if (batch.capacity() > kMaxPending) batch.shrink_to_fit();
      lock.lock();
      written_ = upTo;
      if (waiting_ > 0) done_.notify_all();
      if (!urgent_) wake_.wait_for(lock, kGather, [&] { return urgent_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // the writer's
  std::condition_variable done_;  // callers waiting for a write or for room
  std::string pending_;
  bool started_ = false;
  bool idle_ = false;    // the writer waits for a line
  bool urgent_ = false;  // a caller waits for its line
  int waiting_ = 0;
  uint64_t queued_ = 0;   // hand-ins so far
  uint64_t written_ = 0;  // of them, the ones written
};

Batcher& stdoutBatcher() {
  static Batcher* b = new Batcher();  // never destroyed: threads may log during exit
  return *b;
}

}  // namespace

void writeStdout(std::string_view bytes) { stdoutBatcher().write(bytes, false); }

void logWrite(const char* file, int line, std::string_view msg) {
  std::string out = logPrefix(file, line);
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // Written before it returns: a line logged just before the process ends
  // is not lost.
  stdoutBatcher().write(out, true);
}

}  // namespace base
