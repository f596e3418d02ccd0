// File reconstruction planning: which chunks of which xorbs a client must
// fetch to rebuild a file, or a byte range of it. The answer has the shape
// of the protocol's reconstruction response: the terms in file order, the
// offset into the first term's bytes where the range begins, and per xorb
// the byte ranges of the serialized xorb to fetch. The caller adds the
// presigned URL of each fetch; nothing here touches the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "xet/hash.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace xet {

// A byte range of a file, both ends inclusive (as in an HTTP Range header);
// `last` may lie past the end of the file.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// Chunks [chunkStart, chunkEnd) of a xorb, which occupy the serialized bytes
// [byteStart, byteEnd) of it (byteEnd exclusive: a Range header or a
// url_range ends at byteEnd - 1).
struct FetchRange {
  uint32_t chunkStart = 0;
  uint32_t chunkEnd = 0;
  uint64_t byteStart = 0;
  uint64_t byteEnd = 0;
  bool operator==(const FetchRange&) const = default;
};

struct XorbFetch {
  Hash xorb;
  // Ascending, neither overlapping nor adjacent: the chunks of every term
  // of this xorb lie inside one of them.
  std::vector<FetchRange> ranges;
};

struct ReconstructionPlan {
  std::vector<FileTerm> terms;   // cut to the chunks the range needs
  uint64_t offsetIntoFirstRange = 0;  // bytes of the first term before the range
  uint64_t length = 0;                // bytes of the range (after clamping to the file)
  std::vector<XorbFetch> fetches;     // in the order the terms first name them
};

// The chunk table of a serialized xorb, by its hash. An error (the xorb is
// unknown, the store failed) ends the planning and is returned as is.
using XorbLayoutLookup = std::function<base::Result<std::vector<XorbChunk>>(const Hash& xorb)>;

// The error for a range that starts at or after the end of the file (HTTP
// 416); its code is kRangeNotSatisfiable.
const base::Error& errRangeNotSatisfiable();

// Plans the reconstruction of `range` of the file made of `terms` (the whole
// file without a range; an empty file gives an empty plan). A term that does
// not fit its xorb's layout (range outside it, sizes that disagree) is
// kInternal: the stored records contradict each other.
base::Result<ReconstructionPlan> planReconstruction(std::span<const FileTerm> terms, std::optional<ByteRange> range,
                                                    const XorbLayoutLookup& layout);

}  // namespace xet
