/*
 * Wraps OpenSSL's one-shot digests, HMACs and random source so that they take string views and
 * return strings of raw bytes, with hex variants layered on top. Two private helpers do the
 * hashing for whichever algorithm they are passed. The incremental class holds one digest context
 * for its lifetime: feed it with update any number of times, then call finish once.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/strings.h"

namespace base {

static std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }
std::string sha1Hex(std::string_view data) { return hexEncode(digest(EVP_sha1(), data)); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

static std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }
std::string hmacSha512(std::string_view key, std::string_view data) { return hmac(EVP_sha512(), key, data); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // A failed draw gives an empty string, so callers asking for n > 0 can detect it by size.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

std::string uuidV4() {
  std::string b = randomBytes(16);
  // Without this check the indexing below would run past an empty string.
  if (b.size() != 16) return {};
  // The high nibble becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hexEncode(b);
  // The 32 hex digits are cut 8-4-4-4-12, so the version digit opens the third group.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This finalises the context, which takes no more data without a new init.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace base
