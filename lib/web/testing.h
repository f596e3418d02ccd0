// Helpers for handler tests: a response writer that records what a handler
// sends, and requests built from a method and a target.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "web/http.h"
#include "web/url.h"

namespace web {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  // 200 when the handler set no status and wrote nothing.
  int code() const { return status == 0 ? 200 : status; }

  Headers headers;
  int status = 0;
  std::string body;
};

// A request as the server would hand it over for "METHOD target" from
// 192.0.2.1:1234 to host example.com, without a body (set `body` for one).
inline Request newTestRequest(std::string method, std::string target) {
  static base::StringReader emptyBody{std::string()};
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.remoteAddr = "192.0.2.1:1234";
  r.host = "example.com";
  r.headers.set("Host", r.host);
  if (auto t = parseTarget(r.target)) {
    r.rawPath = t->rawPath;
    r.path = t->path;
    r.rawQuery = t->rawQuery;
  }
  r.body = &emptyBody;
  r.contentLength = 0;
  return r;
}

}  // namespace web
