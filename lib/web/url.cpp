/*
 * Splits a raw request target into a Target and supplies the path and query helpers. parseTarget
 * strips scheme and authority from an absolute-form target until what remains starts at the path
 * or query, so both forms share the same final split. Delimiters are located in the raw text and
 * decoding comes afterwards, so an escaped delimiter such as %3F stays data.
 */
#include "web/url.h"

#include <cctype>

#include "base/strings.h"

namespace web {

namespace {

// The cast matters: std::isalpha and std::isdigit are undefined for negative char values.
bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

const base::Error& errInvalidURI() {
  static const base::Error e = base::Error::New("invalid URI for request");
  return e;
}

base::Error badEscape(std::string_view s) {
  return base::Errorf("invalid URL escape in \"" + std::string(s) + "\"");
}

}  // namespace

base::Result<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.rawPath = t.path = "*";
    return t;
  }
  std::string_view rest = target;
  if (target.empty()) return base::Fail(errInvalidURI());
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority path-abempty.
    size_t i = 0;
    while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
    // "example.com:443" gets past this check, since dots are scheme characters, and fails on the
    // missing "//" below.
    if (i == 0 || i >= target.size() || target[i] != ':') return base::Fail(errInvalidURI());
    std::string scheme = base::toLower(target.substr(0, i));
    rest = target.substr(i + 1);
    if (!base::startsWith(rest, "//")) return base::Fail(errInvalidURI());
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // substr(npos) would throw, so a target that ends with its authority is handled apart; rawPath
    // and path then stay empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    t.origin = scheme + "://" + std::string(authority);
    t.host = std::string(authority);
    // The last "@" separates user information from host, so an earlier "@" belongs to the user
    // information.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      t.host = std::string(authority.substr(at + 1));
      if (!base::percentDecode(userinfo.substr(0, userinfo.find(':')), t.user)) return base::Fail(badEscape(userinfo));
    }
  }
  size_t q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  if (!base::percentDecode(t.rawPath, t.path)) return base::Fail(badEscape(t.rawPath));
  return t;
}

// Builds the result segment by segment: "/a/b/../c/" grows out to "/a/b", cuts it back to "/a",
// appends "/c" and finally restores the slash, giving "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  const size_t n = in.size();
  // Rooted form of the usual lexical clean: out always starts with "/".
  std::string out = "/";
  size_t r = 1;
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        size_t cut = out.rfind('/');
        // A cut of 0 means one segment was left, and the root slash must survive; ".." at the root
        // removes nothing.
        out.resize(cut == 0 ? 1 : cut);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && in[r] != '/'; ++r) out.push_back(in[r]);
    }
  }
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) { return base::percentEncode(path, "-._~$&+,/:;=@"); }

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = pair.find('=');
    std::string key, value;
    if (!base::percentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !base::percentDecode(pair.substr(eq + 1), value, true)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace web
