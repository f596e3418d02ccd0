// The extended environment lookup: plain values as they are, and env:// and
// env+tls:// values fetched from a remote value server; typed settings.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "env/env.h"
#include "httpc/client.h"

namespace env {

namespace {

using std::chrono::milliseconds;

// Remote values are small; a larger answer is refused rather than held.
constexpr size_t kMaxValueBytes = 1 << 20;

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Percent-encoding of a user name or password as URLs write them back:
// letters, digits, "-._~" and "$&+,;=" stay, everything else is escaped.
std::string escapeUserinfo(std::string_view s) { return base::percentEncode(s, "-._~$&+,;="); }

std::string queryEscape(std::string_view s) { return base::percentEncode(s, "-._~"); }

struct RemoteURL {
  std::string text;  // the URL with its http(s) scheme, written back as text
  std::string user;
  std::string password;
};

// Parses a remote value's URL, maps its scheme (env -> http, env+tls ->
// https) and writes it back as text with its user information re-encoded.
base::Result<RemoteURL> parseRemoteURL(std::string_view raw) {
  std::string scheme;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == ':' && i > 0) {
      scheme = base::toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      break;
    }
    if (!isSchemeChar(raw[i], i == 0)) break;
  }
  if (scheme == "env") scheme = "http";
  else if (scheme == "env+tls") scheme = "https";
  else return base::Fail(ErrInvalidArguments());

  RemoteURL out;
  std::string tail;  // fragment and query, kept as given
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    tail = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    tail = std::string(rest.substr(q)) + tail;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    out.text = scheme + ":" + std::string(rest) + tail;
    return out;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    std::string user, password;
    if (!base::percentDecode(info.substr(0, colon), user)) return base::Fail(base::Errorf("invalid userinfo"));
    if (colon != std::string_view::npos && !base::percentDecode(info.substr(colon + 1), password))
      return base::Fail(base::Errorf("invalid userinfo"));
    out.user = user;
    out.password = password;
    userinfo = escapeUserinfo(user) + (colon != std::string_view::npos ? ":" + escapeUserinfo(password) : "") + "@";
  }
  out.text = scheme + "://" + userinfo + std::string(authority) + std::string(path) + tail;
  return out;
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A compact JWT signed with HMAC-SHA-512 over the given key.
std::string signedToken(const std::string& user, const std::string& key, const std::string& password) {
  long long exp = static_cast<long long>(std::time(nullptr)) + 15 * 60;
  std::string header = R"({"alg":"HS512","kid":"velmo","typ":"JWT"})";
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iss\":" + jsonString(user) +
                       ",\"sub\":" + jsonString(key) + "}";
  std::string signingInput = base::base64UrlEncode(header) + "." + base::base64UrlEncode(claims);
  return signingInput + "." + base::base64UrlEncode(base::hmacSha512(password, signingInput));
}

httpc::TransportOptions remoteTransportOptions() {
  httpc::TransportOptions o;
  o.proxyFromEnvironment = true;
  o.dialTimeout = milliseconds(3000);
  o.keepAlive = milliseconds(5000);
  o.tlsHandshakeTimeout = milliseconds(3000);
  o.responseHeaderTimeout = milliseconds(3000);
  o.expectContinueTimeout = milliseconds(3000);
  o.transparentCompression = false;
  o.caPem.clear();  // system roots
  o.followRedirects = true;
  return o;
}

