#include "web/access_log.h"

#include <chrono>
#include <cstdint>

#include "base/log.h"
#include "base/strings.h"

namespace web {

namespace {

// Decodes one UTF-8 sequence at s[0..]; width 0 means invalid (one byte).
uint32_t decodeRune(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  width = 0;
  size_t len;
  uint32_t cp, min;
  if (c < 0x80) {
    width = 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < len) return 0xFFFD;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  width = len;
  return cp;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank count as
// printable; controls, format characters, separators other than the blank,
// surrogates, private-use code points and noncharacters do not. Unassigned
// code points are treated as printable.
bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp < 0x7F) return true;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNonPrintable[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE01F0, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kNonPrintable)
    if (cp >= r.lo && cp <= r.hi) return false;
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Wraps a response to capture the status and the count of body bytes.
class CountingWriter : public ResponseWriter {
 public:
  explicit CountingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  base::Error write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    base::Error err = inner_.write(data);
    if (!err) size_ += static_cast<long long>(data.size());
    return err;
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  long long size() const { return size_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  long long size_ = 0;
};

}  // namespace

std::string quoteLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t width;
    uint32_t r = decodeRune(s, width);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out += bytes;
    } else if (r >= 7 && r <= 13) {
      static const char* kShort = "abtnvfr";
      out.push_back('\\');
      out.push_back(kShort[r - 7]);
    } else if (r < ' ') {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  return out;
}

std::string commonLogLine(const Request& r, base::TimePoint arrival, int status, long long size) {
  // The remote address without its port ("[::1]:5000" -> "::1").
  std::string host = r.remoteAddr;
  if (!host.empty() && host[0] == '[') {
    if (auto close = host.find("]:"); close != std::string::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string user = "-";
  if (!r.target.empty() && r.target[0] != '/') {
    // Absolute form may carry user information: scheme://user[:pass]@host/...
    std::string_view t = r.target;
    if (auto sep = t.find("://"); sep != std::string_view::npos) {
      std::string_view authority = t.substr(sep + 3, t.find_first_of("/?", sep + 3) - sep - 3);
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view name = authority.substr(0, std::min(at, authority.find(':')));
        std::string decoded;
        if (!base::percentDecode(name, decoded)) decoded = std::string(name);
        if (!decoded.empty()) user = quoteLogText(decoded);
      }
    }
  }
  std::string uri = r.target.empty() ? r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery) : r.target;
  std::string line;
  line.reserve(64 + host.size() + r.method.size() + uri.size());
  line += host;
  line += " - ";
  line += user;
  line += " [";
  line += base::formatCLF(arrival);
  line += "] \"";
  line += r.method;
  line += ' ';
  line += quoteLogText(uri);
  line += ' ';
  line += r.version;
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(size);
  return line;
}

Handler AccessLog(Handler next, AccessLogOptions options) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (!options.sink) options.sink = [](std::string_view line) { base::writeStdout(line); };
  return [next = std::move(next), options = std::move(options)](ResponseWriter& w, Request& r) {
    base::TimePoint arrival = options.clock();
    CountingWriter counting(w);
    next(counting, r);
    std::string line = commonLogLine(r, arrival, counting.status(), counting.size());
    line.push_back('\n');
    options.sink(line);
  };
}

}  // namespace web
