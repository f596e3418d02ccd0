// README front matter (YAML between "---" lines) and the repository id
// checks that come before any key is formed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)catalogue::parseFrontMatter(text);
  if (!catalogue::validateKeyFragment(text, "repository ID")) {
    // An accepted fragment cannot climb out of its prefix.
    if (text == ".." || text.starts_with("../") || text.find("/../") != std::string_view::npos ||
        text.ends_with("/..") || text.starts_with("/"))
      __builtin_trap();
  }
  return 0;
}
