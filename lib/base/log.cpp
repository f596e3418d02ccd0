#include "base/log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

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

// Standard output written in batches: what threads hand in while one of
// them writes is gathered, and that thread writes it too once its own
// write returns, until nothing is left. One write per request from every
// connection thread made them queue on the pipe's lock and woke its reader
// once a line (a twentieth of a request's time at 32 clients on 15 cores);
// now one write carries the lines of every request that ended meanwhile.
// Lines stay whole and in the order they were handed in.
class Batcher {
 public:
  // Hands the bytes in; with `wait`, returns once they were written.
  void write(std::string_view bytes, bool wait) {
    std::unique_lock lock(mu_);
    // A full batch while the output does not take it (a stalled reader):
    // the callers wait rather than gather without a bound.
    cv_.wait(lock, [&] { return pending_.size() < kMaxPending || !writing_; });
    pending_.append(bytes);
    const uint64_t mine = ++queued_;
    if (writing_) {
      if (wait) cv_.wait(lock, [&] { return written_ >= mine; });
      return;
    }
    writing_ = true;
    std::string batch;
    while (!pending_.empty()) {
      batch.swap(pending_);
      pending_.clear();
      const uint64_t upTo = queued_;
      lock.unlock();
      writeAll(batch);
      batch.clear();
      if (batch.capacity() > kMaxPending) batch.shrink_to_fit();
      lock.lock();
      written_ = upTo;
      cv_.notify_all();
    }
    writing_ = false;
  }

 private:
  static constexpr size_t kMaxPending = 1 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool writing_ = false;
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
