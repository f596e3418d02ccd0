// An HTTP/1.1 server (plain or TLS) with one thread per connection and
// blocking I/O. Request bodies stream from the socket; small answers go out
// in one write with Content-Length, larger ones stream (chunked when the
// handler set no Content-Length). Limits bound what one client can hold:
// header size and time, idle and body timeouts, the number of connections
// in all and from one address.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "web/http.h"

namespace web {

struct TLSOptions {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
  // Applies versions, suites and curves to the listener's context; optional.
  std::function<base::Error(SSL_CTX*)> configure;
};

// What one client may hold of the server. A zero timeout means none.
struct Limits {
  // Connections served at once; a connection beyond it is answered 503 and
  // closed (each connection is a thread).
  int maxConnections = 1024;
  // Connections from one client address at once (an IPv6 address counts
  // with its whole /64 network), so that one client cannot take every
  // connection; beyond it a connection is refused the same way. 0: none.
  int maxConnectionsPerAddress = 256;
  // Request line and header fields together: 431 beyond it (414 when the
  // request line alone is longer).
  uint32_t maxHeaderBytes = 64 * 1024;
  // The request target: 414 beyond it.
  size_t maxTargetBytes = 8 * 1024;
  // From the start of a request (of the connection for the first one, TLS
  // handshake included) until its header block is complete.
  std::chrono::milliseconds headerTimeout{20000};
  // Longest wait for the next request on a kept-open connection.
  std::chrono::milliseconds idleTimeout{90000};
  // Longest wait for any progress while reading a request body or writing
  // an answer; a slow transfer that keeps moving is never cut.
  std::chrono::milliseconds bodyTimeout{60000};
};

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on host:port; an empty host means every interface,
  // port 0 an ephemeral port. With tls the key pair is loaded first.
  base::Error listen(const std::string& host, uint16_t port, std::optional<TLSOptions> tls = std::nullopt);
  // The bound port (after listen).
  uint16_t port() const;
  // Accepts connections until the listener fails or is closed; each
  // connection is served on a thread of its own. Returns the failure.
  base::Error serve();
  // Stops accepting (serve returns "server closed"); open connections go on.
  void close();
  // Connections being served now.
  int connections() const;

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

// The error serve returns after close().
const base::Error& errServerClosed();

// Bytes of a response body held back so that small answers go out in one
// write with Content-Length; beyond it the body streams.
inline constexpr size_t kResponseBufferSize = 64 * 1024;

}  // namespace web
