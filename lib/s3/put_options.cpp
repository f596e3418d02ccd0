/*
 * Checks the caller's upload metadata and turns the upload options into request headers.
 * validatePutOptions and putOptionHeaders walk the same UserMetadata but share no state, and the
 * second checks nothing itself, so validation has to come first. Both compare names in lower case,
 * while the headers keep the caller's spelling for names that S3 already knows.
 */
#include "s3/put_options.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "s3/errors.h"
#include "s3/object_info.h"

namespace s3 {

namespace {

// Entries here and in the reserved list stay lower case: contains compares exactly, against a key
// that was lowered first.
constexpr std::array<std::string_view, 11> kStandardHeaders{
    "content-type",         "cache-control",          "content-encoding",
    "content-disposition",  "content-language",       "x-amz-website-redirect-location",
    "x-amz-object-lock-mode", "x-amz-metadata-directive", "x-amz-object-lock-retain-until-date",
    "expires",              "x-amz-replication-status"};

// Names the request itself uses: as metadata they would break the request
// or its signature.
constexpr std::array<std::string_view, 22> kReservedHeaders{
    "authorization",     "host",          "content-length",       "content-md5",
    "transfer-encoding", "connection",    "keep-alive",           "expect",
    "te",                "trailer",       "upgrade",              "date",
    "range",             "if-match",      "if-none-match",        "if-modified-since",
    "if-unmodified-since", "x-amz-date",  "x-amz-content-sha256", "x-amz-security-token",
    "x-amz-decoded-content-length", "x-amz-trailer"};

// An empty name fails, as does one with a space or colon: "my-key" passes, "my key" does not.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isValidValue(std::string_view v) {
  // Unsigned matters here: as a signed char, a UTF-8 byte such as 0xC3 would be negative, count as
  // below 0x20 and be refused. An empty value passes.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool contains(auto const& list, std::string_view lower) {
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// Metadata keys that are S3 headers already and go out under their own name.
bool isS3Header(std::string_view key) {
  // Without this match "X-Amz-Meta-Color" would get the prefix a second time.
  std::string k = base::toLower(key);
  return k.starts_with("x-amz-meta-") || k.starts_with("x-amz-grant-") || k.starts_with("x-amz-checksum-") ||
         k == "x-amz-acl" || k == "x-amz-storage-class" || k.starts_with("x-velmo-") || contains(kStandardHeaders, k);
}

}  // namespace

base::Error validatePutOptions(const PutObjectOptions& opts) {
  for (const auto& [k, v] : opts.UserMetadata) {
    std::string lower = base::toLower(k);
    // The prefix tests refuse whole families, for instance x-amz-copy-source-range along with
    // x-amz-copy-source.
    if (!isToken(k) || contains(kReservedHeaders, lower) || lower.starts_with("x-amz-server-side-encryption") ||
        lower.starts_with("x-amz-copy-source"))
      return errInvalidArgument(k + " unsupported user defined metadata name");
    if (!isValidValue(v)) return errInvalidArgument(v + " unsupported user defined metadata value");
  }
  return {};
}

base::Headers putOptionHeaders(const PutObjectOptions& opts) {
  base::Headers h;
  h.set("Content-Type", opts.ContentType.empty() ? std::string("application/octet-stream") : opts.ContentType);
  for (const auto& [k, v] : opts.UserMetadata) {
    if (isS3Header(k)) h.set(k, v);
    else h.set(canonicalHeaderKey("x-amz-meta-" + k), v);
  }
  if (!opts.IfMatch.empty()) {
    std::string etag = opts.IfMatch;
    // The five characters "abc" with their quotes become abc through substr(1, 3). The size test
    // keeps a lone quote, which is both front and back, from matching.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    h.set("If-Match", etag);
  }
  if (opts.IfNoneMatchAny) h.set("If-None-Match", "*");
  return h;
}

}  // namespace s3
