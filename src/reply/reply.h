// How the Hub routes answer: JSON bodies, and errors, whose status follows
// from the error's code here and nowhere else. The Hub's clients read the
// error code header ("X-Error-Code") to tell a missing repository, revision
// or file apart, so an error may carry one (withHubCode).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "web/http.h"

namespace reply {

// Sets "Content-Type: application/json" and the status, and writes `value`
// as compact JSON followed by one newline; "<", ">" and "&" inside strings
// are written as \u003c, \u003e and \u0026 (HTML-safe).
void json(web::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The same under another JSON media type (Git LFS answers
// "application/vnd.git-lfs+json").
void json(web::ResponseWriter& w, int status, const nlohmann::ordered_json& value, std::string_view contentType);
// The same for JSON text that is already encoded (stored records, answers
// of the upstream hub), written as it is.
void jsonBytes(web::ResponseWriter& w, int status, std::string_view bytes);

// A JSON answer written while it is made, for long lists: the status and
// "Content-Type: application/json" go out with the first bytes, and the
// text (HTML-safe like json's) leaves in pieces of about kPiece bytes, so
// an answer of 100,000 items is never held whole. The caller appends whole
// members or items (never half a UTF-8 character) to `text` and calls
// flushIfFull after each; a write error (the client left) is returned, and
// the caller stops there.
class JsonStream {
 public:
  static constexpr size_t kPiece = 64 * 1024;
  JsonStream(web::ResponseWriter& w, int status) : w_(w), status_(status) {}

  std::string text;
  base::Error flushIfFull() { return text.size() >= kPiece ? flush() : base::Error(); }
  // Sends what is left (and the headers, for an answer that stayed short).
  base::Error finish() { return flush(); }

 private:
  base::Error flush();
  web::ResponseWriter& w_;
  int status_;
  bool started_ = false;
};

// The HTTP status of an error's code: kInvalidArgument 400, kUnauthenticated
// 401, kPermissionDenied 403, kNotFound 404, kMethodNotAllowed 405,
// kAlreadyExists 409, kLengthRequired 411, kFailedPrecondition 412,
// kTooLarge 413, kUnimplemented 501, kBadGateway 502, kUnavailable 503,
// kDeadlineExceeded 504, kRangeNotSatisfiable 416, anything else 500.
int statusFor(const base::Error& err);
// The code of a status another server answered (the upstream hub), so its
// failure is passed on: 4xx statuses keep their meaning, 5xx become
// kBadGateway.
base::Code codeForStatus(int status);

// Answers an error: the status of its code, the Hub error code headers when
// it carries one, and the body {"code": status, "error": text} (a missing
// repository answered to an AnonymousCaller: 401 "Repository not found"). For a fault
// on this side (5xx) the body holds only the headline (the outermost cause,
// base::Error::headline) and the public cause the store room attached
// ("store unreachable"), since inner causes name store addresses, buckets
// and keys; the whole text goes to the log either way.
void error(web::ResponseWriter& w, const base::Error& err);
// The same with more members after "code" and "error" (the Hub's 409 to a
// repository that exists also names its "url").
void error(web::ResponseWriter& w, const base::Error& err, const nlohmann::ordered_json& members);

// The same for the Git LFS routes: the body also carries the text as
// "message" (what Git LFS shows its user) and goes out as
// "application/vnd.git-lfs+json".
void gitLfsError(web::ResponseWriter& w, const base::Error& err);

// The writer of a request without any token (anonymous reads). The Hub
// answers such a caller 401 for a repository that does not exist or that it
// may not read, with X-Error-Code RepoNotFound and the message "Repository
// not found", which says nothing about which it is; the clients rely on it
// (transformers.js takes the 404 of its first probe for "no such file" and
// then fails, where a 401 gives its clean "not found" error). An error
// marked RepoNotFound that `error` answers through this writer goes out so;
// everything else passes through unchanged. A caller with a token keeps the
// 404, as on the Hub.
class AnonymousCaller final : public web::ResponseWriter {
 public:
  explicit AnonymousCaller(web::ResponseWriter& inner) : inner_(inner) {}
  web::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  base::Error write(std::string_view data) override { return inner_.write(data); }

 private:
  web::ResponseWriter& inner_;
};

// The Hub's error codes sent in "X-Error-Code".
inline constexpr std::string_view kRepoNotFound = "RepoNotFound";
inline constexpr std::string_view kRevisionNotFound = "RevisionNotFound";
inline constexpr std::string_view kEntryNotFound = "EntryNotFound";
inline constexpr std::string_view kGatedRepo = "GatedRepo";

// `err` (same text and code, still reachable with is()) marked with a Hub
// error code.
base::Error withHubCode(const base::Error& err, std::string_view hubCode);
// The Hub error code an error carries, or "".
std::string hubCodeOf(const base::Error& err);

}  // namespace reply
