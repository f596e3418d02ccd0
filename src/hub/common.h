// Pieces every Hub handler shares: the error values handlers answer with,
// the repository parse that answers 400 itself, bounded body reading, JSON
// answers, and background tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "catalogue/repos.h"
#include "hub/app.h"
#include "web/http.h"

namespace hub {

using web::Request;
using web::ResponseWriter;

// Error values of the Hub handlers, compared by identity.
const base::Error& errMissingRepoID();          // "missing repo ID" (400)
const base::Error& errMissingRevision();        // "missing revision" (400)
const base::Error& errFailedGettingUploadInfo();  // "failed getting upload info"
const base::Error& errRequestTooLarge();        // "request body too large" (413)

// Answers 405 "method not allowed" unless the request's method is one of
// `methods`; true when it answered.
bool refuseMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods);

// Parses a route's repository path (catalogue::Repos::ParseRepoID). On
// failure answers 400 with "missing repo ID: <cause>" and returns nullopt.
std::optional<catalogue::RepoRef> parseRepoOrAnswer(const App& app, ResponseWriter& w, std::string_view path);

// Reads the request body whole, refusing more than `limit` bytes with
// errRequestTooLarge (the body is not read further).
base::Result<std::string> readBody(Request& r, size_t limit);

// Bodies of JSON requests (preupload, batch, repository and branch
// creation, deletion, paths-info) are small; this is their bound.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// Sets the status and writes the value with WriteJSONResponse.
void answerJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& body);
// Sets Content-Type "application/json" and the status, and writes the bytes
// as they are (stored records, proxied upstream answers).
void answerJSONBytes(ResponseWriter& w, int status, std::string_view bytes);
// Answers the error with WriteErrorResponse at the status of its code
// (utils::StatusFor) unless a status is given.
void answerError(ResponseWriter& w, const base::Error& err, int status = 0);

// Runs fn on a detached thread of its own; the task owns what fn captured.
// An exception escaping fn is logged with the task's name, never rethrown.
void runInBackground(std::string name, std::function<void()> fn);

}  // namespace hub
