// Content-defined chunking: cuts a byte stream into chunks of about 8 to
// 128 KiB (64 KiB on average) where a gear rolling hash of the last 64 bytes
// has its 16 top bits clear. The cut points follow the content, so an edit moves
// only the boundaries near it and the other chunks keep their hashes: that
// is what lets equal data be stored once.
//
// Streaming: the bytes may come in pieces of any size; the chunks (and so
// their hashes) are the same as for the whole input at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "xet/hash.h"

namespace xet {

inline constexpr size_t kTargetChunkSize = 64 * 1024;
inline constexpr size_t kMinChunkSize = kTargetChunkSize / 8;
inline constexpr size_t kMaxChunkSize = kTargetChunkSize * 2;
// A cut where the hash has these bits clear: 1 in 2^16 positions.
inline constexpr uint64_t kBoundaryMask = 0xFFFF000000000000ull;

// Not thread-safe; one per stream.
class Chunker {
 public:
  Chunker();

  // Feeds the next bytes of the stream and appends each chunk they complete
  // to `out`.
  void update(std::span<const uint8_t> data, std::vector<Chunk>& out);
  // Ends the stream: the chunk of the bytes not yet cut, if there are any.
  // The chunker starts a new stream afterwards.
  std::optional<Chunk> finish();

 private:
  uint64_t gear_ = 0;   // rolling hash of the current chunk
  size_t length_ = 0;   // bytes in the current chunk
  Blake3 hasher_;       // chunk hash of the current chunk so far
};

// All chunks of `data` at once.
std::vector<Chunk> chunkAll(std::span<const uint8_t> data);

}  // namespace xet
