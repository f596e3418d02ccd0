// Xorbs: the stored objects of the Xet protocol, a run of chunks, each an
// 8-byte header (version 0, stored size, compression scheme, size; sizes as
// 3-byte little-endian numbers) followed by its stored bytes. A xorb's name
// is the merkle hash of its chunks (xet/hash.h), so the server recomputes it
// from the decompressed chunks rather than trusting the client.
//
// Bounds: at most 64 MiB serialized and 8192 chunks; a chunk holds 1 byte to
// 128 KiB. Reading decompresses one chunk at a time into a 128 KiB buffer,
// so memory does not grow with the xorb. LZ4 data is in LZ4 frames (magic
// 04 22 4D 18), as the clients write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xet/hash.h"

namespace xet {

inline constexpr size_t kMaxXorbSize = 64 * 1024 * 1024;
inline constexpr size_t kMaxXorbChunks = 8192;
inline constexpr size_t kChunkHeaderSize = 8;

enum class Compression : uint8_t {
  kNone = 0,
  kLz4 = 1,
  // The bytes regrouped by their position modulo 4 (all first bytes of each
  // 4, then all second bytes, ...; the remainder of a length that is not a
  // multiple of 4 joins the first groups), then LZ4: small for arrays of
  // 32-bit numbers.
  kByteGrouping4Lz4 = 2,
};

// One chunk of a serialized xorb.
struct XorbChunk {
  Hash hash;
  uint32_t offset = 0;          // where its header begins
  uint32_t serializedSize = 0;  // its header and stored bytes
  uint32_t size = 0;            // its bytes once decompressed
  Compression compression = Compression::kNone;
};

struct XorbInfo {
  Hash hash;
  std::vector<XorbChunk> chunks;
  uint64_t serializedSize = 0;
  uint64_t size = 0;  // of all chunks decompressed

  // The chunks as the merkle tree sees them.
  std::vector<Chunk> merkleChunks() const;
};

// Sees each decompressed chunk (the bytes are valid during the call only);
// an error stops the decoding and is returned as is.
using ChunkVisitor = std::function<base::Error(size_t index, std::span<const uint8_t> data)>;

// Decodes the chunks that fill `data` from its first byte to its last (a
// whole xorb or a fetched range of one that starts at a chunk header),
// verifying every header and decompressing and hashing every chunk. The
// offsets are relative to data. Malformed, truncated or oversize input is
// refused with kInvalidArgument.
base::Result<std::vector<XorbChunk>> decodeChunks(std::span<const uint8_t> data, const ChunkVisitor& visit = {});

// Parses and verifies a whole serialized xorb: at least one chunk, at most
// the xorb limits, nothing after the last chunk; computes its hash.
base::Result<XorbInfo> parseXorb(std::span<const uint8_t> data, const ChunkVisitor& visit = {});

// The most bytes a chunk may store: its largest size plus what an LZ4
// frame adds to incompressible input. Clients store a chunk that does not
// compress as it is, so no real chunk comes near; the bound keeps a header
// from announcing megabytes that a reader would have to hold.
inline constexpr size_t kMaxStoredChunkSize = 128 * 1024 + 1024;

// Decodes single chunks with the same checks as decodeChunks, reusing its
// decompression context and buffers from chunk to chunk: for readers that
// get a xorb in pieces. Not thread-safe.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The bytes a chunk stores after its 8-byte header, once the header is
  // checked (version, sizes). `index` and `offset` name the chunk in errors.
  static base::Result<uint32_t> storedSize(std::span<const uint8_t, kChunkHeaderSize> header, size_t index,
                                           size_t offset);

  // Decodes the chunk whose header and stored bytes are exactly `chunk`:
  // its entry (offset as given) and, in `data`, its decompressed bytes,
  // valid until the next call.
  base::Result<XorbChunk> decode(std::span<const uint8_t> chunk, size_t index, size_t offset,
                                 std::span<const uint8_t>& data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Verifies a xorb that arrives in pieces, holding one chunk at a time
// (at most kMaxStoredChunkSize plus its header) and the chunk table: the
// same checks as parseXorb. Not thread-safe.
class XorbStream {
 public:
  // Feeds the next bytes; an error (malformed chunk, past the limits) is
  // final.
  base::Error feed(std::span<const uint8_t> bytes);
  // The xorb after its last byte: its hash and chunk table. Fails when a
  // chunk is incomplete or no chunk came.
  base::Result<XorbInfo> finish();

 private:
  ChunkDecoder decoder_;
  std::vector<uint8_t> pending_;  // the current chunk's header and bytes so far
  size_t need_ = kChunkHeaderSize;  // bytes the current chunk has when complete
  uint64_t offset_ = 0;             // where the current chunk begins
  XorbInfo info_;
  base::Error err_;
};

// Builds a xorb chunk by chunk. Not thread-safe.
class XorbBuilder {
 public:
  // Appends a chunk stored with `scheme`, or with whichever scheme stores it
  // smallest when none is given (uncompressed unless compression gains).
  // kInvalidArgument for an empty or oversize chunk or when the xorb would
  // pass its limits; the builder is unchanged then.
  base::Error add(std::span<const uint8_t> chunk, std::optional<Compression> scheme = std::nullopt);

  size_t chunkCount() const { return info_.chunks.size(); }
  size_t serializedSize() const { return bytes_.size(); }

  struct Built {
    std::string bytes;
    XorbInfo info;
  };
  // The serialized xorb and its table; the builder is empty afterwards.
  // kInvalidArgument when it holds no chunk.
  base::Result<Built> finish();

 private:
  std::string bytes_;
  XorbInfo info_;
};

// The bytes of a string as the functions above take them.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace xet
