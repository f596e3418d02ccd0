#include "hub/uploads.h"

#include "base/strings.h"
#include "catalogue/repos.h"
#include "hub/common.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

void answerBodyError(web::ResponseWriter& w, const base::Error& err) {
  if (err.is(errRequestTooLarge())) return utils::WriteErrorResponse(w, err, 413);
  utils::WriteErrorResponse(w, base::Wrap(interfaces::errInternal(), err), 400);
}

base::Error checkUploadRoute(std::string_view type, std::string_view revision) {
  if (type != "models" && type != "datasets")
    return base::Errorf("invalid repository type " + base::quote(type) + ": expected models or datasets",
                        base::Code::kInvalidArgument);
  return catalogue::validateKeyFragment(revision, "revision");
}

}  // namespace hub
