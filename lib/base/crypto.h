// Hashing, HMAC and randomness over OpenSSL 3.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256Hex(std::string_view data);
std::string sha1Hex(std::string_view data);
// 16 raw bytes; only for checksums a protocol demands (S3's Content-MD5).
std::string md5(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // raw
std::string hmacSha512(std::string_view key, std::string_view data);  // raw
// Cryptographically secure random bytes; empty on failure.
std::string randomBytes(size_t n);
// A random version-4 UUID in its 36-character text form.
std::string uuidV4();

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();  // raw digest

 private:
  void* ctx_;
};

}  // namespace base
