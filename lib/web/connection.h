// One server connection: reads requests one after the other, hands each to
// the handler with a streaming body and a buffering response writer, and
// keeps the connection open between requests when both sides allow it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "web/http.h"

namespace web::detail {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// "ip:port" ("[ip6]:port" for IPv6; IPv4-mapped addresses as IPv4).
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Serves requests until the peer closes, an I/O error happens or the
// exchange ends the connection; then closes the socket.
void serveConnection(TcpSocket& socket, const Handler& handler, const std::string& remoteAddr);
void serveConnection(TlsStream& stream, const Handler& handler, const std::string& remoteAddr);

}  // namespace web::detail
