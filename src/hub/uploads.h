// Pieces shared by the upload and commit handlers.
#pragma once

#include <string_view>

#include "base/error.h"
#include "web/http.h"

namespace hub {

// Answers a failure of readBody: 413 with "request body too large", else
// 400 with "internal error: <cause>" (the body could not be read).
void answerBodyError(web::ResponseWriter& w, const base::Error& err);

// The type and revision route variables of the write routes: "models" or
// "datasets", and a revision that is safe in a key (no empty, "." or ".."
// segment, no control character). kInvalidArgument otherwise.
base::Error checkUploadRoute(std::string_view type, std::string_view revision);

}  // namespace hub
