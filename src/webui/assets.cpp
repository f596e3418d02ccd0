/*
 * Looks up embedded web files by exact name. The first lookup builds a list pairing each file's
 * bytes with a content type taken from its name, and later lookups scan that list.
 */
#include "webui/assets.h"

#include <vector>

namespace webui {

namespace {

// Built once from the embedded table; the table never changes at run time.
const std::vector<Asset>& assets() {
  // Initialised once even when threads race here. The views point into the embedded table, so no
  // file bytes are copied.
  static const std::vector<Asset> list = [] {
    std::vector<Asset> out;
    out.reserve(kEmbeddedFileCount);
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
      const EmbeddedFile& f = kEmbeddedFiles[i];
      out.push_back({f.name, contentTypeFor(f.name),
                     std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
    }
    return out;
  }();
  return list;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  // The match is case-sensitive: "logo.png" gives image/png, "logo.PNG" the fallback.
  for (const auto& [ext, type] : kTypes)
    if (name.ends_with(ext)) return type;
  return "application/octet-stream";
}

const Asset* findAsset(std::string_view name) {
  if (name.empty()) name = "index.html";
  // The list is never modified, so the returned pointer stays valid.
  for (const Asset& a : assets())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace webui
