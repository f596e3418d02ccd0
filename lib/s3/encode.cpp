#include "s3/encode.h"

namespace s3 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string encode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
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
