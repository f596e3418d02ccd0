// Commit and tag objects as a client pushes them, and LFS pointer blobs: a
// body the strict parsers accept must encode back to the very same bytes,
// so that its id survives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "git/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto commit = git::parseCommit(body)) {
    auto again = git::encodeCommit(*commit);
    if (!again || *again != body) __builtin_trap();
  } else if (commit.error().code() != base::Code::kInvalidArgument) {
    __builtin_trap();
  }
  if (auto tag = git::parseTag(body)) {
    auto again = git::encodeTag(*tag);
    if (!again || *again != body) __builtin_trap();
  } else if (tag.error().code() != base::Code::kInvalidArgument) {
    __builtin_trap();
  }
  if (auto pointer = git::parseLfsPointer(body)) {
    auto again = git::encodeLfsPointer(*pointer);
    if (!again || *again != body) __builtin_trap();
  }
  return 0;
}
