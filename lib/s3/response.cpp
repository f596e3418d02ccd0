// Reading answers: bounded bodies and the error of an unexpected answer.
#include "s3/response.h"

#include <algorithm>

#include "s3/errors.h"

namespace s3 {

base::Result<std::string> readBody(base::Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    // Asking only for the room left keeps the result within limit; reaching it is not reported, so
    // a cut body looks like a complete one.
    auto n = r.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// If the body cannot be read, the error is built from the status and headers with an empty body.
base::Error unexpectedAnswer(httpc::Response& resp, const std::string& bucket, const std::string& key) {
  auto body = readBody(resp.body(), kMaxErrorBody);
  ErrorAnswer answer{resp.status, resp.statusText, resp.headers, body ? *body : std::string()};
  return toError(httpRespToErrorResponse(answer, bucket, key));
}

}  // namespace s3
