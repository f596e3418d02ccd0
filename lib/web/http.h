// The request and response types every handler sees: a request with its
// decoded path, route variables, request-scoped values and a streaming body,
// and a response writer that sends headers on the first write.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/headers.h"
#include "base/io.h"

namespace web {

using base::Headers;

// Who a request comes from, as the authentication middleware found out.
struct Principal {
  // The token's name (its account's access key for an account's default
  // token); "" for a request without a token.
  std::string name;
  // "read" or "write"; "" for a request without a token.
  std::string role;
  // The owners the token may write (and read privately); empty: any.
  std::vector<std::string> namespaces;
  // The account the token belongs to (whoami's "name", the namespace of a
  // repository created without an owner); "" without a token.
  std::string account{};

  bool authenticated() const { return !name.empty(); }
};

struct Request {
  std::string method;      // "GET"
  std::string target;      // the request URI exactly as received
  std::string path;        // decoded path, without the query
  std::string rawPath;     // path as received (still escaped)
  std::string rawQuery;    // query without "?"
  std::string version;     // "HTTP/1.1"
  std::string remoteAddr;  // "ip:port"
  std::string host;        // value of the Host header
  bool tls = false;
  Headers headers;
  // Streams the body from the connection; never null (empty when no body).
  base::Reader* body = nullptr;
  // -1 when unknown (chunked).
  long long contentLength = -1;
  // Route variables set by the router.
  std::map<std::string, std::string> vars;
  // Name of the route the router matched ("" before routing).
  std::string route;
  // Request-scoped values ("auth-info", "access-key").
  std::map<std::string, std::any> values;
  // Who sent the request (set by the authentication middleware).
  Principal principal;
  // Cancelled when the client closes its connection while the handler runs
  // (noticed within a tenth of a second), and when the handler returns.
  base::Context ctx = base::Context::Background();

  std::string header(std::string_view name) const { return headers.get(name); }
  // The first value of a query parameter (decoded), or "".
  std::string query(std::string_view key) const;
  // Every value of a query parameter, in order.
  std::vector<std::string> queryAll(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the first write have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. Without one, 200 is sent.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (headers are sent first when not yet sent).
  virtual base::Error write(std::string_view data) = 0;
};

// What a read of a request body fails with when the client sent nothing
// for the body timeout (kRequestTimeout: answered 408).
const base::Error& errBodyTimeout();

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace web
