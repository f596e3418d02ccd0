#include "web/access_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/log.h"
#include "base/strings.h"

namespace web {

namespace {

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

std::string quoteLogText(std::string_view s) { return base::escapeText(s); }

// The URI with the values of the named query parameters replaced.
static std::string redactQuery(const std::string& uri, const std::vector<std::string>& keys) {
  auto q = uri.find('?');
  if (keys.empty() || q == std::string::npos) return uri;
  std::string out = uri.substr(0, q + 1);
  bool first = true;
  for (const auto& pair : base::split(std::string_view(uri).substr(q + 1), '&')) {
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    if (eq != std::string::npos && std::find(keys.begin(), keys.end(), key) != keys.end())
      out += key + "=REDACTED";
    else
      out += pair;
  }
  return out;
}

std::string commonLogLine(const Request& r, base::TimePoint arrival, int status, long long size,
                          const std::vector<std::string>& secretQueryKeys) {
  // The remote address without its port ("[::1]:5000" -> "::1").
  std::string host = r.remoteAddr;
  if (!host.empty() && host[0] == '[') {
    if (auto close = host.find("]:"); close != std::string::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  // Who sent it: the name of the token (or administrator) authentication
  // found, else the user information of an absolute-form target.
  std::string user = "-";
  if (r.principal.authenticated()) {
    user = quoteLogText(r.principal.name);
  } else if (!r.target.empty() && r.target[0] != '/') {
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
  std::string uri = redactQuery(
      r.target.empty() ? r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery) : r.target, secretQueryKeys);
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
    auto started = std::chrono::steady_clock::now();
    CountingWriter counting(w);
    next(counting, r);
    if (options.observe) options.observe(r, counting.status(), std::chrono::steady_clock::now() - started);
    std::string line = commonLogLine(r, arrival, counting.status(), counting.size(), options.secretQueryKeys);
    line.push_back('\n');
    options.sink(line);
  };
}

}  // namespace web
