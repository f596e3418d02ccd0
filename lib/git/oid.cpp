/*
 * Converts object ids between raw bytes and hex text, and computes SHA-1 digests through OpenSSL's
 * EVP interface. Both ways in check the length first, so the fixed-size copy and loop after it
 * cannot run past the input. The hasher owns one EVP context for its whole life and re-arms it
 * after each digest.
 */
#include "git/oid.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace git {

namespace {

int oidHexValue(char c, bool strict) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!strict && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Oid> Oid::fromRaw(std::string_view raw) {
  if (raw.size() != kOidBytes) return base::Fail(base::Invalid("object id: want 20 bytes"));
  Oid id;
  std::memcpy(id.bytes.data(), raw.data(), kOidBytes);
  return id;
}

base::Result<Oid> Oid::parse(std::string_view hex, bool strict) {
  if (hex.size() != kOidHexLength) return base::Fail(base::Invalid("object id: want 40 hex digits"));
  Oid id;
  for (size_t i = 0; i < kOidBytes; ++i) {
    const int hi = oidHexValue(hex[2 * i], strict);
    const int lo = oidHexValue(hex[2 * i + 1], strict);
    if (hi < 0 || lo < 0) return base::Fail(base::Invalid("object id: not a hex digit"));
    // The first digit is the high half of the byte: "3f" gives 3 << 4 | 15 = 63.
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string Oid::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kOidHexLength, '0');
  for (size_t i = 0; i < kOidBytes; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool Oid::isZero() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  // A constructor has no error value to return, so a failed set-up ends the process.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) std::abort();
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Oid Sha1::finish() {
  Oid id;
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), id.bytes.data(), &n);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
  return id;
}

}  // namespace git
