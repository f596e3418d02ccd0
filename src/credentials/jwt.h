// Ed25519 keys and compact JWS tokens (RFC 7515, RFC 8037): signing,
// verification, key IDs and token lifetimes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace credentials {

// A verified token's claims.
struct ParsedToken {
  std::string Subject;
  std::string Issuer;
  long long IssuedAt = 0;
  long long Expiry = 0;
};

// The issuer written into every token and the prefix of key IDs.
inline constexpr std::string_view kIssuer = "velmo/tessary";
inline constexpr std::string_view kAlgorithm = "EdDSA";

// Raw sizes of an Ed25519 public key and of a private key as kept here.
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;

// An Ed25519 key pair as raw bytes: the private key is the 32-byte seed
// followed by the 32-byte public key; the public key is 32 bytes.
struct KeyPair {
  std::string priv;
  std::string pub;
};

// A new key pair from the system's secure random source.
base::Result<KeyPair> generateKeyPair();

// The 32-byte public key of a 64-byte private key, computed from its seed.
base::Result<std::string> publicKeyOf(std::string_view priv);

// "velmo/tessary:" + lowercase hex of the first 16 bytes of SHA-256(pub).
std::string keyIDFor(std::string_view pub);

// An Ed25519 public key in the crypto library's form (defined in jwt.cpp,
// so that no caller sees the library's types).
struct PublicKey;

// The one verification key: the public key with its key ID and algorithm.
struct VerificationKey {
  std::string kid;
  std::string alg;
  std::shared_ptr<const PublicKey> key;
};
base::Result<VerificationKey> verificationKeyFor(std::string_view pub);

// Raw Ed25519 signature (64 bytes) of msg with a 64-byte private key.
base::Result<std::string> signEd25519(std::string_view priv, std::string_view msg);

// JSON text as Go's encoding/json writes it for these objects: compact, the
// members in the order of the given object, "<", ">" and "&" escaped,
// invalid UTF-8 replaced.
std::string compactJSON(const nlohmann::json& j);

// base64url(header) "." base64url(claims) "." base64url(signature).
base::Result<std::string> signCompact(std::string_view priv, const nlohmann::json& header,
                                      const nlohmann::json& claims);

// A token whose signature verified, with its claims. No claim is checked.
struct VerifiedToken {
  ParsedToken claims;
  bool hasExpiry = false;
};
// Parses a compact token and verifies it with the key: the header must name
// the key's algorithm and carry its key ID, the signature must verify.
base::Result<VerifiedToken> verifyCompact(std::string_view token, const VerificationKey& key);

// True when an "exp" of whole seconds lies before `now`.
bool expiredAt(long long exp, base::TimePoint now);

// The same local date and time one calendar year later; 29 February moves
// to 1 March. Whole seconds (the fraction of `issued` is dropped).
base::TimePoint expiryAfterOneYear(base::TimePoint issued);

}  // namespace credentials
