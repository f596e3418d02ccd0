// The files of the web page under /ui/, carried in the binary.
#pragma once

#include <cstddef>
#include <string_view>

namespace webui {

// One file as the build embedded it (see cmake/embed_files.cmake).
struct EmbeddedFile {
  const char* name;  // path below ui/, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

struct Asset {
  std::string_view name;
  std::string_view contentType;
  std::string_view body;
};

// The file named `name` ("" means "index.html"), or nullptr when the page
// set has no such file.
const Asset* findAsset(std::string_view name);

// The Content-Type for a file name, from its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace webui
