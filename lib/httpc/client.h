// The outgoing HTTP client over libcurl: pooled connections shared across
// threads, streaming request and response bodies, per-call redirect policy,
// proxies from the standard environment variables.
//
// Use:
//   auto t = std::make_shared<httpc::Transport>(opts);   // share it freely
//   httpc::Request req; req.url = ...; req.body = &reader; req.contentLength = n;
//   auto resp = t->roundTrip(std::move(req));             // headers have arrived
//   if (!resp) ... transport error (see TransportError) or the context's error
//   auto body = base::readAll((*resp)->body());           // pulled from the socket
//   (*resp)->body().close();                              // or let resp go
//
// A Transport is safe for any number of concurrent roundTrip calls. A
// Response belongs to one thread at a time; reading its body drives the
// transfer on the reading thread. Closing the body (or destroying the
// Response) before the end aborts the transfer and drops its connection; a
// fully read body gives the connection back to the pool for reuse. A
// response holds its connection until then, so with maxConns set a caller
// that keeps many responses open makes others wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/io.h"

namespace httpc {

using base::Headers;
using std::chrono::milliseconds;

// Descriptors one pooled connection holds: its socket, and the wake-up
// pair of the libcurl multi handle it is driven by (a handle lives as long
// as its connection).
inline constexpr int kDescriptorsPerConnection = 3;

// Settings of one transport (one connection pool).
struct TransportOptions {
  milliseconds dialTimeout{10000};
  milliseconds keepAlive{15000};          // TCP keep-alive period
  milliseconds tlsHandshakeTimeout{10000};
  milliseconds expectContinueTimeout{1000};
  // An idle connection is closed after this long (by a thread of the
  // transport, so idle descriptors go also when no request comes); 0: kept.
  milliseconds idleConnTimeout{90000};
  // Longest wait for the response headers, counted from the call: the wait
  // for a free connection (see maxConns), connecting and sending a request
  // without a body are all inside it. For a request with a body the wait
  // stops while the body moves (stallTimeout governs it) and starts again
  // from its last byte. 0: none.
  milliseconds responseHeaderTimeout{0};
  // Longest time without a byte moving while the request body is sent or
  // the response body is read (only while the caller drives the transfer,
  // so a caller that pauses between reads is never cut); 0: none.
  milliseconds stallTimeout{0};
  milliseconds overallTimeout{0};         // whole exchange; 0: none
  int maxIdleConns = 25;
  int maxIdleConnsPerHost = 25;
  // Connections open at once, in use and idle together. A request beyond
  // it waits for one to come free (or to close), within its response
  // header timeout, else until its context ends. 0: no bound.
  int maxConns = 0;
  // After a host answered nothing for a request's whole response header
  // timeout (nor any other request meanwhile), further requests to it fail
  // at once for this long (a timeout error with `unanswered` set) instead
  // of each waiting the timeout out; then one request at a time goes out
  // as a probe, and the first answer from the host ends it. A caller that
  // makes several calls in a row then waits for an unresponsive host once,
  // while a host that leaves one request hanging and answers the others
  // fails only that one. 0: off.
  milliseconds unansweredCooldown{0};
  bool followRedirects = false;           // default policy; a request may override
  bool attemptHTTP2 = false;
  bool tls12Minimum = true;
  // Trusted roots as PEM text; empty means the system's default roots.
  std::string caPem;
  bool proxyFromEnvironment = true;
  bool transparentCompression = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. Content-Length and Transfer-Encoding come from
  // contentLength; "Expect: 100-continue" is sent only when set here.
  Headers headers;
  // Body source; null for none. It is read on the thread that drives the
  // transfer and must stay valid until the response is closed or destroyed.
  base::Reader* body = nullptr;
  // Body length; -1 sends chunked transfer encoding.
  long long contentLength = 0;
  // Overrides the transport's redirect policy when set.
  std::optional<bool> followRedirects;
  // Overrides the transport's responseHeaderTimeout when set: a caller that
  // spends one time budget over several attempts gives each what is left.
  std::optional<milliseconds> responseHeaderTimeout;
  // A cancelled or expired context aborts the exchange, also while the
  // response body is read; the error is then the context's error.
  base::Context ctx = base::Context::Background();
};

class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string statusText;  // reason phrase, for example "Not Found"
  std::string proto;       // "HTTP/1.1"
  std::string effectiveUrl;
  Headers headers;
  // The body, streamed from the connection as it is read.
  virtual base::ReadCloser& body() = 0;
};

// A response that also owns what its request reads from (the request body's
// reader): the transfer may read it until the response is done, which can
// be after the answer's headers arrived. `keep` is destroyed after `inner`.
class ResponseOwningBody final : public Response {
 public:
  ResponseOwningBody(std::unique_ptr<Response> inner, std::unique_ptr<base::Reader> keep)
      : keep_(std::move(keep)), inner_(std::move(inner)) {
    status = inner_->status;
    statusText = inner_->statusText;
    proto = inner_->proto;
    effectiveUrl = inner_->effectiveUrl;
    headers = inner_->headers;
  }
  base::ReadCloser& body() override { return inner_->body(); }

 private:
  std::unique_ptr<base::Reader> keep_;  // outlives inner_
  std::unique_ptr<Response> inner_;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns once the response headers have arrived.
  // Transport errors (refused connection, timeout, TLS failure) are errors;
  // any HTTP status is a response.
  base::Result<std::unique_ptr<Response>> roundTrip(Request req);

  const TransportOptions& options() const { return opts_; }

  // For a caller that kept trying the host of `url` since `since` and got
  // no answer at all (connections refused, say) until it gave up: the host
  // is taken as not answering, as after an unanswered request (see
  // unansweredCooldown), unless it answered another request meanwhile.
  void noteUnanswered(const std::string& url, std::chrono::steady_clock::time_point since);

  // Connections open now (in use and idle) and of them idle; for tests and
  // diagnostics.
  struct PoolStats {
    int open = 0;
    int idle = 0;
  };
  PoolStats poolStats() const;

 private:
  struct Pool;
  TransportOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// The payload of every transport error (reachable with Error::as).
struct TransportError {
  int curlCode = 0;
  std::string message;
  bool eof = false;               // connection closed early, empty reply, short body
  bool timeout = false;           // a timeout of the transport elapsed
  bool unknownAuthority = false;  // the peer's certificate has no trusted issuer
  // Some of the request reached the connection: the server may have acted
  // on it, so resending is safe only for idempotent requests.
  bool requestSent = false;
  // Not sent: the host answered nothing moments ago (see
  // TransportOptions::unansweredCooldown). Trying again at once is futile.
  bool unanswered = false;
};

// Kinds of transport errors the callers need to tell apart.
bool isUnknownAuthorityError(const base::Error& e);
bool isTimeoutError(const base::Error& e);
bool isEOFError(const base::Error& e);

}  // namespace httpc
