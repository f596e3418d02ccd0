// Tree objects as a client pushes them: the parser is strict, so a tree it
// accepts is canonical and must encode back to the very same bytes (and so
// keep its id); names it accepts must pass the entry-name check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "git/objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = git::parseTree(body);
  if (!parsed) {
    if (parsed.error().code() != base::Code::kInvalidArgument) __builtin_trap();
    return 0;
  }
  for (const auto& e : *parsed)
    if (git::validateEntryName(e.name)) __builtin_trap();
  auto again = git::encodeTree(*parsed);
  if (!again || *again != body) __builtin_trap();
  return 0;
}
