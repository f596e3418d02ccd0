// Xorbs as clients upload them: chunk headers, LZ4 frames, byte grouping.
// A xorb that parses must come back the same from its own chunks: built
// again (stored plain), it parses to the same hash and sizes. The streaming
// check the server runs on uploads (XorbStream), fed the bytes in pieces,
// must agree with the whole parse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "xet/xorb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xet::XorbStream stream;
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  base::Error streamErr;
  for (size_t i = 0; i < size && !streamErr; i += piece)
    streamErr = stream.feed(std::span<const uint8_t>(data + i, std::min(piece, size - i)));
  auto streamed = streamErr ? base::Result<xet::XorbInfo>(base::Fail(streamErr)) : stream.finish();

  xet::XorbBuilder builder;
  auto parsed = xet::parseXorb(std::span<const uint8_t>(data, size), [&](size_t, std::span<const uint8_t> chunk) {
    if (builder.add(chunk, xet::Compression::kNone)) __builtin_trap();
    return base::Error();
  });
  if (!parsed) {
    if (parsed.error().code() != base::Code::kInvalidArgument) __builtin_trap();
    if (streamed) __builtin_trap();
    return 0;
  }
  if (!streamed || streamed->hash != parsed->hash || streamed->chunks.size() != parsed->chunks.size() ||
      streamed->serializedSize != parsed->serializedSize)
    __builtin_trap();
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
