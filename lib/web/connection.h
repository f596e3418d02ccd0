// One server connection: reads requests one after the other, hands each to
// the handler with a streaming body and a buffering response writer, and
// keeps the connection open between requests when both sides allow it.
// Requests whose framing is ambiguous are refused before any handler runs.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <string>

#include "web/http.h"
#include "web/server.h"
#include "web/watchdog.h"

namespace web::detail {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// "ip:port" ("[ip6]:port" for IPv6; IPv4-mapped addresses as IPv4).
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// What a connection is served with.
struct ConnectionEnv {
  const Handler& handler;
  const Limits& limits;
  Watchdog& watchdog;
  Watchdog::Entry& watch;  // the connection's socket, registered
  std::string remoteAddr;
  // When the connection began (the first request's header timeout counts
  // from here, so the TLS handshake is part of it).
  Watchdog::Clock::time_point accepted = Watchdog::Clock::now();
  // Whether it served a request before (it was handed back idle and now
  // has bytes to read).
  bool served = false;
  // Whether a plain connection that waits a second for its next request
  // (or its first) may be handed back to the caller to wait without a
  // thread, instead of waiting on this one.
  bool mayHandBack = false;
};

// Why serveConnection returned with the socket still open: the connection
// waits for a request and the caller is to watch it (readable: serve it
// again with `served` set; `until` passed: close it).
struct IdleWait {
  Watchdog::Clock::time_point until;
  bool served = false;
};

// Serves requests until the peer closes, an I/O error or a timeout happens,
// or the exchange ends the connection; then shuts the socket down (the
// caller closes it once the watchdog has let go of it). With mayHandBack,
// returns instead once the connection has waited a second for a request,
// its socket open and its read buffer given back.
std::optional<IdleWait> serveConnection(TcpSocket& socket, const ConnectionEnv& env);
void serveConnection(TlsStream& stream, const ConnectionEnv& env);

}  // namespace web::detail
