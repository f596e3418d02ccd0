// URL pieces of an HTTP request: the request target, path cleaning, path
// escaping and query decoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace web {

// A request target split into its parts.
struct Target {
  std::string origin;    // "scheme://authority" of an absolute-form target, else ""
  std::string user;      // user name of the authority's user information (decoded)
  std::string host;      // authority host[:port] of an absolute-form target
  std::string rawPath;   // path as received
  std::string path;      // percent-decoded path ("+" stays "+")
  std::string rawQuery;  // query without "?"
};

// Parses a request target in origin form ("/p?q"), absolute form
// ("http://host/p?q") or "*". Bad escapes and other forms are errors.
base::Result<Target> parseTarget(std::string_view target);

// The canonical form of a URL path: "" becomes "/", a leading "/" is added,
// repeated slashes collapse, "." segments go and ".." removes the segment
// before it; a trailing slash is kept unless the result is "/".
std::string cleanPath(std::string_view path);

// Escapes a decoded path for use in a URL: letters, digits, "-._~" and
// "$&+,/:;=@" stay, everything else becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);

// Form decoding of a query text: pairs in order, "+" as blank. Pairs with a
// bad escape or a ";" in them are skipped; a key without "=" has value "".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

}  // namespace web
