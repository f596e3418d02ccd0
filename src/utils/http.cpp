/*
 * Turns values and errors into HTTP responses with JSON bodies. An error's text goes to the log
 * and the body, and also into a header when a Hub code is attached; the body then takes the same
 * path as ordinary values. The status is the caller's choice, with StatusFor as the mapping from
 * error codes.
 */
#include "utils/http.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace utils {

void WriteJSONResponse(web::ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.header().set("Content-Type", "application/json");
  std::string text;
  try {
    // Invalid UTF-8 in strings is replaced with U+FFFD; other text is kept
    // as UTF-8.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Nothing of the body is written yet, and the caller is not told: only the log shows the
    // failure.
    TLOG(std::string("internal error: ") + e.what());
    return;
  }
  // JSON has no <, > or & outside strings, so escaping the finished text changes string contents
  // only.
  text = base::escapeJSONForHTML(text);
  text.push_back('\n');
  (void)w.write(text);
}

namespace {

// Local to this file, so a code is attached and read back only through the two functions below.
struct HubErrorCode {
  std::string name;
};

}  // namespace

base::Error WithHubErrorCode(const base::Error& err, std::string_view hubCode) {
  return base::Error::WrappingWithPayload(base::Text(err), {err}, HubErrorCode{std::string(hubCode)});
}

std::string HubErrorCodeOf(const base::Error& err) {
  const HubErrorCode* code = err.as<HubErrorCode>();
  return code ? code->name : std::string();
}

int StatusFor(const base::Error& err) {
  switch (err.code()) {
    case base::Code::kNotFound:
      return 404;
    case base::Code::kInvalidArgument:
      return 400;
    case base::Code::kAlreadyExists:
      return 409;
    case base::Code::kUnauthenticated:
      return 401;
    case base::Code::kPermissionDenied:
      return 403;
    case base::Code::kUnavailable:
      return 503;
    case base::Code::kUnknown:
    case base::Code::kInternal:
      break;
  }
  return 500;
}

void WriteErrorResponse(web::ResponseWriter& w, const base::Error& err, int status) {
  std::string text = base::Text(err);
  TLOG(text);
  if (std::string hubCode = HubErrorCodeOf(err); !hubCode.empty()) {
    w.header().set("X-Error-Code", hubCode);
    // Header values carry no line breaks.
    std::string message = text;
    // "a\r\nb" becomes "a", two spaces, "b"; the JSON body keeps the original breaks.
    for (char& c : message)
      if (c == '\r' || c == '\n') c = ' ';
    w.header().set("X-Error-Message", message);
  }
  w.writeHeader(status);
  nlohmann::ordered_json body;
  body["code"] = status;
  body["error"] = text;
  WriteJSONResponse(w, body);
}

}  // namespace utils
