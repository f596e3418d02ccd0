// The process logger: every line goes to standard output in one write,
// prefixed "YYYY/MM/DD HH:MM:SS file.cpp:LINE: " in local time.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes one log line. A trailing newline is added unless msg ends with one.
void logWrite(const char* file, int line, std::string_view msg);

// Writes raw bytes to standard output in one write (used by the access log).
void writeStdout(std::string_view bytes);

// The prefix for a given file and line at the current local time.
std::string logPrefix(const char* file, int line);

// Whether per-step lines (TLOG_DEBUG) are written; off by default.
bool logDebugEnabled();
void setLogDebug(bool on);

}  // namespace base

// Per-step lines: the message is not even built unless debug lines are on.
#define TLOG_DEBUG(msg)                                                    \
  do {                                                                     \
    if (::base::logDebugEnabled()) ::base::logWrite(__FILE__, __LINE__, (msg)); \
  } while (0)

#define TLOG(msg) ::base::logWrite(__FILE__, __LINE__, (msg))
