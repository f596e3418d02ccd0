// Xet access tokens: what the Hub's token routes hand out and the CAS
// routes take as their bearer token. A token grants one repository (type
// and id), the revision it was asked for and a scope (read, or write,
// which includes read), until it expires.
//
// The text is "xet1." + base64url(payload) + "." + base64url(mac): the
// payload a small JSON object, the mac HMAC-SHA-256 over "xet1." and the
// encoded payload, keyed by a secret derived from the server's token
// signing key (credentials::Service::DeriveSecret), so every server on the
// bucket checks a token another one issued and no new key is kept.
//
// A token is not revoked when the account token that asked for it is:
// it lives for its own short validity (an hour by default).
//
// Stateless and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "layout/keys.h"

namespace cas {

// What the secret of the tokens is derived for.
inline constexpr std::string_view kTokenPurpose = "tessary xet tokens v1";

enum class Scope { kRead, kWrite };

struct Grant {
  layout::RepoRef repo;
  std::string revision;
  Scope scope = Scope::kRead;
  // The account token's name that asked for it; "" for a caller without a
  // token (anonymous reads).
  std::string account;
  // Whether the caller that asked for it could read the repository were it
  // private: a write token's caller always; a read token's when its
  // account token holds the owner. Without it the token reads only while
  // the repository is public, which the read routes check on every use
  // (tokens of earlier versions, which do not say, count as without).
  bool readsPrivate = false;
  base::TimePoint expires{};

  // True when the grant allows `needed` (write includes read).
  bool allows(Scope needed) const { return scope == Scope::kWrite || needed == Scope::kRead; }
};

// "read" or "write".
std::string_view scopeName(Scope s);

// "invalid xet token" (kUnauthenticated): malformed, or signed with
// another key.
const base::Error& errInvalidToken();
// "xet token expired" (kUnauthenticated).
const base::Error& errTokenExpired();

class Tokens {
 public:
  explicit Tokens(std::string secret) : secret_(std::move(secret)) {}

  std::string issue(const Grant& grant) const;
  // The grant of a token at `now`; errInvalidToken or errTokenExpired.
  base::Result<Grant> verify(std::string_view token, base::TimePoint now) const;

 private:
  std::string secret_;
};

// Seconds since the epoch, as tokens and answers carry them.
long long unixSeconds(base::TimePoint t);

}  // namespace cas
