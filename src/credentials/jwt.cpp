/*
 * Builds and checks Ed25519-signed compact tokens on top of OpenSSL, with keys passed in and out
 * as raw bytes. Signing turns header and claims into JSON text, encodes both and signs the joined
 * text; verification goes the other way and reads the claims only once the signature holds.
 * Verification reports an expiry but does not judge it, so callers must pass it to the expiry test
 * themselves. Nothing is kept between calls except OpenSSL's per-thread error queue, which the
 * failure paths empty.
 */
#include "credentials/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace credentials {

namespace {

// The part of a 64-byte private key that OpenSSL takes as its raw private key; the public half
// behind it is left out of those calls.
constexpr size_t kSeedSize = 32;
constexpr size_t kSignatureSize = 64;

// Reports the oldest queued OpenSSL error and drops the rest, so a later failure on this thread
// cannot pick up a stale cause. With an empty queue, as after a mere size mismatch, the text is
// `what` alone.
base::Error opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf(what + ": " + buf);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Error invalidToken(const std::string& why) { return base::Errorf("invalid token: " + why); }

// Success guarantees a JSON object, so callers may call find() on the result without checking its
// type.
base::Result<nlohmann::json> decodeJSONPart(std::string_view part, const char* name) {
  std::string raw;
  if (!base::base64UrlDecode(part, raw)) return base::Fail(invalidToken(std::string("bad base64 in ") + name));
  auto j = entities::unmarshal(raw);
  if (!j || !j->is_object()) return base::Fail(invalidToken(std::string(name) + " is not a JSON object"));
  return j;
}

// A NumericDate claim: whole seconds (a fraction is cut off).
bool numericDate(const nlohmann::json& j, long long& out) {
  if (j.is_number_integer()) {
    out = j.get<long long>();
    return true;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // Casting a double outside the range of long long is undefined, so the bound sits just below
    // 2^63 (about 9.223e18); NaN and infinities are refused too.
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return false;
    out = static_cast<long long>(d);
    return true;
  }
  return false;
}

}  // namespace

struct PublicKey {
  PKey pkey;
};

base::Result<KeyPair> generateKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return base::Fail(opensslError("cannot generate Ed25519 key"));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return base::Fail(opensslError("cannot generate Ed25519 key"));
  // Owned from here on, so the export failure below frees the key as well.
  PKey key(raw, &EVP_PKEY_free);
  std::string seed(kSeedSize, '\0'), pub(kPublicKeySize, '\0');
  size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pubLen) != 1 ||
      seedLen != kSeedSize || pubLen != kPublicKeySize)
    return base::Fail(opensslError("cannot export Ed25519 key"));
  return KeyPair{seed + pub, pub};
}

base::Result<std::string> publicKeyOf(std::string_view priv) {
  if (priv.size() != kPrivateKeySize)
    return base::Fail(base::Errorf("invalid Ed25519 private key size " + std::to_string(priv.size())));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(priv), kSeedSize), &EVP_PKEY_free);
  if (!key) return base::Fail(opensslError("cannot make Ed25519 private key"));
  std::string pub(kPublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicKeySize)
    return base::Fail(opensslError("cannot export Ed25519 public key"));
  return pub;
}

// 16 digest bytes give 32 hex digits after the prefix. The ID depends on the key bytes alone, so
// servers holding the same pair name it alike.
std::string keyIDFor(std::string_view pub) {
  std::string digest = base::sha256(pub);
  return std::string(kIssuer) + ":" + base::hexEncode(std::string_view(digest).substr(0, 16));
}

base::Result<VerificationKey> verificationKeyFor(std::string_view pub) {
  if (pub.size() != kPublicKeySize)
    return base::Fail(base::Errorf("invalid Ed25519 public key size " + std::to_string(pub.size())));
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size());
  if (!raw) return base::Fail(opensslError("cannot make Ed25519 public key"));
  auto key = std::make_shared<PublicKey>(PKey(raw, &EVP_PKEY_free));
  return VerificationKey{keyIDFor(pub), std::string(kAlgorithm), std::move(key)};
}

base::Result<std::string> signEd25519(std::string_view priv, std::string_view msg) {
  if (priv.size() != kPrivateKeySize)
    return base::Fail(base::Errorf("invalid Ed25519 private key size " + std::to_string(priv.size())));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(priv), kSeedSize), &EVP_PKEY_free);
  if (!key) return base::Fail(opensslError("cannot make Ed25519 private key"));
  MDCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(kSignatureSize, '\0');
  size_t sigLen = sig.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts the message only
  // in one call, not in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, bytes(msg), msg.size()) != 1 ||
      sigLen != kSignatureSize)
    return base::Fail(opensslError("cannot sign"));
  return sig;
}

