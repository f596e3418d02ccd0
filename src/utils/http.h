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
// An error that carries a Hub error code (WithHubErrorCode) also sets the
// headers "X-Error-Code" and "X-Error-Message" (the error's text), which the
// Hub's clients read to tell a missing repository, revision or file apart.
void WriteErrorResponse(web::ResponseWriter& w, const base::Error& err, int status);

// The HTTP status of an error's code: kNotFound 404, kInvalidArgument 400,
// kAlreadyExists 409, kUnauthenticated 401, kPermissionDenied 403,
// kUnavailable 503, anything else 500.
int StatusFor(const base::Error& err);

// The Hub's error codes sent in "X-Error-Code".
inline constexpr std::string_view kRepoNotFound = "RepoNotFound";
inline constexpr std::string_view kRevisionNotFound = "RevisionNotFound";
inline constexpr std::string_view kEntryNotFound = "EntryNotFound";
inline constexpr std::string_view kGatedRepo = "GatedRepo";

// `err` (same text, still reachable with is()) marked with a Hub error code.
base::Error WithHubErrorCode(const base::Error& err, std::string_view hubCode);
// The Hub error code an error carries, or "".
std::string HubErrorCodeOf(const base::Error& err);

}  // namespace utils
