// Paging of long answers the way the Hub pages them: the client asks with
// `limit` (and the opaque `cursor` of the page before), and every page but
// the last carries `Link: <URL>; rel="next"` with an absolute URL of this
// server (the Hub's clients follow only absolute links with a blank after
// the ";"). Without `limit` and `cursor` an answer is not paged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"

namespace hub {

struct PageRequest {
  // Items per page; 0: no limit given.
  size_t limit = 0;
  // The decoded cursor of the page before; nullopt on the first page.
  std::optional<std::string> cursor;
  bool paged() const { return limit > 0 || cursor.has_value(); }
};

// `limit` and `cursor` of the request's query. A limit that is not a
// non-negative whole number, or a cursor this server did not make, is an
// error with code kInvalidArgument (answered 400).
base::Result<PageRequest> pageRequestFrom(const web::Request& r);

// Cursors are opaque to clients: the position text, base64url-encoded.
std::string encodeCursor(std::string_view position);

// The Link header value pointing at the next page: this server's endpoint,
// the request's own path and query, with `cursor` replaced.
std::string nextPageLink(std::string_view endpoint, const web::Request& r, std::string_view position);

// An upstream Link header's next page pointed at this server: the part of
// the upstream URL after `upstreamBase` (or after its scheme and host) behind
// `endpoint`. "" when the header names no next page.
std::string rewriteNextLink(std::string_view link, std::string_view upstreamBase, std::string_view endpoint);

}  // namespace hub
