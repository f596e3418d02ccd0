// AWS Signature Version 4: the header form, the query (presigned URL) form
// and the chained chunk signatures of streamed uploads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/headers.h"
#include "base/timefmt.h"

namespace s3::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
// SHA-256 of the empty string, hex.
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
};

// The parts of a request that a signature covers.
struct Request {
  std::string method;
  std::string host;   // the Host header as sent: host[:port]
  std::string path;   // the path as sent (already encoded), "/" when empty
  std::string query;  // the query as sent, without "?"
  base::Headers headers;
};

// Every intermediate text, so tests can compare them with published vectors.
struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-amz-date"
  std::string signature;      // hex
  std::string scope;          // "20130524/us-east-1/s3/aws4_request"
  std::string signingKey;     // raw
};

// "YYYYMMDD/region/service/aws4_request".
std::string credentialScope(base::TimePoint t, std::string_view region, std::string_view service);
// The derived key HMAC(HMAC(HMAC(HMAC("AWS4"+secret, day), region), service), "aws4_request").
std::string signingKey(std::string_view secret, base::TimePoint t, std::string_view region, std::string_view service);

// The canonical query: pairs sorted by key then value; a pair without "="
// gets one. The input is already encoded.
std::string canonicalQuery(std::string_view query);

// Headers covered by a signature: every header except Accept-Encoding,
// Authorization and User-Agent, plus host; lower-cased, sorted.
std::vector<std::string> signedHeaderNames(const Request& req);

// Computes the signature of req with the given payload hash; X-Amz-Date must
// already be among the headers (header form) or the query (query form).
Signature sign(const Request& req, const Credentials& cred, std::string_view region, std::string_view service,
               std::string_view payloadHash, base::TimePoint t);

// Header form: sets X-Amz-Date (and X-Amz-Security-Token with a session
// token), then Authorization. The caller has set X-Amz-Content-Sha256 when it
// wants it signed.
Signature signV4(Request& req, const Credentials& cred, std::string_view region, std::string_view payloadHash,
                 base::TimePoint t, std::string_view service = "s3");

// Query form: returns the query to send, the given query plus X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders (sorted
// with it) and X-Amz-Signature last. Payload hash "UNSIGNED-PAYLOAD", or the
// value of an X-Amz-Content-Sha256 header signed with the link.
std::string preSignV4(const Request& req, const Credentials& cred, std::string_view region, int64_t expires,
                      base::TimePoint t, Signature* out = nullptr);

// The chained signatures of an aws-chunked body: each chunk's signature
// covers the previous one, starting with the request's seed signature.
class ChunkSigner {
 public:
  ChunkSigner(std::string signingKey, std::string amzDate, std::string scope, std::string seedSignature)
      : key_(std::move(signingKey)), date_(std::move(amzDate)), scope_(std::move(scope)),
        prev_(std::move(seedSignature)) {}
  // The signature of the next chunk, given its data.
  std::string next(std::string_view chunk);

 private:
  std::string key_, date_, scope_, prev_;
};

}  // namespace s3::sigv4
