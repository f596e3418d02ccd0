// Handlers whose work is not written yet: each logs its name and answers 501.
#include "base/log.h"
#include "hub/handlers.h"
#include "utils/http.h"

namespace hub {

namespace {

// Built on first use and then shared by all the handlers below; being static, it outlives the call
// that returns the reference.
const base::Error& errNotImplemented() {
  static const base::Error e = base::Error::New("not implemented");
  return e;
}

void notImplemented(const char* name, ResponseWriter& w) {
  TLOG(name);
  utils::WriteErrorResponse(w, errNotImplemented(), 501);
}

}  // namespace

// #fn turns the handler's own name into the logged text, so the two cannot drift apart. The
// request parameter is unnamed because nothing reads it: whatever the method or body, the answer
// is 501.
#define TESSARY_PENDING(fn) \
  void fn(const App&, ResponseWriter& w, Request&) { notImplemented(#fn, w); }

TESSARY_PENDING(handlerResolve)
TESSARY_PENDING(handlerLfsBatch)
TESSARY_PENDING(handlerCreateRepo)
TESSARY_PENDING(handlerValidateYAML)
TESSARY_PENDING(handlerPreupload)
TESSARY_PENDING(handlerCommit)
TESSARY_PENDING(handlerCreateBranch)
TESSARY_PENDING(handlerRepoTree)
TESSARY_PENDING(handlerRepoPathsInfo)
TESSARY_PENDING(handlerDatasetRepoInfo)
TESSARY_PENDING(handlerModelRepoInfo)
TESSARY_PENDING(handlerMetadata)
TESSARY_PENDING(handlerLfsUpload)
TESSARY_PENDING(handlerModels)
TESSARY_PENDING(handlerDatasets)
TESSARY_PENDING(handlerCompleteMultipart)
TESSARY_PENDING(handlerDatasetInfo)

#undef TESSARY_PENDING

}  // namespace hub
