/*
 * Turns a grant into a signed text and back, so that a server can check a token without storing
 * it. issue() and verify() share the signing secret, the version prefix and the one-letter payload
 * members, so a change to one of these has to be made on both sides. verify() decodes the payload
 * only after the mac matches, then checks its shape, and looks at the expiry last.
 */
#include "cas/tokens.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace cas {

BASE_DEFINE_ERROR(errInvalidToken, "invalid xet token", base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errTokenExpired, "xet token expired", base::Code::kUnauthenticated)

namespace {

constexpr std::string_view kVersion = "xet1.";

// A token longer than this is no token of ours (ids and revisions are short;
// clients accept up to 64,000 characters).
constexpr size_t kMaxTokenLength = 4096;

std::string mac(std::string_view secret, std::string_view signedPart) {
  return base::hmacSha256(secret, signedPart);
}

}  // namespace

std::string_view scopeName(Scope s) { return s == Scope::kWrite ? "write" : "read"; }

// Truncates to whole seconds, so an expiry of 1000.9 s is carried as 1000 and the token ends up to
// a second early.
long long unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Tokens::issue(const Grant& grant) const {
  nlohmann::ordered_json j;
  j["t"] = grant.repo.Type;
  j["r"] = grant.repo.ID;
  j["v"] = grant.revision;
  j["s"] = std::string(scopeName(grant.scope));
  j["a"] = grant.account;
  j["p"] = grant.readsPrivate;
  j["e"] = unixSeconds(grant.expires);
  // The replace handler puts U+FFFD for bytes that are not UTF-8, where dump() would otherwise
  // throw.
  std::string signedPart = std::string(kVersion) +
                           base::base64UrlEncode(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return signedPart + "." + base::base64UrlEncode(mac(secret_, signedPart));
}

base::Result<Grant> Tokens::verify(std::string_view token, base::TimePoint now) const {
  if (token.size() > kMaxTokenLength || !token.starts_with(kVersion)) return base::Fail(errInvalidToken());
  // Base64url has no dot, so the last one separates the mac. In "xet1.abc" it is the prefix's own
  // dot at index 4, below the prefix length of 5, and the token is refused.
  const size_t dot = token.rfind('.');
  if (dot < kVersion.size()) return base::Fail(errInvalidToken());
  const std::string_view signedPart = token.substr(0, dot);
  std::string got;
  if (!base::base64UrlDecode(token.substr(dot + 1), got)) return base::Fail(errInvalidToken());
  const std::string want = mac(secret_, signedPart);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both; its
  // running time does not depend on where they differ.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return base::Fail(errInvalidToken());

  std::string payload;
  if (!base::base64UrlDecode(signedPart.substr(kVersion.size()), payload)) return base::Fail(errInvalidToken());
  auto doc = entities::unmarshal(payload);
  if (!doc || !doc->is_object()) return base::Fail(errInvalidToken());
  Grant g;
  std::string scope;
  long long expires = 0;
  for (auto err : {entities::takeMember(*doc, "t", g.repo.Type), entities::takeMember(*doc, "r", g.repo.ID),
                   entities::takeMember(*doc, "v", g.revision), entities::takeMember(*doc, "s", scope),
                   entities::takeMember(*doc, "a", g.account), entities::takeMember(*doc, "e", expires),
                   entities::takeMember(*doc, "p", g.readsPrivate)})
    if (err) return base::Fail(errInvalidToken());
  if (g.repo.Type.empty() || g.repo.ID.empty() || (scope != "read" && scope != "write"))
    return base::Fail(errInvalidToken());
  g.scope = scope == "write" ? Scope::kWrite : Scope::kRead;
  // A write token was asked for by a caller who may write, and so read,
  // the repository.
  if (g.scope == Scope::kWrite) g.readsPrivate = true;
  g.expires = base::TimePoint(std::chrono::seconds(expires));
  // With e = 1000 the token still passes at 999 and is expired at 1000.
  if (unixSeconds(now) >= expires) return base::Fail(errTokenExpired());
  return g;
}

}  // namespace cas
