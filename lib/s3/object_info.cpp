/*
 * Turns response headers into an ObjectInfo and holds the header parsers that go with it. A
 * malformed Content-Length or Last-Modified fails the whole record through headerError, while an
 * unreadable Expires, expiration or tag count raises no error. parseExpiration also serves the
 * answers to plain PUTs.
 */
#include "s3/object_info.h"

#include <charconv>

#include "base/strings.h"
#include "s3/errors.h"

namespace s3 {

namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper-case letters to lower case ('A' 0x41 becomes 0x61), so one range
  // test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Shapes a local parsing failure like a store error, with the answer's request and host IDs, so
// callers handle both alike.
base::Error headerError(const base::Headers& h, const std::string& bucket, const std::string& key,
                        std::string message) {
  ErrorResponse r;
  r.Code = "InternalError";
  r.Message = std::move(message);
  r.BucketName = bucket;
  r.Key = key;
  r.RequestID = h.get("x-amz-request-id");
  r.HostID = h.get("x-amz-id-2");
  r.Region = h.get("x-amz-bucket-region");
  return toError(std::move(r));
}

}  // namespace

// x-amz-expiration: expiry-date="Fri, 23 Dec 2012 00:00:00 GMT", rule-id="picture-deletion-rule"
void parseExpiration(const std::string& v, base::TimePoint& when, std::string& rule) {
  // Returns the text between the next two quotes after name, or an empty string when any piece is
  // missing.
  auto field = [&](std::string_view name) -> std::string {
    auto at = v.find(name);
    if (at == std::string::npos) return {};
    auto open = v.find('"', at + name.size());
    if (open == std::string::npos) return {};
    auto close = v.find('"', open + 1);
    if (close == std::string::npos) return {};
    return v.substr(open + 1, close - open - 1);
  };
  // An unreadable date leaves when untouched, but rule is overwritten in any case, possibly with
  // an empty string.
  if (auto d = base::parseHTTPDate(field("expiry-date="))) when = *d;
  rule = field("rule-id=");
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!tokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<ObjectInfo> objectInfoFromHeaders(const base::Headers& h, const std::string& bucket,
                                               const std::string& key) {
  ObjectInfo o;
  o.Key = key;
  o.ETag = base::unquote(h.get("ETag"));

  // -1 marks an absent length, so 0 can mean an empty object.
  o.Size = -1;
  if (std::string cl = h.get("Content-Length"); !cl.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // from_chars stops at the first non-digit, so "12abc" would pass as 12 without the end check;
    // overflow shows up in ec.
    if (ec != std::errc() || p != cl.data() + cl.size() || n < 0)
      return base::Fail(headerError(h, bucket, key,
                                    "Content-Length is not an integer, failed with parsing \"" + cl +
                                        "\": invalid syntax"));
    o.Size = n;
  }

  std::string lm = h.get("Last-Modified");
  auto modified = base::parseHTTPDate(lm);
  if (!modified)
    return base::Fail(headerError(h, bucket, key,
                                  "Last-Modified time format is invalid, failed with parsing time \"" + lm +
                                      "\": not an HTTP date"));
  o.LastModified = *modified;

  o.ContentType = h.get("Content-Type");
  if (o.ContentType.empty()) o.ContentType = "application/octet-stream";
  if (auto e = base::parseHTTPDate(h.get("Expires"))) o.Expires = *e;
  o.VersionID = h.get("X-Amz-Version-Id");
  o.IsDeleteMarker = h.get("X-Amz-Delete-Marker") == "true";
  o.ReplicationStatus = h.get("X-Amz-Replication-Status");
  o.ReplicationReady = o.ReplicationStatus == "COMPLETED";
  parseExpiration(h.get("X-Amz-Expiration"), o.Expiration, o.ExpirationRuleID);
  if (std::string tc = h.get("X-Amz-Tagging-Count"); !tc.empty()) {
    int n = 0;
    // The result is ignored on purpose: text that is no number leaves n at 0.
    std::from_chars(tc.data(), tc.data() + tc.size(), n);
    o.UserTagCount = n;
  }
  readChecksums(h, o);

  o.Metadata = h;
  static constexpr std::string_view kMetaPrefix = "X-Amz-Meta-";
  for (const auto& [name, value] : h.entries()) {
    // The length test also drops a bare prefix, which would give an empty key.
    if (name.size() <= kMetaPrefix.size() || !base::equalsIgnoreCase(name.substr(0, kMetaPrefix.size()), kMetaPrefix))
      continue;
    // Canonicalising keeps the length, so the prefix can be cut afterwards: "x-amz-meta-commit-id"
    // is stored as "Commit-Id".
    o.UserMetadata[canonicalHeaderKey(name).substr(kMetaPrefix.size())] = value;
  }
  return o;
}

}  // namespace s3
