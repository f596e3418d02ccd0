// Git object ids: the 20-byte SHA-1 of an object's canonical encoding (see
// git/objects.h), as a value type with its 40-digit hex form, ordering and
// hashing, plus the incremental SHA-1 that computes ids and pack checksums.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace git {

inline constexpr size_t kOidBytes = 20;
inline constexpr size_t kOidHexLength = 40;

struct Oid {
  std::array<uint8_t, kOidBytes> bytes{};

  // From the 20 raw bytes (as trees, packs and REF_DELTA carry them); the
  // view must hold exactly kOidBytes bytes, else kInvalidArgument.
  static base::Result<Oid> fromRaw(std::string_view raw);
  // From 40 hex digits. `strict` takes lower case only (the form git writes
  // in commits and tags, so that parsing and encoding again give the same
  // bytes); otherwise either case. kInvalidArgument for anything else.
  static base::Result<Oid> parse(std::string_view hex, bool strict = false);

  // 40 lower-case hex digits.
  std::string hex() const;
  // The 20 raw bytes.
  std::string_view raw() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  bool isZero() const;

  auto operator<=>(const Oid&) const = default;
};

// For unordered containers keyed by id (the first bytes of a SHA-1 are as
// good as any hash of them).
struct OidHasher {
  size_t operator()(const Oid& id) const noexcept {
    size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

// Incremental SHA-1 over OpenSSL. Not thread-safe; one per stream.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view data);
  // The digest; the hasher starts over afterwards.
  Oid finish();

 private:
  void* ctx_;
};

}  // namespace git

template <>
struct std::hash<git::Oid> {
  size_t operator()(const git::Oid& id) const noexcept { return git::OidHasher{}(id); }
};
