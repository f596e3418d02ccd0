// The bucket: the one door through which the system reaches the object
// store. Every key is a bucket key built by layout::Keys (the store prefix
// included). The interface names no type of the store client, so modules
// above it and their tests do not depend on how the store is spoken to;
// tests use the in-memory bucket of tests/support/memory_bucket.h.
//
// Results follow one rule: a failed read never looks like an empty one. A
// missing key is an error with code kNotFound; any other failure keeps the
// store's code (kUnavailable for a store that cannot be reached or is
// overloaded, kDeadlineExceeded-like timeouts as kUnavailable too).
//
// Implementations are safe for concurrent use from any number of threads
// without outside locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timefmt.h"

namespace store {

// What a write requires of the key's current object; a write whose
// precondition fails changes nothing and answers kFailedPrecondition.
// kMatches takes the ETag of the object as read (quoted or not), so a
// read-change-write cycle becomes a compare-and-swap.
struct Precondition {
  enum class Kind { kNone, kAbsent, kMatches };
  Kind kind = Kind::kNone;
  std::string etag;

  static Precondition none() { return {}; }
  static Precondition absent() { return {Kind::kAbsent, {}}; }
  static Precondition matches(std::string etag) { return {Kind::kMatches, std::move(etag)}; }
};

struct WriteOptions {
  Precondition precondition;
  // The SHA-256 of the content in lower-case hex, when known before the
  // write: the store then refuses content that does not match (answered
  // kInvalidArgument, nothing stored). Needs a known size.
  std::string contentSha256;
  // User metadata (names lower-case).
  std::map<std::string, std::string> metadata;
  std::string contentType;
  // How put sends content of a known size: as one streamed request (no
  // part held in memory, not retried), or in parts of partSize bytes (0:
  // the store client's choice). Content of unknown size always goes in parts.
  bool singleRequest = false;
  uint64_t partSize = 0;
};

// What the store answered to a write.
struct Written {
  std::string etag;  // without quotes
  std::string versionId;
};

// An object's description (a HEAD).
struct ObjectMeta {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without quotes
  base::TimePoint lastModified{};
  // User metadata, names lower-case.
  std::map<std::string, std::string> metadata;
  // The version described (versioned buckets; "" otherwise).
  std::string versionId;
};

// A small object read whole.
struct Blob {
  std::string bytes;
  std::string etag;  // without quotes
  base::TimePoint lastModified{};
  // User metadata (names lower-case) and the version read (versioned
  // buckets; "" otherwise).
  std::map<std::string, std::string> metadata;
  std::string versionId;
};

// One key of a listing.
struct Listed {
  std::string key;
  int64_t size = 0;
  std::string etag;
  base::TimePoint lastModified{};
};

struct ListOptions {
  std::string prefix;
  // Every key below the prefix (true), or one level: keys directly below
  // and, for each deeper level, its common prefix (ending in "/") as an
  // entry of size 0.
  bool recursive = true;
  // Only keys after this one (byte order).
  std::string startAfter;
};

// A pull-based listing in key order: the next page is asked for only when
// the current one is used up, and nothing more once the caller stops.
// next() gives the next key, nullopt at the end, or the error that ended
// the listing (an error is never the end of a listing).
class Listing {
 public:
  virtual ~Listing() = default;
  virtual base::Result<std::optional<Listed>> next() = 0;
};

// One stored version of a key, or a delete marker (versioned buckets).
struct Version {
  std::string key;
  std::string versionId;
  bool deleteMarker = false;
  std::string etag;  // without quotes; "" for a delete marker
};

class VersionListing {
 public:
  virtual ~VersionListing() = default;
  virtual base::Result<std::optional<Version>> next() = 0;
};

// One part of a multipart upload as the store holds it.
struct Part {
  int number = 0;
  std::string etag;  // without quotes
  int64_t size = 0;
};

// A multipart upload that was started and neither completed nor aborted.
struct PendingUpload {
  std::string key;
  std::string uploadId;
  base::TimePoint initiated{};
};

class Bucket {
 public:
  virtual ~Bucket() = default;

  // Small objects, read and written whole. read fails with kTooLarge when
  // the object holds more than `limit` bytes (nothing more is read).
  virtual base::Result<Blob> read(const base::Context& ctx, const std::string& key, size_t limit) = 0;
  virtual base::Result<Written> write(const base::Context& ctx, const std::string& key, std::string_view bytes,
                                      const WriteOptions& opts = {}) = 0;

