/*
 * Writes JSON answers and turns errors into HTTP answers. An error brings its code, from which the
 * status is derived, and perhaps a Hub code attached as an annotation. Both kinds of error answer
 * run through one function, which picks the text to show, logs the full one, sets the headers and
 * ends in the JSON writer. Headers are set before the status, and the status goes out before the
 * body.
 */
#include "reply/reply.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"

namespace reply {

namespace {

// The annotation is found again by its type. The type is local to this file, so a Hub code is
// attached and read only through withHubCode and hubCodeOf.
struct HubErrorCode {
  std::string name;
};

// Header values carry no line breaks.
std::string oneLine(std::string text) {
  // Each break becomes one space, so "a\r\nb" turns into "a", two spaces and "b".
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

void json(web::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  json(w, status, value, "application/json");
}

void json(web::ResponseWriter& w, int status, const nlohmann::ordered_json& value, std::string_view contentType) {
  std::string text;
  // The text is made before any header or status is sent, so a failure here can still become a
  // 500, which goes out with an empty body.
  try {
    // Invalid UTF-8 in strings is replaced with U+FFFD; other text is kept
    // as UTF-8.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    TLOG(std::string("internal error: ") + e.what());
    w.writeHeader(500);
    return;
  }
  // Escaping the finished text is sound because in JSON "<", ">" and "&" can occur only inside
  // strings, never in the structure.
  text = base::escapeJSONForHTML(text);
  text.push_back('\n');
  w.header().set("Content-Type", std::string(contentType));
  w.writeHeader(status);
  (void)w.write(text);
}

void jsonBytes(web::ResponseWriter& w, int status, std::string_view bytes) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(bytes);
}

base::Error JsonStream::flush() {
  // Headers and status go out once, ahead of the first piece. finish comes through here even with
  // empty text, so an answer without content still gets its status.
  if (!started_) {
    w_.header().set("Content-Type", "application/json");
    w_.writeHeader(status_);
    started_ = true;
  }
  const std::string piece = base::escapeJSONForHTML(text);
  // Cleared whether or not the write succeeds, so a failed piece is not sent again by a later
  // flush.
  text.clear();
  return w_.write(piece);
}

base::Error withHubCode(const base::Error& err, std::string_view hubCode) {
  return base::Error::Annotated(err, HubErrorCode{std::string(hubCode)});
}

std::string hubCodeOf(const base::Error& err) {
  const HubErrorCode* code = err.as<HubErrorCode>();
  return code ? code->name : std::string();
}

int statusFor(const base::Error& err) {
  switch (err.code()) {
    case base::Code::kInvalidArgument:
      return 400;
    case base::Code::kUnauthenticated:
      return 401;
    case base::Code::kPermissionDenied:
      return 403;
    case base::Code::kNotFound:
      return 404;
    case base::Code::kMethodNotAllowed:
      return 405;
    case base::Code::kAlreadyExists:
      return 409;
    case base::Code::kLengthRequired:
      return 411;
    case base::Code::kFailedPrecondition:
      return 412;
    case base::Code::kTooLarge:
      return 413;
    case base::Code::kUnimplemented:
      return 501;
    case base::Code::kBadGateway:
      return 502;
    case base::Code::kUnavailable:
      return 503;
    case base::Code::kDeadlineExceeded:
      return 504;
    case base::Code::kRangeNotSatisfiable:
      return 416;
    case base::Code::kRequestTimeout:
      return 408;
    // These two leave the switch for the 500 below, as would a value without a case.
    case base::Code::kUnknown:
    case base::Code::kInternal:
      break;
  }
  return 500;
}

// Not an exact inverse of statusFor: 410 joins 404, so an upstream 410 is passed on as 404.
base::Code codeForStatus(int status) {
  switch (status) {
    case 400:
      return base::Code::kInvalidArgument;
    case 401:
      return base::Code::kUnauthenticated;
    case 403:
      return base::Code::kPermissionDenied;
    case 404:
    case 410:
      return base::Code::kNotFound;
    case 405:
      return base::Code::kMethodNotAllowed;
    case 409:
      return base::Code::kAlreadyExists;
    case 411:
      return base::Code::kLengthRequired;
    case 412:
      return base::Code::kFailedPrecondition;
    case 413:
      return base::Code::kTooLarge;
    case 501:
      return base::Code::kUnimplemented;
    case 503:
      return base::Code::kUnavailable;
    case 504:
      return base::Code::kDeadlineExceeded;
    case 416:
      return base::Code::kRangeNotSatisfiable;
    case 408:
      return base::Code::kRequestTimeout;
    default:
      break;
  }
  // What has no case falls into ranges: 500 and 502 become kBadGateway (answered 502), 429 becomes
  // kInvalidArgument (answered 400), and a status below 400, such as 302, becomes kInternal.
  if (status >= 500) return base::Code::kBadGateway;
  if (status >= 400) return base::Code::kInvalidArgument;
  return base::Code::kInternal;
}

void error(web::ResponseWriter& w, const base::Error& err) { error(w, err, nlohmann::ordered_json::object()); }

namespace {

// Keeps two texts apart: `text` is the whole error and goes to the log, `shown` is what the client
// gets in body and header.
void answerError(web::ResponseWriter& w, const base::Error& err, const nlohmann::ordered_json& members,
                 bool gitLfs) {
  const std::string hubCode = hubCodeOf(err);
  int status = statusFor(err);
  const std::string text = base::Text(err);
  std::string shown = text;
  // The cast looks at the writer itself, so an AnonymousCaller wrapped in another writer is not
  // recognised. An error with the mark but another status than 404 is left alone.
  if (hubCode == kRepoNotFound && status == 404 && dynamic_cast<const AnonymousCaller*>(&w)) {
    status = 401;
    shown = "Repository not found";
  }
  if (status >= 500) {
    // The cause is added only if the headline lacks it: "read failed" with "store unreachable"
    // gives "read failed: store unreachable", while a headline already containing the cause stays
    // as it is.
    shown = err.headline();
    if (std::string cause = base::publicCauseOf(err); !cause.empty() && shown.find(cause) == std::string::npos)
      shown += ": " + cause;
  }
  if (status >= 500)
    TLOG("error " + std::to_string(status) + ": " + text);
  else
    TLOG_DEBUG("answered " + std::to_string(status) + ": " + text);
  if (!hubCode.empty()) {
    // Only the header needs a single line; the body keeps line breaks, which JSON escapes.
    w.header().set("X-Error-Code", hubCode);
    w.header().set("X-Error-Message", oneLine(shown));
  }
  nlohmann::ordered_json body;
  body["code"] = status;
  body["error"] = shown;
  if (gitLfs) body["message"] = shown;
  // Extra members cannot replace the status or the text, and a value that is not an object adds
  // nothing. The ordered type keeps them after "code" and "error".
  if (members.is_object())
    for (const auto& [key, value] : members.items())
      if (key != "code" && key != "error") body[key] = value;
  if (gitLfs) return json(w, status, body, "application/vnd.git-lfs+json");
  json(w, status, body);
}

}  // namespace

void error(web::ResponseWriter& w, const base::Error& err, const nlohmann::ordered_json& members) {
  answerError(w, err, members, false);
}

void gitLfsError(web::ResponseWriter& w, const base::Error& err) {
  answerError(w, err, nlohmann::ordered_json::object(), true);
}

}  // namespace reply
