// The one HTTP client of every call to the upstream hub.
#pragma once

#include <memory>

#include "httpc/client.h"

namespace transport {

// Upstream connections open at once; a call beyond them waits for one
// (API calls within their timeout). Counted in the descriptor budget.
inline constexpr int kUpstreamConnections = 64;

// Settings of the upstream client: 24 h for a whole exchange, 10 s to
// connect and 10 s for the TLS handshake, 30 s TCP keep-alive, at most
// kUpstreamConnections open, up to 25 idle (25 per host) kept 90 s, 1 s
// "100-continue" wait, HTTP/2 when the server offers it, system roots,
// proxies from the environment, redirects followed (a call may switch
// them off).
httpc::TransportOptions UpstreamClientOptions();

std::shared_ptr<httpc::Transport> NewUpstreamClient();

}  // namespace transport