  // Streams. open sends nothing until the first read; a missing key is the
  // first read's kNotFound. Reads start at `offset`.
  virtual base::Result<ObjectMeta> stat(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> open(const base::Context& ctx, const std::string& key,
                                                               int64_t offset = 0) = 0;
  // Writes `size` bytes (-1: unknown) from the reader. Large content goes
  // as a multipart upload that is aborted when the reader fails, so a
  // failed write never leaves a partial object.
  virtual base::Result<Written> put(const base::Context& ctx, const std::string& key, base::Reader& body,
                                    int64_t size, const WriteOptions& opts = {}) = 0;
  // A copy inside the bucket, without the bytes passing through here.
  virtual base::Result<Written> copy(const base::Context& ctx, const std::string& from, const std::string& to) = 0;
  // Removes the current object (a missing key is no error). In a versioned
  // bucket this leaves a delete marker; removeVersion removes for good.
  virtual base::Error remove(const base::Context& ctx, const std::string& key) = 0;

  virtual std::unique_ptr<Listing> list(const base::Context& ctx, const ListOptions& opts) = 0;
  // Every version and delete marker below a prefix (all of them, also in
  // an unversioned bucket, where each key has one).
  virtual std::unique_ptr<VersionListing> listVersions(const base::Context& ctx, const std::string& prefix) = 0;
  // Removes one version (or delete marker) for good; a version that is
  // already gone is no error.
  virtual base::Error removeVersion(const base::Context& ctx, const Version& version) = 0;
  // Up to kMaxBatchRemoval versions in one request (the store's multi-object
  // delete). The result lists those not removed, each with its error (one
  // already gone counts as removed); a failure of the request is the error.
  virtual base::Result<std::vector<std::pair<Version, base::Error>>> removeVersions(
      const base::Context& ctx, const std::vector<Version>& versions) = 0;
  static constexpr size_t kMaxBatchRemoval = 1000;

  // One version of a key, read whole or described (versioned buckets). A
  // bucket that keeps no versions answers kUnimplemented.
  virtual base::Result<Blob> readVersion(const base::Context& ctx, const std::string& key,
                                         const std::string& versionId, size_t limit);
  virtual base::Result<ObjectMeta> statVersion(const base::Context& ctx, const std::string& key,
                                               const std::string& versionId);
  // The versions of one key, newest first, asked for `pageKeys` at a time
  // (versions of longer keys sharing the prefix are left out).
  virtual std::unique_ptr<VersionListing> listKeyVersions(const base::Context& ctx, const std::string& key,
                                                          int pageKeys);

  // Links for clients: the store's own URLs on its public host, signed here
  // (no store call).
  virtual base::Result<std::string> presignGet(const std::string& key, std::chrono::seconds validity) = 0;
  // A GET of the bytes [first, last] of the object only: the header
  // "Range: bytes=first-last" is signed with the URL, so the link reads
  // nothing else of the object.
  virtual base::Result<std::string> presignGetRange(const std::string& key, uint64_t first, uint64_t last,
                                                    std::chrono::seconds validity) = 0;
  virtual base::Result<std::string> presignPart(const std::string& key, const std::string& uploadId, int part,
                                                std::chrono::seconds validity) = 0;
  // A PUT of the whole object in one request of exactly `size` bytes whose
  // SHA-256 is `sha256` (hex): the headers "Content-Length" and
  // "X-Amz-Content-Sha256" are signed with the URL, so the client must send
  // them as they are (presignedPutHeaders) and the store takes no other
  // length, and on a store that checks the payload hash (RGW) no other
  // bytes. At most the store's largest single PUT.
  virtual base::Result<std::string> presignPut(const std::string& key, int64_t size, const std::string& sha256,
                                               std::chrono::seconds validity) = 0;

  // The headers besides Content-Length a client must send with a presignPut
  // link.
  static std::map<std::string, std::string> presignedPutHeaders(const std::string& sha256) {
    return {{"x-amz-content-sha256", sha256}};
  }

  // Multipart uploads whose parts clients put straight into the store.
  virtual base::Result<std::string> startMultipart(const base::Context& ctx, const std::string& key,
                                                   const WriteOptions& opts = {}) = 0;
  // Every part, in part order (all pages).
  virtual base::Result<std::vector<Part>> listParts(const base::Context& ctx, const std::string& key,
                                                    const std::string& uploadId) = 0;
  virtual base::Result<Written> completeMultipart(const base::Context& ctx, const std::string& key,
                                                  const std::string& uploadId, const std::vector<Part>& parts) = 0;
  // An upload that is already gone is no error.
  virtual base::Error abortMultipart(const base::Context& ctx, const std::string& key,
                                     const std::string& uploadId) = 0;
  // Uploads started below a prefix and not finished.
  virtual base::Result<std::vector<PendingUpload>> pendingUploads(const base::Context& ctx,
                                                                  const std::string& prefix) = 0;
};

// The versions of exactly `key` out of a listing of the versions below it
// as a prefix.
std::unique_ptr<VersionListing> onlyKey(std::unique_ptr<VersionListing> below, std::string key);

// "content does not match its hash": a write with WriteOptions::contentSha256
// whose bytes have another hash (kInvalidArgument); nothing was stored.
const base::Error& errContentHashMismatch();

// The quotes of an ETag as the store sent it, removed.
std::string unquoteETag(std::string_view etag);

// The first `limit` bytes of an object (all of a shorter one), streamed:
// nothing beyond them is read.
base::Result<std::string> readHead(Bucket& bucket, const base::Context& ctx, const std::string& key, size_t limit);

}  // namespace store