// Fetches the remote value named by `raw` for `key`; fills user and password.
base::Result<std::string> fetchRemote(const std::string& key, const std::string& raw, LookupResult& res) {
  auto url = parseRemoteURL(base::trimSpace(raw));
  if (!url) return base::Fail(url.error());

  std::string base = url->text;
  res.user = url->user;
  res.password = url->password;
  static const std::regex credentials("^(https?://)(.*?):(.*?)@(.*?)$");
  std::smatch m;
  if (std::regex_match(url->text, m, credentials)) {
    res.user = m[2].str();
    res.password = m[3].str();
    base = m[1].str() + m[4].str();
  }

  httpc::Request req;
  req.url = base + "?key=" + queryEscape(key);
  req.headers.set("Authorization", "Bearer " + signedToken(res.user, key, res.password));
  req.ctx = base::Context::WithTimeout(base::Context::Background(), milliseconds(6500));

  // A transport of its own for each lookup.
  httpc::Transport transport(remoteTransportOptions());
  auto resp = transport.roundTrip(std::move(req));
  if (!resp) return base::Fail(resp.error());
  std::string value;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*resp)->body().read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (value.size() + *n > kMaxValueBytes) return base::Fail(base::Errorf("remote value too large"));
    value.append(buf, *n);
  }
  int status = (*resp)->status;
  if (status < 200 || status > 299)
    return base::Fail(base::Errorf("remote value server answered " + std::to_string(status)));
  return value;
}

}  // namespace

const base::Error& ErrInvalidArguments() {
  static const base::Error e = base::Error::New("invalid arguments");
  return e;
}

bool IsRemoteValue(std::string_view raw) { return raw.starts_with("env://") || raw.starts_with("env+tls://"); }

LookupResult LookupEnv(const std::string& key) {
  LookupResult res;
  const char* raw = std::getenv(key.c_str());
  if (!raw) return res;
  if (!IsRemoteValue(raw)) {
    res.value = raw;
    return res;
  }
  auto value = fetchRemote(key, raw, res);
  if (value) {
    ::setenv(("_" + key).c_str(), value->c_str(), 1);
    res.value = *value;
    return res;
  }
  // The value of the last successful fetch, kept for restarts while the
  // remote server is down. An empty one is no copy: it would stand for the
  // default, the very fall-back the cache is there to avoid.
  if (const char* cached = std::getenv(("_" + key).c_str()); cached && *cached) {
    res.value = cached;
    return res;
  }
  res.err = value.error();
  return res;
}

std::string Get(const std::string& key, const std::string& def) {
  std::string v = LookupEnv(key).value;
  if (!v.empty()) return base::trimSpace(v);
  return base::trimSpace(def);
}

base::Result<std::string> GetStrict(const std::string& key, const std::string& def) {
  LookupResult r = LookupEnv(key);
  if (r.err)
    return base::Fail(base::Errorf(key + ": the remote value cannot be fetched and there is no cached copy (_" + key +
                                   "): " + r.err.text()));
  if (!r.value.empty()) return base::trimSpace(r.value);
  return base::trimSpace(def);
}

base::Result<std::chrono::milliseconds> GetDuration(const std::string& key, std::chrono::milliseconds def) {
  auto text = GetStrict(key, "");
  if (!text) return base::Fail(text.error());
  if (text->empty()) return def;
  auto invalid = [&] {
    return base::Fail(base::Errorf("invalid " + key + ": \"" + *text +
                                   "\" (expected seconds, or a number with ms, s, m or h, such as 30s)"));
  };
  size_t digits = 0;
  while (digits < text->size() && std::isdigit(static_cast<unsigned char>((*text)[digits]))) ++digits;
  if (digits == 0 || digits > 9) return invalid();
  long long n = std::stoll(text->substr(0, digits));
  std::string unit = text->substr(digits);
  if (unit.empty() || unit == "s") return std::chrono::milliseconds(n * 1000);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "m") return std::chrono::milliseconds(n * 60 * 1000);
  if (unit == "h") return std::chrono::milliseconds(n * 3600 * 1000);
  return invalid();
}

base::Result<long long> GetInt(const std::string& key, long long def, long long min, long long max) {
  auto text = GetStrict(key, "");
  if (!text) return base::Fail(text.error());
  if (text->empty()) return def;
  long long n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || p != text->data() + text->size() || n < min || n > max)
    return base::Fail(base::Errorf("invalid " + key + ": \"" + *text + "\" (expected a whole number from " +
                                   std::to_string(min) + " to " + std::to_string(max) + ")"));
  return n;
}

}  // namespace env
