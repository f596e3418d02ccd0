// Shards as clients upload them and as the deduplication answers carry
// them. A shard that parses must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "xet/shard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = xet::parseShard(std::span<const uint8_t>(data, size));
  if (!parsed) {
    if (parsed.error().code() != base::Code::kInvalidArgument) __builtin_trap();
    return 0;
  }
  const std::string bytes = xet::serializeShard(*parsed);
  auto again = xet::parseShard(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
