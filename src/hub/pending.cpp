// Handlers whose work is not written yet: each logs its name and answers 501.
#include "base/log.h"
#include "hub/handlers.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errNotImplemented() {
  static const base::Error e = base::Error::New("not implemented");
  return e;
}

void notImplemented(const char* name, ResponseWriter& w) {
  TLOG(name);
  utils::WriteErrorResponse(w, errNotImplemented(), 501);
}

}  // namespace

#define TESSARY_PENDING(fn) \
  void fn(const App&, ResponseWriter& w, Request&) { notImplemented(#fn, w); }

TESSARY_PENDING(handlerDeleteDatasetRepo)
TESSARY_PENDING(handlerDeleteModelRepo)
TESSARY_PENDING(handlerDeleteRepo)

#undef TESSARY_PENDING

}  // namespace hub
