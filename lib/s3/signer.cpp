/*
 * Computes AWS Signature Version 4 for a request header, a presigned query or a sequence of body
 * chunks. signV4 and preSignV4 both go through sign, which builds the canonical request, hashes it
 * into the string to sign and keys the final HMAC with a key derived from the secret. Names, scope
 * and time must agree between what is signed and what is sent, so both paths use the same helpers
 * and one t. ChunkSigner instead carries state from one chunk to the next.
 */
#include "s3/signer.h"

#include <algorithm>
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

// Each HMAC result is the key of the next, so the order day, region, service is fixed and the key
// fits only that scope. The day must match the one in credentialScope.
std::string signingKey(std::string_view secret, base::TimePoint t, std::string_view region,
                       std::string_view service) {
  std::string k = base::hmacSha256("AWS4" + std::string(secret), base::formatAmzDay(t));
  k = base::hmacSha256(k, region);
  k = base::hmacSha256(k, service);
  return base::hmacSha256(k, "aws4_request");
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

Signature sign(const Request& req, const Credentials& cred, std::string_view region, std::string_view service,
               std::string_view payloadHash, base::TimePoint t) {
  Signature s;
  auto names = signedHeaderNames(req);
  std::string canonicalHeaders;
  for (const auto& name : names) {
    canonicalHeaders += name;
    canonicalHeaders += ':';
    // The host value comes from req.host, even if the headers hold an entry of that name.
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

  // Each canonical header already ends in a newline, so the extra one after them forms the blank
  // line the format requires.
  s.canonicalRequest = req.method + "\n" + (req.path.empty() ? std::string("/") : req.path) + "\n" +
                       canonicalQuery(req.query) + "\n" + canonicalHeaders + "\n" + s.signedHeaders + "\n" +
                       std::string(payloadHash);
  s.scope = credentialScope(t, region, service);
  s.stringToSign = std::string(kAlgorithm) + "\n" + base::formatAmzDate(t) + "\n" + s.scope + "\n" +
                   base::sha256Hex(s.canonicalRequest);
  s.signingKey = signingKey(cred.secretKey, t, region, service);
  s.signature = base::hexEncode(base::hmacSha256(s.signingKey, s.stringToSign));
  return s;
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
  std::string signedHeaders;
  for (const auto& name : signedHeaderNames(req)) {
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  QueryValues q;
  q["X-Amz-Algorithm"] = {std::string(kAlgorithm)};
  q["X-Amz-Credential"] = {cred.accessKey + "/" + credentialScope(t, region, "s3")};
  q["X-Amz-Date"] = {base::formatAmzDate(t)};
  q["X-Amz-Expires"] = {std::to_string(expires)};
  q["X-Amz-SignedHeaders"] = {signedHeaders};
  if (!cred.sessionToken.empty()) q["X-Amz-Security-Token"] = {cred.sessionToken};

  // The caller's query (already encoded) and ours, in key order.
  std::string query = QueryEncode(q);
  // The merged query is sorted here, and sorting it again inside sign changes nothing, so the
  // signed text matches the returned one.
  if (!req.query.empty()) query = canonicalQuery(req.query + "&" + query);

  // Works on a copy: the caller's request keeps its own query and must be sent with the returned
  // one.
  Request signing = req;
  signing.query = query;
  Signature s = sign(signing, cred, region, "s3", kUnsignedPayload, t);
  if (out) *out = s;
  // The signature is appended last since it cannot be part of the query it signs.
  return query + "&X-Amz-Signature=" + s.signature;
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
