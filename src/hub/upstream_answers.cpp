#include "hub/upstream_answers.h"

#include "upstream/hub.h"
#include "utils/http.h"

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

void answerUpstreamStatus(web::ResponseWriter& w, const httpc::Response& resp, const base::Error& err,
                          std::string_view fallbackCode) {
  std::string code = resp.headers.get("X-Error-Code");
  if (code.empty() && resp.status == 404) code = std::string(fallbackCode);
  utils::WriteErrorResponse(w, code.empty() ? err : utils::WithHubErrorCode(err, code), resp.status);
}

}  // namespace hub
