#include "s3/signer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "s3/encode.h"

namespace s3::sigv4 {

namespace {

// Authorization carries the signature, so it cannot be covered by it; the other two may be
// rewritten on the way to the store.
bool ignoredHeader(std::string_view name) {
  return base::equalsIgnoreCase(name, "Accept-Encoding") || base::equalsIgnoreCase(name, "Authorization") ||
         base::equalsIgnoreCase(name, "User-Agent");
}

// Trims the value and folds runs of blanks into one, as the canonical form asks.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows, which drops leading and trailing
    // ones: "  a   b " becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string credentialScope(base::TimePoint t, std::string_view region, std::string_view service) {
  std::string s = base::formatAmzDay(t);
  s += '/';
  s += region;
  s += '/';
  s += service;
  s += "/aws4_request";
  return s;
}

namespace {

std::string deriveSigningKey(std::string_view secret, std::string_view day, std::string_view region,
                             std::string_view service) {
  std::string k = base::hmacSha256("AWS4" + std::string(secret), day);
  k = base::hmacSha256(k, region);
  k = base::hmacSha256(k, service);
  return base::hmacSha256(k, "aws4_request");
}

// Derived keys by (secret, day, region, service): a key changes once a day,
// and deriving it costs four HMACs, as much as the rest of a presigned URL.
// Each thread looks at the key it used last without a lock; the shared
// table behind it saves a new connection's thread the derivation. The day is
// part of what is compared, so a signature made after midnight (UTC) never
// uses the key of the day before.
struct DerivedKey {
  std::string secret, day, region, service, key;
  bool matches(std::string_view s, std::string_view d, std::string_view r, std::string_view v) const {
    return day == d && secret == s && region == r && service == v;
  }
};

class SigningKeys {
 public:
  std::string get(std::string_view secret, std::string_view day, std::string_view region, std::string_view service) {
    {
      std::lock_guard lock(mu_);
      for (const auto& k : keys_)
        if (k.matches(secret, day, region, service)) return k.key;
    }
    std::string key = deriveSigningKey(secret, day, region, service);
    std::lock_guard lock(mu_);
    // Old days' keys and other secrets' go first; a handful is ever in use.
    if (keys_.size() >= kMaxKeys) keys_.erase(keys_.begin());
    keys_.push_back({std::string(secret), std::string(day), std::string(region), std::string(service), key});
    return key;
  }

 private:
  static constexpr size_t kMaxKeys = 32;
  std::mutex mu_;
  std::vector<DerivedKey> keys_;
};

SigningKeys& sharedKeys() {
  static SigningKeys* keys = new SigningKeys;  // outlives every thread that signs
  return *keys;
}

}  // namespace

std::string signingKey(std::string_view secret, base::TimePoint t, std::string_view region,
                       std::string_view service) {
  const std::string day = base::formatAmzDay(t);
  thread_local DerivedKey last;
  if (!last.key.empty() && last.matches(secret, day, region, service)) return last.key;
  std::string key = sharedKeys().get(secret, day, region, service);
  last = {std::string(secret), day, std::string(region), std::string(service), key};
  return key;
}

// Expects names and values already encoded and does not encode them again. "b=2&a&&c=x=y" becomes
// "a=&b=2&c=x=y": a bare name gains its equals sign, and only the first one splits a pair.
std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : base::split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) pairs.emplace_back(part, "");
    else pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  // Sorting pairs rather than raw text puts "a=1" before "a-b=1"; as plain strings the hyphen
  // would sort ahead of the equals sign. Repeated names are ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::vector<std::string> signedHeaderNames(const Request& req) {
  std::vector<std::string> names{"host"};
  for (const auto& [k, v] : req.headers.entries()) {
    if (ignoredHeader(k)) continue;
    names.push_back(base::toLower(k));
  }
  // unique removes only neighbours, so the sort must come first. A header set several times, or a
  // host entry among the headers, is then listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// The signature of req over the given canonical query and header names
