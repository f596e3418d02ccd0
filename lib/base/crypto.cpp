#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/strings.h"

namespace base {

namespace {

// OpenSSL 3 looks an algorithm up in its provider store (under a lock) each
// time it is named by EVP_sha256() and friends or by the one-shot HMAC(),
// and HMAC() also allocates and frees a context per call: for the short
// inputs of request signing that was most of the cost. The algorithms are
// fetched once here and each thread keeps its own contexts.
const EVP_MD* fetchedMD(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}
const EVP_MD* sha256MD() {
  static const EVP_MD* md = fetchedMD("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* sha1MD() {
  static const EVP_MD* md = fetchedMD("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha512MD() {
  static const EVP_MD* md = fetchedMD("SHA512", EVP_sha512());
  return md;
}
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A thread's digest context, reinitialised for every digest.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// A thread's HMAC context with its digest set once; each use sets the key,
// unless it is the key of the use before (a signing key signs many
// requests in a row): then the context starts again from the key's state.
struct MacContext {
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;
  bool keyed = false;
  explicit MacContext(const char* digestName) {
    if (EVP_MAC* mac = hmacAlgorithm()) ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~MacContext() { EVP_MAC_CTX_free(ctx); }
};

std::string digest(const EVP_MD* md, std::string_view data) {
  thread_local DigestContext dc;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (dc.ctx && EVP_DigestInit_ex2(dc.ctx, md, nullptr) == 1 && EVP_DigestUpdate(dc.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(dc.ctx, out, &len) == 1)
    return std::string(reinterpret_cast<char*>(out), len);
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(MacContext& mc, const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // An empty key is a valid HMAC key; the context wants a non-null pointer.
  static const unsigned char none = 0;
  const auto* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  if (mc.ctx) {
    const bool same = mc.keyed && mc.key == key;
    mc.keyed = false;
    if (EVP_MAC_init(mc.ctx, same ? nullptr : k, same ? 0 : key.size(), nullptr) == 1 &&
        EVP_MAC_update(mc.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(mc.ctx, out, &len, sizeof out) == 1) {
      if (!same) mc.key.assign(key);
      mc.keyed = true;
      return std::string(reinterpret_cast<char*>(out), len);
    }
  }
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(sha256MD(), data); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }
std::string sha1Hex(std::string_view data) { return hexEncode(digest(sha1MD(), data)); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  thread_local MacContext mc("SHA256");
  return hmac(mc, sha256MD(), key, data);
}
std::string hmacSha512(std::string_view key, std::string_view data) {
  thread_local MacContext mc("SHA512");
  return hmac(mc, sha512MD(), key, data);
}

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
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256MD(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace base
