// Capability links for the two upload routes that the official clients
// call without credentials (the single-part PUT and the multipart
// completion): the batch answer hands out hrefs whose query carries an
// expiry and an HMAC-SHA-256 signature over the method, the decoded path
// and every other query parameter of the link. The key is a secret derived
// from the token-signing key, so every server on the bucket can check a link
// another one issued. A request passes with a valid, unexpired signature or
// with a valid bearer token.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "credentials/credentials.h"
#include "web/http.h"

namespace hub {

// What the secret of the links is derived for.
inline constexpr std::string_view kUploadLinkPurpose = "tessary upload links v1";
// Links live as long as the presigned part URLs handed out beside them.
inline constexpr std::chrono::hours kUploadLinkValidity{24};

// Query parameter names of a link besides its own data.
inline constexpr std::string_view kLinkExpires = "expires";      // Unix seconds
inline constexpr std::string_view kLinkSignature = "signature";  // lower-case hex

// The query parameters of a link by name (one value each).
using LinkParams = std::map<std::string, std::string, std::less<>>;

// The signature of a request: HMAC-SHA-256 keyed by `secret` over the
// method, the decoded path and the parameters (every one but "signature",
// in name order), each written as its length, ":" and its bytes, so no two
// different inputs share a text. Lower-case hex.
std::string signLink(std::string_view secret, std::string_view method, std::string_view path,
                     const LinkParams& params);

// Sets "expires" to `expires` (Unix seconds) and "signature" over the result.
void addLinkSignature(std::string_view secret, std::string_view method, std::string_view path, LinkParams& params,
                      base::TimePoint expires);

// Checks a link's parameters (as received, "expires" and "signature"
// included) at `now`. Errors (code kUnauthenticated): "missing upload link
// signature", "upload link expired", "invalid upload link signature".
base::Error verifyLink(std::string_view secret, std::string_view method, std::string_view path,
                       const LinkParams& params, base::TimePoint now);

// The named query parameters of a request (first values; "" when absent),
// plus "expires" and "signature".
LinkParams linkParamsOf(const web::Request& r, const std::vector<std::string_view>& names);

// What let a request to a capability route in.
enum class LinkProof { kSignedLink, kToken };

// The signed links of this server: made for clients in batch answers,
// checked when a client comes back with one. Thread-safe.
class UploadLinks {
 public:
  UploadLinks(std::shared_ptr<credentials::Service> credentials, std::string endpoint);

  // An absolute URL of this server for the path, carrying `params` with an
  // expiry `validity` from now and the signature for `method`.
  std::string make(std::string_view method, const std::string& path, LinkParams params,
                   std::chrono::seconds validity) const;

  // A request to a capability route is allowed with a valid link
  // signature, or else with a valid bearer token (the request's principal,
  // which the route must then check against the repository); otherwise the
  // error says why the link failed (kUnauthenticated).
  base::Result<LinkProof> authorize(const web::Request& r, const LinkParams& params) const;

 private:
  std::shared_ptr<credentials::Service> credentials_;
  std::string endpoint_;
};

}  // namespace hub
