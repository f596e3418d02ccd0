// The only way handlers write JSON bodies and errors.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "web/http.h"

namespace utils {

// Sets "Content-Type: application/json" and writes `value` as compact JSON
// followed by one newline; "<", ">" and "&" inside strings are written as
// \u003c, \u003e and \u0026. The status is whatever the caller set.
void WriteJSONResponse(web::ResponseWriter& w, const nlohmann::ordered_json& value);
// Logs the error's text, sets the status and writes {"code":status,"error":text}.
void WriteErrorResponse(web::ResponseWriter& w, const base::Error& err, int status);

}  // namespace utils
