// The process logger: every line goes to standard output whole (never
// mixed with another), prefixed "YYYY/MM/DD HH:MM:SS file.cpp:LINE: " in
// local time. A thread of its own writes them, the lines that gathered
// meanwhile in one write (see log.cpp).
//
// Two levels. TLOG writes always: start-up lines, warnings, errors.
// TLOG_DEBUG writes only at the debug level (TESSARY_LOG_LEVEL=debug), for
// the per-step lines of a request; at the info level its message is not
// even built (one relaxed atomic load). Measured before the levels: about
// six lines and 540 bytes per request, some 20 GB a day under load.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class LogLevel { kDebug, kInfo };

// "debug" or "info" (letter case ignored); anything else is an error
// naming the accepted values.
Result<LogLevel> parseLogLevel(std::string_view text);
// Sets the level for the whole process; meant for start-up, before the
// threads that log exist (it is safe at any time, though).
void setLogLevel(LogLevel level);
LogLevel logLevel();

namespace detail {
inline std::atomic<bool> debugLogging{false};
}

// True when TLOG_DEBUG lines are written.
inline bool debugLogEnabled() { return detail::debugLogging.load(std::memory_order_relaxed); }

// Writes one log line. A trailing newline is added unless msg ends with one.
void logWrite(const char* file, int line, std::string_view msg);

// Writes raw bytes to standard output whole, in order with every other
// line (used by the access log). Returns before they are written: the
// writer thread writes them within a few milliseconds.
void writeStdout(std::string_view bytes);

// The prefix for a given file and line at the current local time.
std::string logPrefix(const char* file, int line);

}  // namespace base

#define TLOG(msg) ::base::logWrite(__FILE__, __LINE__, (msg))
// The argument is evaluated only when debug lines are on.
#define TLOG_DEBUG(msg)                                                      \
  do {                                                                       \
    if (::base::debugLogEnabled()) ::base::logWrite(__FILE__, __LINE__, (msg)); \
  } while (0)