// (sorted, as signedHeaderNames gives them).
Signature signCanonical(const Request& req, std::string_view query, const std::vector<std::string>& names,
                        const Credentials& cred, std::string_view region, std::string_view service,
                        std::string_view payloadHash, base::TimePoint t) {
  Signature s;
  std::string canonicalHeaders;
  for (const auto& name : names) {
    canonicalHeaders += name;
    canonicalHeaders += ':';
    if (name == "host") {
      canonicalHeaders += req.host;
    } else {
      // Several values of one header are joined with commas.
      bool first = true;
      for (const auto& [k, v] : req.headers.entries()) {
        if (!base::equalsIgnoreCase(k, name)) continue;
        if (!first) canonicalHeaders += ',';
        canonicalHeaders += canonicalValue(v);
        first = false;
      }
    }
    canonicalHeaders += '\n';
    if (!s.signedHeaders.empty()) s.signedHeaders += ';';
    s.signedHeaders += name;
  }

  std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  s.canonicalRequest.reserve(req.method.size() + path.size() + query.size() + canonicalHeaders.size() +
                             s.signedHeaders.size() + payloadHash.size() + 5);
  s.canonicalRequest += req.method;
  s.canonicalRequest += '\n';
  s.canonicalRequest += path;
  s.canonicalRequest += '\n';
  s.canonicalRequest += query;
  s.canonicalRequest += '\n';
  s.canonicalRequest += canonicalHeaders;
  s.canonicalRequest += '\n';
  s.canonicalRequest += s.signedHeaders;
  s.canonicalRequest += '\n';
  s.canonicalRequest += payloadHash;
  s.scope = credentialScope(t, region, service);
  s.stringToSign = std::string(kAlgorithm) + "\n" + base::formatAmzDate(t) + "\n" + s.scope + "\n" +
                   base::sha256Hex(s.canonicalRequest);
  s.signingKey = signingKey(cred.secretKey, t, region, service);
  s.signature = base::hexEncode(base::hmacSha256(s.signingKey, s.stringToSign));
  return s;
}

}  // namespace

Signature sign(const Request& req, const Credentials& cred, std::string_view region, std::string_view service,
               std::string_view payloadHash, base::TimePoint t) {
  return signCanonical(req, canonicalQuery(req.query), signedHeaderNames(req), cred, region, service, payloadHash,
                       t);
}

Signature signV4(Request& req, const Credentials& cred, std::string_view region, std::string_view payloadHash,
                 base::TimePoint t, std::string_view service) {
  // The date and token go in before sign runs, because it covers the headers present at that
  // moment; added later they would be sent unsigned.
  req.headers.set("X-Amz-Date", base::formatAmzDate(t));
  if (!cred.sessionToken.empty()) req.headers.set("X-Amz-Security-Token", cred.sessionToken);
  req.headers.del("Authorization");
  Signature s = sign(req, cred, region, service, payloadHash, t);
  req.headers.set("Authorization", std::string(kAlgorithm) + " Credential=" + cred.accessKey + "/" + s.scope +
                                       ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature);
  return s;
}

std::string preSignV4(const Request& req, const Credentials& cred, std::string_view region, int64_t expires,
                      base::TimePoint t, Signature* out) {
  const auto names = signedHeaderNames(req);
  std::string signedHeaders;
  for (const auto& name : names) {
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  // Our parameters, encoded as a query value is, in key order.
  const std::string credential = base::percentEncode(cred.accessKey + "/" + credentialScope(t, region, "s3"), "-_.~");
  const std::string date = base::formatAmzDate(t);
  const std::string expiry = std::to_string(expires);
  const std::string token = base::percentEncode(cred.sessionToken, "-_.~");
  const std::string headers = base::percentEncode(signedHeaders, "-_.~");
  using Pair = std::pair<std::string_view, std::string_view>;
  std::vector<Pair> pairs;
  pairs.reserve(8);
  // The caller's query (already encoded) goes in as canonicalQuery reads it.
  for (std::string_view rest = req.query; !rest.empty();) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(part, std::string_view());
    else pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  const bool callerQuery = !pairs.empty();
  pairs.emplace_back("X-Amz-Algorithm", kAlgorithm);
  pairs.emplace_back("X-Amz-Credential", credential);
  pairs.emplace_back("X-Amz-Date", date);
  pairs.emplace_back("X-Amz-Expires", expiry);
  if (!cred.sessionToken.empty()) pairs.emplace_back("X-Amz-Security-Token", token);
  pairs.emplace_back("X-Amz-SignedHeaders", headers);
  // Ours alone are in order already.
  if (callerQuery) std::sort(pairs.begin(), pairs.end());
  std::string query;
  query.reserve(256 + req.query.size());
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += v;
  }

  // A payload hash the link fixes (the signed X-Amz-Content-Sha256 header
  // the client must send) is the one the store checks the body against.
  const std::string fixedPayload = req.headers.get("X-Amz-Content-Sha256");
  Signature s = signCanonical(req, query, names, cred, region, "s3",
                              fixedPayload.empty() ? std::string_view(kUnsignedPayload) : std::string_view(fixedPayload),
                              t);
  query += "&X-Amz-Signature=";
  query += s.signature;
  if (out) *out = std::move(s);
  return query;
}

// Each signature enters the text of the next, so call this once per chunk, in sending order;
// signing the same chunk twice advances the chain twice.
std::string ChunkSigner::next(std::string_view chunk) {
  std::string toSign = "AWS4-HMAC-SHA256-PAYLOAD\n" + date_ + "\n" + scope_ + "\n" + prev_ + "\n" +
                       std::string(kEmptySHA256) + "\n" + base::sha256Hex(chunk);
  prev_ = base::hexEncode(base::hmacSha256(key_, toSign));
  return prev_;
}

}  // namespace s3::sigv4
