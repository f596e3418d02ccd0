// The hashes of the Xet storage protocol: a 32-byte value (chunks, xorbs,
// files and term verification all use the same type), its string form, and
// the keyed BLAKE3 functions that compute each kind.
//
// The string form is not the plain hex of the 32 bytes: each 8-byte group is
// read as a little-endian 64-bit number and printed as 16 hex digits, so
// bytes 00 01 .. 07 print as "0706050403020100". It is the form clients put
// in URLs and the form the merkle tree hashes, so it must be exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "base/error.h"

namespace xet {

struct Hash {
  std::array<uint8_t, 32> bytes{};

  // The 32 bytes as they are stored.
  static Hash fromBytes(std::span<const uint8_t, 32> raw);
  // The string form back: 64 hex digits, either case; kInvalidArgument
  // otherwise.
  static base::Result<Hash> parse(std::string_view text);

  // The string form, lower case.
  std::string hex() const;
  // The 8-byte group i (0..3) as a little-endian number.
  uint64_t word(int i) const;
  bool isZero() const;

  auto operator<=>(const Hash&) const = default;
};

// For unordered containers keyed by hash.
struct HashHasher {
  size_t operator()(const Hash& h) const noexcept { return static_cast<size_t>(h.word(0)); }
};

// A chunk as the merkle tree sees it: its hash and its length in bytes.
struct Chunk {
  Hash hash;
  uint64_t size = 0;
  bool operator==(const Chunk&) const = default;
};

// Incremental BLAKE3, plain or keyed, over the official C implementation.
class Blake3 {
 public:
  Blake3();
  explicit Blake3(const Hash& key);
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  // The first 32 bytes of output; the state is left as it was.
  Hash finish() const;
  // Any number of output bytes (the extendable output).
  void finish(std::span<uint8_t> out) const;
  // Back to the state after construction, with the same key.
  void reset();

 private:
  blake3_hasher state_;
};

// The keys of the protocol's keyed hashes.
extern const Hash kDataKey;          // chunk hashes
extern const Hash kInternalNodeKey;  // inner nodes of the merkle tree
extern const Hash kVerificationKey;  // term verification hashes

// BLAKE3 keyed with `key` over the 32 bytes of `value`: the file hash's last
// step, and how chunk hashes are hidden in shards that carry a key.
Hash keyedHash(const Hash& key, const Hash& value);

// The hash of a chunk's bytes.
Hash chunkHash(std::span<const uint8_t> data);

// The root of the merkle tree over the chunks: the xorb hash of a xorb that
// holds exactly these chunks in this order. The zero hash for no chunks.
//
// An inner node hashes the text "{hash} : {size}\n" of each child (string
// form, decimal size) with kInternalNodeKey; a level is cut into nodes of 2
// to 9 children, a node ending after a child (at least the third) whose
// last 8-byte group is a multiple of 4, so the tree's shape follows the
// content and insertions disturb it only locally.
Hash xorbHash(std::span<const Chunk> chunks);

// The file hash: the merkle root keyed once more with `salt` (all zeros for
// files of a repository). The zero hash for an empty file, not the keyed
// hash of a zero root.
Hash fileHash(std::span<const Chunk> chunks, const Hash& salt = Hash{});

// The same merkle root over chunks fed one at a time, holding at most a
// node's children (9) per level of the tree: for files that name far more
// chunks than a caller should hold at once. Not thread-safe.
class MerkleBuilder {
 public:
  void add(const Chunk& chunk);
  // Chunks added so far.
  uint64_t count() const { return count_; }
  // The root (xorbHash of every chunk added; zero for none); the builder
  // is spent afterwards.
  Hash finish();
  // The file hash of the chunks added (fileHash).
  Hash finishFile(const Hash& salt = Hash{});

 private:
  // Pushes a node into `level`, cutting nodes off it as soon as their end
  // is certain (as xorbHash cuts them).
  void push(size_t level, const Chunk& node);
  std::vector<std::vector<Chunk>> levels_;
  uint64_t count_ = 0;
};

// The verification hash of a term: the raw bytes of its chunks' hashes,
// concatenated in order, hashed with kVerificationKey.
Hash verificationHash(std::span<const Hash> chunkHashes);

}  // namespace xet
