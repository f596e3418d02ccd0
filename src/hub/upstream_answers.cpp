/*
 * Collects an upstream body in memory up to a fixed bound, and turns a failure status into an
 * error that clients of this server can interpret.
 */
#include "hub/upstream_answers.h"

#include "upstream/hub.h"
#include "reply/reply.h"

namespace hub {

base::Result<std::string> readUpstreamBody(httpc::Response& resp) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = resp.body().read(buf, sizeof buf);
    if (!n) {
      resp.body().close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    // Checked before the piece is appended, so the string stays within the bound: a body of
    // exactly the limit passes, one byte more fails.
    if (out.size() + *n > upstream::kMaxReplyBytes) {
      resp.body().close();
      return base::Fail(base::Errorf("upstream answer larger than " + std::to_string(upstream::kMaxReplyBytes) +
                                     " bytes"));
    }
    out.append(buf, *n);
  }
  resp.body().close();
  return out;
}

base::Error upstreamFailure(const httpc::Response& resp, const std::string& text, std::string_view fallbackCode) {
  base::Error err = base::Errorf(text, reply::codeForStatus(resp.status));
  std::string code = resp.headers.get("X-Error-Code");
  if (code.empty() && resp.status == 404) code = std::string(fallbackCode);
  return code.empty() ? err : reply::withHubCode(err, code);
}

}  // namespace hub
