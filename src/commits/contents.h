// File content of custom repositories, addressed by its SHA-256: an object
// at layout::Keys::content(repo, sha256) holds exactly the bytes with that
// hash, whoever wrote it. Content sent through this server is written there
// with the hash as the signed payload hash, so the store itself refuses
// other bytes. Content a client puts straight into the store in parts goes
// to an incoming key first, is hashed when the upload completes, and only
// then copied into place.
//
// Thread-safe and stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "commits/model.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

// "content does not match its object ID" (kInvalidArgument).
const base::Error& errContentMismatch();
// "uploaded parts do not match" (kInvalidArgument).
const base::Error& errPartsMismatch();

// "nothing was uploaded for this object" (kNotFound).
const base::Error& errNotUploaded();

// A single PUT handed to a client: the whole content straight into the
// store at an incoming key, checked (placeUpload) before it counts.
struct SingleUpload {
  std::string key;  // the incoming key
  std::string url;  // presigned PUT of exactly the announced size and hash
  std::map<std::string, std::string> headers;  // what the PUT must carry besides its length
};

// A multipart upload handed to a client.
struct MultipartUpload {
  std::string key;  // the incoming key
  std::string uploadId;
  // Presigned PUT URLs of parts 1..n, on the store's public host.
  std::vector<std::string> partURLs;
};

class Contents {
 public:
  Contents(std::shared_ptr<store::Bucket> bucket, layout::Keys keys);

  // Writes `size` bytes from the reader as the content `sha256`.
  // errContentMismatch when the bytes have another hash (nothing is stored);
  // the reader's own error when it fails.
  base::Error put(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                  base::Reader& body, int64_t size);
  // Writes bytes held in memory; their SHA-256.
  base::Result<std::string> putBytes(const base::Context& ctx, const layout::RepoRef& repo, std::string_view bytes);

  // Copies content `from` holds into `to` inside the bucket (a copy between
  // repositories, the bytes never pass through here); false when `from`
  // holds no object of that sha256.
  base::Result<bool> copyFrom(const base::Context& ctx, const layout::RepoRef& from, const layout::RepoRef& to,
                              const std::string& sha256);

  // A presigned GET of content the repository holds with this size (any
  // size when negative), on the store's public host; nullopt when it holds
  // no such object.
  base::Result<std::optional<std::string>> downloadURL(const base::Context& ctx, const layout::RepoRef& repo,
                                                       const std::string& sha256, int64_t size,
                                                       std::chrono::seconds validity);

  // The key that holds an entry's bytes: its content, or for a file of an
  // earlier version, where that version put it.
  std::string keyOf(const layout::RepoRef& repo, const Entry& entry) const;
  // An entry's bytes, when there are at most `maxBytes` of them (kTooLarge
  // beyond).
  base::Result<std::string> read(const base::Context& ctx, const layout::RepoRef& repo, const Entry& entry,
                                 size_t maxBytes) const;

  // Starts a multipart upload of `size` bytes in parts of `partSize` for a
  // client. The upload's key is under the repository's incoming prefix.
  base::Result<MultipartUpload> startMultipart(const layout::RepoRef& repo, const std::string& sha256, int64_t size,
                                               int64_t partSize, std::chrono::seconds validity);

  // Completes an upload a client made: every part 1..n present, holding
  // `size` bytes, equal to the client's own list when it gave one; then the
  // whole object hashed, and copied into place when it is the content
  // `sha256` (removed and errContentMismatch when it is not). A retry after
  // an interrupted completion finds the upload gone and answers from what
  // is there: done when the content is in place, checked and copied when
  // the completed object is still at `key`.
  base::Error completeMultipart(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                                int64_t size, const std::string& key, const std::string& uploadId,
                                const std::optional<std::map<int, std::string>>& claimedParts);

  // Streams `size` bytes from the reader into the store at a fresh incoming
  // key (in parts, memory bounded whatever the size), hashing them as they
  // pass, then copies them into place when they are the content `sha256`.
  // errContentMismatch when they are not (removed, nothing held); the
  // reader's own error when it fails (nothing written).
  base::Error putStreamed(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                          base::Reader& body, int64_t size);

  // A presigned PUT of `size` bytes hashing to `sha256` to a fresh incoming
  // key of that content (one request, so at most the store's largest
  // single PUT), and the headers it must carry.
  base::Result<SingleUpload> startSingle(const layout::RepoRef& repo, const std::string& sha256, int64_t size,
                                         std::chrono::seconds validity);
  // Checks what a client put at the incoming `key` (startSingle): `size`
  // bytes that hash to `sha256`, read as a stream, then copied into place
  // and the incoming object removed. Done at once when the content is in
  // place already (a repeated check). errNotUploaded when nothing is at
  // `key`; errContentMismatch when its length or hash differ (the object
  // is removed, nothing is held).
  base::Error placeUpload(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                          int64_t size, const std::string& key);

  // Aborts the multipart uploads under every repository's incoming prefix
  // started more than `age` ago, and removes objects left there as long;
  // the number of each cleaned.
  base::Result<size_t> sweepIncoming(const base::Context& ctx, std::chrono::seconds age);

 private:
  // Hashes the object at `key`, copies it into place when it is `sha256`.
  base::Error checkAndPlace(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                            int64_t size, const std::string& key);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

}  // namespace commits
