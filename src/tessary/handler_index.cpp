#include "base/log.h"
#include "tessary/handlers.h"
#include "utils/http.h"

namespace tessary {

void handlerIndex(const App&, ResponseWriter& w, Request&) {
  TLOG("handlerIndex");
  w.writeHeader(200);
  utils::WriteJSONResponse(w, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace tessary
