// An HTTP/1.1 server (plain or TLS) with one thread per connection and
// blocking I/O. Request bodies stream from the socket; small answers go out
// in one write with Content-Length, larger ones stream (chunked when the
// handler set no Content-Length). There are no read, write or idle timeouts.
#pragma once

#include <openssl/ssl.h>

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

class Server {
 public:
  explicit Server(Handler handler);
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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The error serve returns after close().
const base::Error& errServerClosed();

// Bytes of a response body held back so that small answers go out in one
// write with Content-Length; beyond it the body streams.
inline constexpr size_t kResponseBufferSize = 64 * 1024;

}  // namespace web