std::string compactJSON(const nlohmann::json& j) {
  // With the library's default handler, dump() would throw on invalid UTF-8.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<", ">" and "&" occur only inside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so the third byte tells them
      // apart.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> signCompact(std::string_view priv, const nlohmann::json& header,
                                      const nlohmann::json& claims) {
  // The signature covers the encoded text, dot included, so a verifier checks the bytes it
  // received and never has to rebuild the JSON.
  std::string input = base::base64UrlEncode(compactJSON(header)) + "." + base::base64UrlEncode(compactJSON(claims));
  auto sig = signEd25519(priv, input);
  if (!sig) return base::Fail(sig.error());
  return input + "." + base::base64UrlEncode(*sig);
}

base::Result<VerifiedToken> verifyCompact(std::string_view token, const VerificationKey& key) {
  size_t d1 = token.find('.');
  // Without a first dot the search must stop here: npos + 1 wraps to 0. For "a.b.c", d1 is 1 and
  // d2 is 3.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Fail(invalidToken("not a compact JWS"));
  std::string_view headerPart = token.substr(0, d1), claimsPart = token.substr(d1 + 1, d2 - d1 - 1),
                   sigPart = token.substr(d2 + 1);

  auto header = decodeJSONPart(headerPart, "header");
  if (!header) return base::Fail(header.error());
  auto alg = header->find("alg");
  // The algorithm comes from the key and the header must agree with it, so a token cannot choose
  // how it is checked; "none" is refused here.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != key.alg)
    return base::Fail(invalidToken("unsupported algorithm"));
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return base::Fail(invalidToken("no key ID in the header"));
  if (kid->get<std::string>() != key.kid) return base::Fail(invalidToken("unknown key ID"));

  std::string sig;
  if (!base::base64UrlDecode(sigPart, sig) || sig.size() != kSignatureSize)
    return base::Fail(invalidToken("malformed signature"));
  MDCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Everything before the second dot: "a.b" of "a.b.c".
  std::string_view signingInput = token.substr(0, d2);
  bool valid = ctx && key.key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key->pkey.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(signingInput), signingInput.size()) == 1;
  // A failed check can leave entries in the error queue that a later opensslError would report as
  // its own.
  ERR_clear_error();
  if (!valid) return base::Fail(invalidToken("signature does not verify"));

  auto claims = decodeJSONPart(claimsPart, "claims");
  if (!claims) return base::Fail(claims.error());
  VerifiedToken out;
  // An absent claim leaves its field empty; one of another type fails the whole token.
  for (auto [name, field] : {std::pair{"sub", &out.claims.Subject}, std::pair{"iss", &out.claims.Issuer}}) {
    auto it = claims->find(name);
    if (it == claims->end()) continue;
    if (!it->is_string()) return base::Fail(invalidToken(std::string("claim ") + name + " is not a string"));
    *field = it->get<std::string>();
  }
  if (auto it = claims->find("iat"); it != claims->end() && !numericDate(*it, out.claims.IssuedAt))
    return base::Fail(invalidToken("claim iat is not a number"));
  if (auto it = claims->find("exp"); it != claims->end()) {
    if (!numericDate(*it, out.claims.Expiry)) return base::Fail(invalidToken("claim exp is not a number"));
    // Tells a missing "exp" from one that is 0, since Expiry is 0 in both cases.
    out.hasExpiry = true;
  }
  return out;
}

// With exp 100, a clock at exactly 100 s is not yet expired, while one nanosecond later is.
bool expiredAt(long long exp, base::TimePoint now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  long long secs = ns / 1000000000LL, frac = ns % 1000000000LL;
  // Division truncates toward zero, so times before 1970 need flooring: -1.5 s first gives -1 and
  // -500000000, then -2 and 500000000.
  if (frac < 0) {
    --secs;
    frac += 1000000000LL;
  }
  return exp < secs || (exp == secs && frac > 0);
}

base::TimePoint expiryAfterOneYear(base::TimePoint issued) {
  std::time_t secs = std::chrono::system_clock::to_time_t(issued);
  // to_time_t may round; take whole seconds toward the past.
  if (std::chrono::system_clock::from_time_t(secs) > issued) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_year += 1;
  tm.tm_isdst = -1;  // let the zone rules decide for the new date
  // mktime normalizes dates that do not exist: 29 February 2024 plus a year is 29 February 2025,
  // which becomes 1 March 2025.
  std::time_t next = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(next);
}

}  // namespace credentials
