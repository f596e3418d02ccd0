// Shards: how clients register uploaded files and the xorbs they made. A
// shard is a 48-byte header (a 32-byte tag, version 2, footer size), the
// file info section, the xorb ("CAS") info section, and a 200-byte footer
// that uploads may leave out. All numbers are little-endian; every entry is
// 48 bytes; a section ends with a bookend entry (32 bytes of 0xFF, 16 of 0).
//
//   file info:  per file a header (file hash, flags, term count), its terms
//               (xorb hash, flags, size, chunk range [start, end)), then one
//               verification entry per term when flag 1<<31 is set, then a
//               SHA-256 entry when flag 1<<30 is set.
//   xorb info:  per xorb a header (xorb hash, flags, chunk count, bytes of
//               its chunks, bytes serialized), then per chunk its hash, its
//               offset among the decompressed bytes of the xorb, its size.
//   footer:     version 1, the two section offsets, lookup table offsets,
//               the key that hides the chunk hashes (zero: not hidden),
//               creation and expiry times, totals, its own offset.
//
// Clients differ on the footer: one leaves it out (footer size 0), another
// writes it with empty lookup tables, the answers to deduplication queries
// carry lookup tables between the sections and the footer. All three parse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "xet/hash.h"
#include "xet/xorb.h"

namespace xet {

inline constexpr size_t kMaxShardSize = 64 * 1024 * 1024;
inline constexpr size_t kShardHeaderSize = 48;
inline constexpr size_t kShardFooterSize = 200;
inline constexpr size_t kShardEntrySize = 48;
inline constexpr uint64_t kShardHeaderVersion = 2;
inline constexpr uint64_t kShardFooterVersion = 1;
inline constexpr uint32_t kFileWithVerification = 1u << 31;
inline constexpr uint32_t kFileWithSha256 = 1u << 30;

// What the files of one shard may name, counted over all their terms with
// every repetition: checking a file hashes each chunk it names, so these
// keep the work of a shard in proportion to its bytes. A term of 48 bytes
// (96 with its verification entry) can name a whole xorb, so a small
// shard could otherwise ask for hours of hashing. Real uploads name about
// one chunk per 48 bytes of new data and, for content stored before, up
// to a xorb (some 1,000 chunks of 64 KiB) per term: 11 chunks a byte.
//   - at most kShardChunksPerByte chunks per byte of the shard, and
//   - at most kMaxShardChunks in all (256 GiB of 64 KiB chunks; the file
//     hash over that many took 0.83 s, -O2).
inline constexpr uint64_t kShardChunksPerByte = 16;
inline constexpr uint64_t kMaxShardChunks = uint64_t{1} << 22;
// The chunks a shard of `bytes` bytes may name.
uint64_t shardChunkBudget(size_t bytes);
// Distinct xorbs the files of one shard may name: each costs the server a
// chunk table and references (8,192 xorbs of 64 MiB: 512 GiB).
inline constexpr size_t kMaxShardXorbs = 8192;

// The 32 bytes every shard begins with.
extern const std::array<uint8_t, 32> kShardTag;

// A term: a run of chunks [chunkStart, chunkEnd) of one xorb.
struct FileTerm {
  Hash xorb;
  uint32_t size = 0;  // bytes of its chunks, decompressed
  uint32_t chunkStart = 0;
  uint32_t chunkEnd = 0;
  uint32_t flags = 0;
  bool operator==(const FileTerm&) const = default;
};

struct ShardFile {
  Hash hash;
  std::vector<FileTerm> terms;
  // Empty, or one per term.
  std::vector<Hash> verification;
  // The file's SHA-256 as the clients store it: the field's string form
  // (Hash::hex) is the digest's usual hex, i.e. each 8-byte group of the
  // digest reversed. sha256Field and sha256Hex convert.
  std::optional<Hash> sha256;

  uint64_t size() const;  // bytes of the file: its terms added up
  bool operator==(const ShardFile&) const = default;
};

struct ShardChunk {
  Hash hash;  // keyed with the footer's key when it is not zero
  uint32_t offset = 0;  // among the decompressed bytes of the xorb
  uint32_t size = 0;
  uint32_t flags = 0;
  bool operator==(const ShardChunk&) const = default;
};

struct ShardXorb {
  Hash hash;
  uint32_t flags = 0;
  uint32_t size = 0;            // bytes of its chunks, decompressed
  uint32_t serializedSize = 0;  // 0 in deduplication answers
  std::vector<ShardChunk> chunks;

  std::vector<Chunk> merkleChunks() const;
  bool operator==(const ShardXorb&) const = default;
};

struct ShardFooter {
  Hash chunkHashKey;     // zero when the chunk hashes are plain
  uint64_t createdAt = 0;  // seconds since the epoch
  uint64_t keyExpiry = 0;
  bool operator==(const ShardFooter&) const = default;
};

struct Shard {
  std::vector<ShardFile> files;
  std::vector<ShardXorb> xorbs;
  std::optional<ShardFooter> footer;  // present when the bytes had one
  bool operator==(const Shard&) const = default;
};

// Parses and checks a shard: tag, versions, sizes, bookends, footer offsets
// and bounds, and every relation that the shard itself can check:
//  - verification entries for all files (with terms) or for none;
//  - a xorb's chunks lie end to end and add up to its size, 1 to 8192 of
//    them, each 1 byte to 128 KiB, and, with plain chunk hashes, their
//    merkle root is the xorb's hash;
//  - a term's range is not empty, and when its xorb is listed (with plain
//    hashes) the range lies inside it, its chunks add up to the term's size
//    and its verification hash is theirs;
//  - when every term's xorb is listed, the file hash is that of its chunks;
//  - the files name at most shardChunkBudget(data.size()) chunks and
//    kMaxShardXorbs distinct xorbs.
// kInvalidArgument, with the offset of the fault, for anything else.
base::Result<Shard> parseShard(std::span<const uint8_t> data);

// The bytes of a shard; the footer is written when shard.footer is set. The
// flags of files follow from their verification and sha256 members.
std::string serializeShard(const Shard& shard);

// The chunks of a xorb the caller knows (only their hashes and sizes are
// read), by xorb hash; nullopt when it does not know the xorb. The caller
// holds them until verifyFile returns: nothing is copied. An error is
// passed on as is.
using XorbChunksLookup =
    std::function<base::Result<std::optional<std::span<const XorbChunk>>>(const Hash& xorb)>;

// Checks a file against the chunks of its xorbs: each term's range inside
// its xorb, sizes, verification hashes when present, and the file hash.
// A term whose xorb the lookup does not know fails when requireAll is set,
// and is skipped otherwise (the file hash is then left unchecked). Memory
// does not grow with the chunks the file names (the hashes are built as
// the terms are read); the time does, which parseShard bounds.
base::Error verifyFile(const ShardFile& file, const XorbChunksLookup& lookup, bool requireAll);

// The xorb info entry of a parsed xorb.
ShardXorb shardXorbFor(const XorbInfo& xorb);

// The SHA-256 field for a raw digest, and the usual hex of one.
Hash sha256Field(std::span<const uint8_t, 32> digest);
std::string sha256Hex(const Hash& field);

}  // namespace xet
