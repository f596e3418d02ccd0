// The request log: one Common Log Format line per request, written after the
// handler returned.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "web/http.h"

namespace web {

struct AccessLogOptions {
  // Arrival time of a request (the system clock by default).
  std::function<base::TimePoint()> clock;
  // Receives each line, newline included, in one call (standard output by
  // default).
  std::function<void(std::string_view)> sink;
  // Query parameters whose values are secrets (signatures of links this
  // server hands out): written as "REDACTED".
  std::vector<std::string> secretQueryKeys;
  // Called after each request with its status and how long the handler
  // took (request metrics); none by default.
  std::function<void(const Request&, int status, std::chrono::steady_clock::duration took)> observe;
};

// Wraps next so that every request produces one access line.
Handler AccessLog(Handler next, AccessLogOptions options = {});

// host - user [02/Jan/2006:15:04:05 -0700] "METHOD URI PROTO" status size
// (without the newline). The user is the request's principal (the token's
// name), "-" without one. The URI is escaped by quoteLogText.
// The values of the query parameters named in secretQueryKeys are written
// as "REDACTED".
std::string commonLogLine(const Request& r, base::TimePoint arrival, int status, long long size,
                          const std::vector<std::string>& secretQueryKeys = {});

// Escapes text for the log: '"' and '\' get a backslash; \a \b \t \n \v \f \r;
// other controls and bytes that are not valid UTF-8 as \xNN; other
// non-printable characters as \uNNNN or \UNNNNNNNN; the rest as is.
std::string quoteLogText(std::string_view s);

}  // namespace web
