// Xorbs as clients upload them: chunk headers, LZ4 frames, byte grouping.
// A xorb that parses must come back the same from its own chunks: built
// again (stored plain), it parses to the same hash and sizes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "xet/xorb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xet::XorbBuilder builder;
  auto parsed = xet::parseXorb(std::span<const uint8_t>(data, size), [&](size_t, std::span<const uint8_t> chunk) {
    if (builder.add(chunk, xet::Compression::kNone)) __builtin_trap();
    return base::Error();
  });
  if (!parsed) {
    if (parsed.error().code() != base::Code::kInvalidArgument) __builtin_trap();
    return 0;
  }
  size_t end = 0;
  for (const auto& c : parsed->chunks) {
    if (c.offset != end) __builtin_trap();
    end += c.serializedSize;
  }
  if (end != size || parsed->serializedSize != size) __builtin_trap();

  auto rebuilt = builder.finish();
  if (!rebuilt) __builtin_trap();
  auto again = xet::parseXorb(xet::asBytes(rebuilt->bytes));
  if (!again || again->hash != parsed->hash || again->size != parsed->size ||
      again->chunks.size() != parsed->chunks.size())
    __builtin_trap();
  return 0;
}
