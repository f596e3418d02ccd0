/*
 * Turns failed requests into ErrorResponse records and those records into base::Error values. An
 * error answer goes through httpRespToErrorResponse, which takes the fields from the XML body if
 * it parses, derives them from the status if it does not, and then applies the answer's headers.
 * toError attaches a finished record to a base::Error as payload, with the text from
 * ErrorResponse::Error and the category from codeOf; asErrorResponse and findErrorResponse look
 * the record up again. Errors the client raises itself start in argumentError instead. The
 * functions share only constant tables, so they need no order of calls.
 */
#include "s3/errors.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "s3/xml.h"

namespace s3 {

namespace {

// standardMessage scans this table from the top and takes the first match. The length is written
// out, so a new entry needs the 39 raised with it: one initializer too many does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kMessages{{
    {"AccessDenied", "Access Denied."},
    {"BadDigest", "The Content-Md5 you specified did not match what we received."},
    {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
    {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."},
    {"InternalError", "We encountered an internal error, please try again."},
    {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
    {"InvalidBucketName", "The specified bucket is not valid."},
    {"InvalidDigest", "The Content-Md5 you specified is not valid."},
    {"InvalidRange", "The requested range is not satisfiable."},
    {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
    {"MissingContentLength", "You must provide the Content-Length HTTP header."},
    {"MissingContentMD5", "Missing required header for this request: Content-Md5."},
    {"MissingRequestBodyError", "Request body is empty."},
    {"NoSuchBucket", "The specified bucket does not exist."},
    {"NoSuchBucketPolicy", "The bucket policy does not exist."},
    {"NoSuchKey", "The specified key does not exist."},
    {"NoSuchUpload",
     "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been "
     "aborted or completed."},
    {"NotImplemented", "A header you provided implies functionality that is not implemented."},
    {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold."},
    {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
    {"SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your key and signing "
     "method."},
    {"MethodNotAllowed", "The specified method is not allowed against this resource."},
    {"InvalidPart", "One or more of the specified parts could not be found."},
    {"InvalidPartOrder",
     "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
    {"InvalidObjectState", "The operation is not valid for the current state of the object."},
    {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong."},
    {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data."},
    {"BucketNotEmpty", "The bucket you tried to delete is not empty."},
    {"AllAccessDisabled", "All access to this bucket has been disabled."},
    {"MalformedPolicy", "Policy has invalid resource."},
    {"MissingFields", "Missing fields in request."},
    {"AuthorizationQueryParametersError",
     "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
     "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
    {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
    {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
    {"InvalidDuration", "Duration provided in the request is invalid."},
    {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
    {"NoSuchCORSConfiguration", "The specified bucket does not have a CORS configuration."},
    {"Conflict", "Bucket not empty."},
}};

// Fallback for statusLine when the answer carried no phrase of its own. An unlisted status gives
// "", which statusLine turns into the bare number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Common start of the client's own errors. BucketName and Key stay empty here; callers that know
// them fill them in before converting the record with toError.
ErrorResponse argumentError(std::string code, std::string message) {
  ErrorResponse r;
  r.StatusCode = 400;
  r.Code = std::move(code);
  r.Message = std::move(message);
  r.RequestID = "velmo";
  return r;
}

}  // namespace

// The match is exact and case-sensitive. The returned view points at a string literal, so it stays
// valid for the life of the program.
std::string_view standardMessage(std::string_view code) {
  for (const auto& [c, m] : kMessages)
    if (c == code) return m;
  return {};
}

// The record's own Message wins, then the table's text, then the bare code. For example, Code
// "SlowDown" without a Message is not in kMessages and gives "Error response code SlowDown."
std::string ErrorResponse::Error() const {
  if (!Message.empty()) return Message;
  if (auto m = standardMessage(Code); !m.empty()) return std::string(m);
  return "Error response code " + Code + ".";
}

// Code decides before StatusCode: a 503 whose Code is "AccessDenied" is kPermissionDenied, not
// kUnavailable. Comparison is exact, so a code missing from the table falls through to the status
// checks below.
base::Code codeOf(const ErrorResponse& r) {
  static constexpr std::pair<std::string_view, base::Code> kCodes[] = {
      {"NoSuchKey", base::Code::kNotFound},
      {"NoSuchBucket", base::Code::kNotFound},
      {"NoSuchUpload", base::Code::kNotFound},
      {"NoSuchVersion", base::Code::kNotFound},
      {"InvalidAccessKeyId", base::Code::kUnauthenticated},
      {"SignatureDoesNotMatch", base::Code::kUnauthenticated},
      {"ExpiredToken", base::Code::kUnauthenticated},
      {"AccessDenied", base::Code::kPermissionDenied},
      {"SlowDown", base::Code::kUnavailable},
      {"ServiceUnavailable", base::Code::kUnavailable},
      {"InternalError", base::Code::kUnavailable},
      {"RequestTimeout", base::Code::kUnavailable},
      {"EntityTooLarge", base::Code::kInvalidArgument},
      {"EntityTooSmall", base::Code::kInvalidArgument},
      {"InvalidPart", base::Code::kInvalidArgument},
      {"InvalidPartOrder", base::Code::kInvalidArgument},
      {"BadDigest", base::Code::kInvalidArgument},
      {"XAmzContentSHA256Mismatch", base::Code::kInvalidArgument},
      {"InvalidDigest", base::Code::kInvalidArgument},
      {"PreconditionFailed", base::Code::kFailedPrecondition},
      {"ConditionalRequestConflict", base::Code::kFailedPrecondition},
  };
  for (const auto& [name, code] : kCodes)
    if (r.Code == name) return code;
  // Reached when the Code is not in the table, as for a 503 without a readable body, where
  // httpRespToErrorResponse sets a Code such as "503 Service Unavailable".
  if (r.StatusCode == 503 || r.StatusCode == 504) return base::Code::kUnavailable;
  if (r.StatusCode == 412) return base::Code::kFailedPrecondition;
  return base::Code::kInternal;
}

base::Error toError(ErrorResponse r) {
  // Text and category are taken before the call because r is moved into it. Arguments are
  // evaluated in no fixed order, so computing them inside the call could read a record that is
  // already emptied.
  std::string text = r.Error();
  base::Code code = codeOf(r);
  return base::Error::WithPayload(std::move(text), std::move(r), code);
}

const ErrorResponse* asErrorResponse(const base::Error& err) { return err.self<ErrorResponse>(); }

const ErrorResponse* findErrorResponse(const base::Error& err) { return err.as<ErrorResponse>(); }

// A phrase sent by the server is kept even if it differs from the usual one. The space is added
// only together with a phrase, so status 299 without one gives "299" with no trailing blank.
std::string statusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = reasonPhrase(status);
  std::string s = std::to_string(status);
  if (!reason.empty()) {
    s += ' ';
    s += reason;
  }
  return s;
}

// Returns the record rather than a base::Error, so the caller still has to pass it through
// toError. StatusCode is 400 although no server sent that status.
ErrorResponse emptyResponseError(const std::string& bucket, const std::string& object) {
  ErrorResponse r = argumentError("InvalidArgument", "Empty http response. Please report this issue.");
  r.BucketName = bucket;
  r.Key = object;
  return r;
}

// Works in three passes whose order matters: the XML body, then the status if the body gave
// nothing, then the headers, which see what the first two left. bucket and object are used only in
// the second pass; a decoded record keeps the names found in its XML.
ErrorResponse httpRespToErrorResponse(const ErrorAnswer& resp, const std::string& bucket,
                                      const std::string& object) {
  ErrorResponse r;
  bool decoded = false;
  if (!resp.body.empty()) {
    if (auto doc = xml::parseError(resp.body)) {
      r = std::move(*doc);
      decoded = true;
    }
  }
  // Set after the body is decoded because the move assignment above replaces the whole record. The
  // HTTP status therefore overrides whatever StatusCode the parser left.
  r.StatusCode = resp.status;
  r.Server = resp.headers.get("Server");

  // No usable XML: either the body is empty, as in answers to HEAD, or it is something else, such
  // as a proxy's HTML page.
  if (!decoded) {
    // The codes passed in below all have an entry in kMessages, so Message is not empty
    // afterwards. A new code used here needs an entry there too.
    auto standard = [&](const char* code) {
      r.Code = code;
      r.Message = std::string(standardMessage(code));
      r.BucketName = bucket;
      r.Key = object;
    };
    switch (resp.status) {
      case 403: standard("AccessDenied"); break;
      // Without an object name the request was for the bucket itself, so a 404 means the bucket is
      // missing. With object "a.txt" the same status gives "NoSuchKey".
      case 404: standard(object.empty() ? "NoSuchBucket" : "NoSuchKey"); break;
      case 409: standard("Conflict"); break;
      case 412: standard("PreconditionFailed"); break;
      default: {
        // The status line serves as Code, for example "502 Bad Gateway", and the raw body as
        // Message. A body of 1024 bytes is kept whole; one of 1025 is cut to 1024 with "..."
        // added.
        std::string line = statusLine(resp.status, resp.statusText);
        r.Code = line;
        if (resp.body.empty()) {
          r.Message = line;
        } else if (resp.body.size() > 1024) {
          r.Message = resp.body.substr(0, 1024) + "...";
        } else {
          r.Message = resp.body;
        }
        r.BucketName = bucket;
        r.Key = object;
      }
    }
  }

  // These two headers override what the body or the status gave, so a bodiless 404 can still carry
  // a more exact code. Each acts alone: a code header without a description leaves the earlier
  // Message in place.
  if (auto code = resp.headers.get("x-velmo-error-code"); !code.empty()) r.Code = code;
  if (auto desc = resp.headers.get("x-velmo-error-desc"); !desc.empty()) r.Message = base::unquote(desc);
  // Unlike the two headers above, these only fill gaps: an ID or region already read from the XML
  // body is kept.
  if (r.RequestID.empty()) r.RequestID = resp.headers.get("x-amz-request-id");
  if (r.HostID.empty()) r.HostID = resp.headers.get("x-amz-id-2");
  if (r.Region.empty()) r.Region = resp.headers.get("x-amz-bucket-region");

  // Must follow the Region fallback above, since the region may come only from the header. The
  // text replaces any Message set so far, including one from the description header.
  if (r.Code == "InvalidRegion" && !r.Region.empty())
    r.Message = "Region does not match, expecting region ‘" + r.Region + "’.";
  return r;
}

base::Error errInvalidArgument(std::string message) {
  return toError(argumentError("InvalidArgument", std::move(message)));
}

base::Error errInvalidBucketName(std::string message) {
  return toError(argumentError("InvalidBucketName", std::move(message)));
}

// Does no comparing itself; the caller has already found the size too large, and both numbers only
// go into the text. codeOf maps this Code to kInvalidArgument.
base::Error errEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, const std::string& bucket,
                              const std::string& object) {
  ErrorResponse r = argumentError("EntityTooLarge", "Your proposed upload size ‘" + std::to_string(totalSize) +
                                                        "’ exceeds the maximum allowed object size ‘" +
                                                        std::to_string(maxObjectSize) + "’ for single PUT operation.");
  r.BucketName = bucket;
  r.Key = object;
  return toError(std::move(r));
}

// The caller detects the mismatch. With 5 bytes read of 10 the text is "Data read ‘5’ is not equal
// to the size ‘10’ of the input Reader."
base::Error errUnexpectedEOF(int64_t totalRead, int64_t totalSize, const std::string& bucket,
                             const std::string& object) {
  ErrorResponse r = argumentError("UnexpectedEOF", "Data read ‘" + std::to_string(totalRead) +
                                                       "’ is not equal to the size ‘" + std::to_string(totalSize) +
                                                       "’ of the input Reader.");
  r.BucketName = bucket;
  r.Key = object;
  return toError(std::move(r));
}

}  // namespace s3
