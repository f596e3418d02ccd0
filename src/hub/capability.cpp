/*
 * Makes signed upload URLs and checks them when they come back in a request. UploadLinks::make has
 * addLinkSignature put the expiry and the signature into the parameters, then encodes the URL. On
 * the way in, linkParamsOf collects the same parameters from the request, and
 * UploadLinks::authorize passes them to verifyLink, falling back to the request's principal. Both
 * directions meet in signLink, so method, path, parameter names and derived secret must be
 * identical on both sides.
 */
#include "hub/capability.h"

#include <openssl/crypto.h>

#include <charconv>

#include "base/crypto.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "s3/encode.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errMissingSignature, "missing upload link signature", base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errLinkExpired, "upload link expired", base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errBadSignature, "invalid upload link signature", base::Code::kUnauthenticated)

void appendField(std::string& out, std::string_view field) {
  // The length keeps neighbouring fields apart: "ab" and "c" give "2:ab1:c", while "a" and "bc"
  // give "1:a2:bc".
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

long long unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string signLink(std::string_view secret, std::string_view method, std::string_view path,
                     const LinkParams& params) {
  std::string text;
  appendField(text, method);
  appendField(text, path);
  for (const auto& [name, value] : params) {
    // Skipped so that verifyLink can pass the received parameters unchanged; "expires" stays
    // covered.
    if (name == kLinkSignature) continue;
    appendField(text, name);
    appendField(text, value);
  }
  return base::hexEncode(base::hmacSha256(secret, text));
}

void addLinkSignature(std::string_view secret, std::string_view method, std::string_view path, LinkParams& params,
                      base::TimePoint expires) {
  params.erase(std::string(kLinkSignature));
  // Has to be set before signLink runs, because the signature covers it.
  params[std::string(kLinkExpires)] = std::to_string(unixSeconds(expires));
  params[std::string(kLinkSignature)] = signLink(secret, method, path, params);
}

base::Error verifyLink(std::string_view secret, std::string_view method, std::string_view path,
                       const LinkParams& params, base::TimePoint now) {
  auto sig = params.find(kLinkSignature);
  auto exp = params.find(kLinkExpires);
  if (sig == params.end() || sig->second.empty() || exp == params.end() || exp->second.empty())
    return errMissingSignature();
  const std::string want = signLink(secret, method, path, params);
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides;
  // its run time does not depend on where they differ.
  if (sig->second.size() != want.size() || CRYPTO_memcmp(sig->second.data(), want.data(), want.size()) != 0)
    return errBadSignature();
  long long expires = 0;
  const std::string& text = exp->second;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), expires);
  // The number must fill the whole value: "12x" or a number too large for long long is refused.
  if (ec != std::errc() || p != text.data() + text.size()) return errBadSignature();
  // The last second still counts: with expires 1000, a request at 1000 passes and one at 1001
  // fails.
  if (unixSeconds(now) > expires) return errLinkExpired();
  return {};
}

LinkParams linkParamsOf(const web::Request& r, const std::vector<std::string_view>& names) {
  LinkParams params;
  // An absent parameter is entered as "", which signs differently from no entry, so `names` must
  // match the names given to make.
  for (auto name : names) params[std::string(name)] = r.query(name);
  for (auto name : {kLinkExpires, kLinkSignature})
    if (auto v = r.query(name); !v.empty()) params[std::string(name)] = std::move(v);
  return params;
}

UploadLinks::UploadLinks(std::shared_ptr<credentials::Service> credentials, std::string endpoint)
    : credentials_(std::move(credentials)), endpoint_(std::move(endpoint)) {}

std::string UploadLinks::make(std::string_view method, const std::string& path, LinkParams params,
                              std::chrono::seconds validity) const {
  addLinkSignature(credentials_->DeriveSecret(kUploadLinkPurpose), method, path, params,
                   std::chrono::system_clock::now() + validity);
  s3::QueryValues query;
  for (const auto& [k, v] : params) query[k] = {v};
  return endpoint_ + s3::EncodePath(path) + "?" + s3::QueryEncode(query);
}

base::Result<LinkProof> UploadLinks::authorize(const web::Request& r, const LinkParams& params) const {
  auto err = verifyLink(credentials_->DeriveSecret(kUploadLinkPurpose), r.method, r.path, params,
                        std::chrono::system_clock::now());
  if (!err) return LinkProof::kSignedLink;
  // authMW sets the principal of a valid bearer token on these open routes.
  if (r.principal.authenticated()) return LinkProof::kToken;
  // Without a principal the caller gets the link's own error.
  return base::Fail(err);
}

}  // namespace hub
