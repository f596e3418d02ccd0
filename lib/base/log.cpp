/*
 * Formats log lines and writes them to standard output, with one process-wide flag deciding
 * whether debug lines count. A line is assembled completely, prefix and newline included, before
 * it goes to the raw write loop.
 */
#include "base/log.h"

#include <atomic>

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

void writeStdout(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so it is retried; other errors
      // drop the rest silently.
      if (errno == EINTR) continue;
      return;
    }
    // write() may accept only part: after 300 of 500 bytes, the loop continues with the last 200.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void logWrite(const char* file, int line, std::string_view msg) {
  std::string out = logPrefix(file, line);
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  writeStdout(out);
}

}  // namespace base
