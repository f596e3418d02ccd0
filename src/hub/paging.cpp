/*
 * Turns the `limit` and `cursor` of a query into a PageRequest and builds the Link values that
 * lead a client to the next page. A position leaves through encodeCursor inside nextPageLink's URL
 * and comes back in a later request, where pageRequestFrom decodes it, so the two encodings must
 * stay a pair. For an upstream's answer, rewriteNextLink takes the target nextTarget finds and
 * moves it behind this server's endpoint. No state is kept between calls.
 */
#include "hub/paging.h"

#include <charconv>
#include <optional>

#include "base/strings.h"
#include "web/url.h"

namespace hub {

namespace {

std::string linkTo(std::string_view url) { return "<" + std::string(url) + ">; rel=\"next\""; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The URL of the first `<URL> ; rel="next"` in a Link header, as the pattern
// <([^>]*)>\s*;\s*rel="?next"? finds it (the quotes optional, anything may
// follow); none when there is no such link. Written out by hand: with
// std::regex this file took 13.5 s of CPU to compile with the sanitizers,
// without it 3 s.
std::optional<std::string_view> nextTarget(std::string_view link) {
  constexpr auto npos = std::string_view::npos;
  // A link that fails a check gives way to the next '<': in `<a>; rel="prev", <b>; rel="next"` the
  // first fails at "next" and the result is b.
  for (size_t open = link.find('<'); open != npos; open = link.find('<', open + 1)) {
    const size_t close = link.find('>', open + 1);
    if (close == npos) return std::nullopt;  // nor after any later '<'
    size_t i = close + 1;
    while (i < link.size() && isSpace(link[i])) ++i;
    if (i == link.size() || link[i] != ';') continue;
    ++i;
    while (i < link.size() && isSpace(link[i])) ++i;
    std::string_view rest = link.substr(i);
    if (!rest.starts_with("rel=")) continue;
    rest.remove_prefix(4);
    if (rest.starts_with('"')) rest.remove_prefix(1);
    if (rest.starts_with("next")) return link.substr(open + 1, close - open - 1);
  }
  return std::nullopt;
}

}  // namespace

base::Result<PageRequest> pageRequestFrom(const web::Request& r) {
  PageRequest page;
  // Of repeated keys the last `limit` wins but the first `cursor`; later cursors are not even
  // decoded.
  for (const auto& [key, value] : web::parseQuery(r.rawQuery)) {
    if (key == "limit") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // For an unsigned type from_chars takes no minus sign, so "-1" fails through ec, as does a
      // number too big for size_t; "10x" parses as 10 and is caught by end.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return base::Fail(base::Invalid("invalid limit " + base::quote(value) + ": want a whole number of 0 or more"));
      page.limit = n;
    } else if (key == "cursor" && !page.cursor) {
      std::string position;
      if (!base::base64UrlDecode(value, position))
        return base::Fail(base::Invalid("invalid cursor " + base::quote(value)));
      page.cursor = std::move(position);
    }
  }
  return page;
}

std::string encodeCursor(std::string_view position) { return base::base64UrlEncode(position); }

std::string nextPageLink(std::string_view endpoint, const web::Request& r, std::string_view position) {
  std::string query;
  std::string_view rest = r.rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Works on the raw text, so the other parts keep their escapes: `limit=5&cursor=A&x=1` leaves
    // `limit=5&x=1&`, ready for the new cursor.
    if (part.empty() || part == "cursor" || base::startsWith(part, "cursor=")) continue;
    query.append(part).push_back('&');
  }
  query += "cursor=" + encodeCursor(position);
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return linkTo(base + (r.rawPath.empty() ? r.path : r.rawPath) + "?" + query);
}

std::string rewriteNextLink(std::string_view link, std::string_view upstreamBase, std::string_view endpoint) {
  const auto target = nextTarget(link);
  if (!target) return "";
  std::string url(*target);
  std::string tail;
  // The base must end at a path or query boundary; otherwise one ending in /hub would also match
  // /hubs/x.
  const bool underBase = !upstreamBase.empty() && base::startsWith(url, upstreamBase) &&
                         (url.size() == upstreamBase.size() || url[upstreamBase.size()] == '/' ||
                          url[upstreamBase.size()] == '?');
  if (underBase) {
    tail = url.substr(upstreamBase.size());
  } else if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto slash = url.find('/', scheme + 3);
    tail = slash == std::string::npos ? "/" : url.substr(slash);
  } else {
    tail = url;
  }
  // The endpoint loses its trailing slashes below, so the tail must bring one: "?p=2" becomes
  // "/?p=2".
  if (tail.empty() || tail.front() != '/') tail.insert(tail.begin(), '/');
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return linkTo(base + tail);
}

}  // namespace hub
