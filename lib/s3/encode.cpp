#include "s3/encode.h"

#include "base/strings.h"

namespace s3 {

namespace {

// Unreserved characters (RFC 3986) stay, and "/" when asked; every other
// byte is percent-encoded.
std::string encode(std::string_view text, bool keepSlash) {
  return base::percentEncode(text, keepSlash ? "-_.~/" : "-_.~");
}

}  // namespace

std::string EncodePath(std::string_view text) { return encode(text, true); }

std::string QueryEncode(const QueryValues& values) {
  std::string out;
  // std::map keeps the keys in ascending byte order.
  for (const auto& [key, list] : values) {
    std::string k = encode(key, false);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += encode(v, false);
    }
  }
  return out;
}

}  // namespace s3
