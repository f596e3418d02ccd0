#include "hub/common.h"

#include <exception>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

#define HUB_ERROR(name, text, code)                                 \
  const base::Error& name() {                                       \
    static const base::Error e = base::Error::New(text, code);      \
    return e;                                                       \
  }

HUB_ERROR(errMissingRevision, "missing revision", base::Code::kInvalidArgument)
HUB_ERROR(errFailedGettingUploadInfo, "failed getting upload info", base::Code::kUnknown)
HUB_ERROR(errRequestTooLarge, "request body too large", base::Code::kInvalidArgument)

#undef HUB_ERROR

// Shared with the deletion module below the handlers.
const base::Error& errMissingRepoID() { return interfaces::errMissingRepoID(); }

bool refuseMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods) {
  for (auto m : methods)
    if (r.method == m) return false;
  utils::WriteErrorResponse(w, interfaces::errMethodNotAllowed(), 405);
  return true;
}

std::optional<catalogue::RepoRef> parseRepoOrAnswer(const App& app, ResponseWriter& w, std::string_view path) {
  auto repo = app.repos->ParseRepoID(path);
  if (!repo) {
    utils::WriteErrorResponse(w, base::WrapV(errMissingRepoID(), repo.error()), 400);
    return std::nullopt;
  }
  return std::move(*repo);
}

base::Result<std::string> readBody(Request& r, size_t limit) {
  if (r.contentLength > static_cast<long long>(limit)) return base::Fail(errRequestTooLarge());
  auto body = base::readAtMost(*r.body, limit);
  if (!body && body.error().is(base::errTooLarge())) return base::Fail(errRequestTooLarge());
  return body;
}

void answerJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.writeHeader(status);
  utils::WriteJSONResponse(w, body);
}

void answerJSONBytes(ResponseWriter& w, int status, std::string_view bytes) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(bytes);
}

void answerError(ResponseWriter& w, const base::Error& err, int status) {
  if (status == 0) status = err.is(errRequestTooLarge()) ? 413 : utils::StatusFor(err);
  utils::WriteErrorResponse(w, err, status);
}

void runInBackground(std::string name, std::function<void()> fn) {
  try {
    std::thread([name = std::move(name), fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        TLOG("background task " + name + " failed: " + e.what());
      } catch (...) {
        TLOG("background task " + name + " failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    TLOG("cannot start background task " + name + ": " + e.what());
  }
}

}  // namespace hub
