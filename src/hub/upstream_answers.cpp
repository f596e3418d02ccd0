/*
 * Reads an upstream reply up to a size limit, and turns a failure status into an error with a
 * matching code.
 */
#include "hub/upstream_answers.h"

#include "base/io.h"
#include "upstream/hub.h"
#include "reply/reply.h"

namespace hub {

base::Result<std::string> readUpstreamBody(upstream::Response& resp) {
  auto out = base::readAtMost(resp.body(), upstream::kMaxReplyBytes);
  // Closed before the result is checked, so a failed read closes it too.
  resp.body().close();
  if (!out && out.error().is(base::errTooLarge()))
    return base::Fail(base::Errorf("upstream answer larger than " + std::to_string(upstream::kMaxReplyBytes) +
                                   " bytes"));
  return out;
}

base::Error upstreamFailure(const upstream::Response& resp, const std::string& text, std::string_view fallbackCode) {
  base::Error err = base::Errorf(text, reply::codeForStatus(resp.status));
  std::string code = resp.headers.get("X-Error-Code");
  // A 500 without the header stays unmarked.
  if (code.empty() && resp.status == 404) code = std::string(fallbackCode);
  return code.empty() ? err : reply::withHubCode(err, code);
}

}  // namespace hub
