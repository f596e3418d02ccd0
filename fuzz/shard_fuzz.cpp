// Shards as clients upload them and as the deduplication answers carry
// them. A shard that parses must survive being written and read again, and
// must not ask for more work than its size allows: its files name at most
// the chunk budget of its size, and checking them against xorbs of the
// most chunks a xorb holds (every hash known, as a server that stores them
// all would look them up) stays within that budget. The seeds include
// terms that each name a whole xorb (amplifying_terms.shard).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "xet/shard.h"

namespace {

// A xorb table of as many chunks as a xorb holds, chunk i of i % 4 + 1
// bytes, so that terms of the fuzzer's sizes can match it.
const std::vector<xet::XorbChunk>& largestTable() {
  static const std::vector<xet::XorbChunk> table = [] {
    std::vector<xet::XorbChunk> t;
    for (uint32_t i = 0; i < xet::kMaxXorbChunks; ++i) {
      xet::Hash h;
      for (size_t b = 0; b < 4; ++b) h.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
      t.push_back(xet::XorbChunk{h, 0, 0, i % 4 + 1, xet::Compression::kNone});
    }
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = xet::parseShard(std::span<const uint8_t>(data, size));
  if (!parsed) {
    if (parsed.error().code() != base::Code::kInvalidArgument) __builtin_trap();
    return 0;
  }
  const std::string bytes = xet::serializeShard(*parsed);
  auto again = xet::parseShard(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!again || *again != *parsed) __builtin_trap();

  // What the files name, with repetition: within the budget.
  uint64_t named = 0;
  for (const auto& f : parsed->files)
    for (const auto& t : f.terms) named += t.chunkEnd - t.chunkStart;
  if (named > xet::shardChunkBudget(size)) __builtin_trap();

  // Checking every file against the largest xorbs: each term's chunks are
  // handed out as they are (never copied), and what verifyFile can read
  // is the chunks the terms name.
  uint64_t handedOut = 0;
  const xet::XorbChunksLookup lookup =
      [&](const xet::Hash&) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    ++handedOut;
    return std::optional<std::span<const xet::XorbChunk>>(largestTable());
  };
  uint64_t terms = 0;
  for (const auto& f : parsed->files) {
    terms += f.terms.size();
    base::Error err = xet::verifyFile(f, lookup, true);
    if (err && err.code() != base::Code::kInvalidArgument) __builtin_trap();
  }
  if (handedOut > terms) __builtin_trap();
  return 0;
}
