// The extended environment lookup: plain values as they are, and values
// beginning with "env" fetched from a remote value server.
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

LookupResult LookupEnv(const std::string& key) {
  LookupResult res;
  const char* raw = std::getenv(key.c_str());
  if (!raw) return res;
  if (!base::startsWith(raw, "env")) {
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
  // remote server is down.
  if (const char* cached = std::getenv(("_" + key).c_str())) {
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

}  // namespace env
