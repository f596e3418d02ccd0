// One request from a benchmark to the server, its answer read whole;
// redirects are answered, not followed (the transport's default).
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "httpc/client.h"

namespace bench {

struct Reply {
  int status = 0;  // 0 when no answer came
  std::string body;  // or the transport's error
};

inline Reply send(httpc::Transport& http, const std::string& method, const std::string& url, std::string_view body,
                  const std::string& token = "") {
  httpc::Request req;
  req.method = method;
  req.url = url;
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  auto reader = base::StringReader::View(body);
  if (method != "GET") {
    req.body = reader.get();
    req.contentLength = static_cast<long long>(body.size());
  }
  auto resp = http.roundTrip(std::move(req));
  if (!resp) return {0, resp.error().text()};
  return {(*resp)->status, base::readAll((*resp)->body()).value_or("")};
}

}  // namespace bench
