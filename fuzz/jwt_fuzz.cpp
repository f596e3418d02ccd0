// Access tokens as clients present them: compact JWS parsing and Ed25519
// verification against a fixed key pair. Nothing but a token signed with
// that key may verify.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/jwt.h"

namespace {

const credentials::VerificationKey& key() {
  static const credentials::VerificationKey k = [] {
    auto pair = credentials::generateKeyPair();
    if (!pair) __builtin_trap();
    auto v = credentials::verificationKeyFor(pair->pub);
    if (!v) __builtin_trap();
    return *v;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  // A fresh key nobody else has: a verified token would be a forgery.
  if (credentials::verifyCompact(token, key())) __builtin_trap();
  return 0;
}
