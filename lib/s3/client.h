// The object-store client: S3 REST calls signed with AWS Signature Version 4,
// sent through a pooled libcurl transport with retries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "httpc/client.h"
#include "s3/types.h"

namespace s3 {

struct Options {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // always empty here
  bool secure = false;
  // Shared connection pool; a default transport is made when null.
  std::shared_ptr<httpc::Transport> transport;
  std::string region;  // fixed region; empty discovers it
  // The longest one call waits for the store, its retries and their
  // back-off included: no attempt starts once it is spent, and each attempt
  // waits for its answer only as long as is left of it. Time a request or
  // response body spends moving does not count against an attempt (the
  // transport's stall timeout bounds a body that stops). 0: the
  // transport's response header timeout; when that is 0 too, each of up
  // to kMaxRetry attempts waits as long as the transport does.
  std::chrono::milliseconds callTimeout{0};
};

// The lazy, seekable stream GetObject returns. Nothing is sent until the
// first read, stat or readAt. It is one base::Reader (a ReadCloser), so it
// passes to readAll and friends without a cast.
class Object : public base::ReadCloser, public base::ReaderAt {
 public:
  // Moves the read position to offset (from the start); the next read asks
  // the store from there.
  virtual base::Error seek(int64_t offset) = 0;
  virtual base::Result<ObjectInfo> stat() = 0;
};

// A pull-based listing: each next() gives one record; the next page is
// fetched only when the current one is used up. nullopt ends the listing;
// a record with Err set is the last one.
class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  virtual std::optional<ObjectInfo> next() = 0;
};

// The most objects one multi-object delete may name (the S3 limit).
inline constexpr size_t kMaxRemoveObjects = 1000;

class Client {
 public:
  virtual ~Client() = default;

  // Object operations.
  virtual std::unique_ptr<ObjectLister> ListObjects(const base::Context& ctx, const std::string& bucket,
                                                    const ListObjectsOptions& opts) = 0;
  virtual base::Result<std::unique_ptr<Object>> GetObject(const base::Context& ctx, const std::string& bucket,
                                                          const std::string& key, const GetObjectOptions& opts) = 0;
  virtual base::Result<ObjectInfo> StatObject(const base::Context& ctx, const std::string& bucket,
                                              const std::string& key, const GetObjectOptions& opts) = 0;
  virtual base::Error RemoveObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                   const RemoveObjectOptions& opts) = 0;
  // Multi-object delete (POST ?delete in quiet mode) of at most
  // kMaxRemoveObjects objects in one request. The result lists the objects
  // the store did not remove, each with its error; a failure of the request
  // itself is the error. No objects: no request.
  virtual base::Result<std::vector<RemoveObjectError>> RemoveObjects(const base::Context& ctx,
                                                                     const std::string& bucket,
                                                                     const std::vector<ObjectToRemove>& objects) = 0;
  // True when the bucket exists; a NoSuchBucket answer is false and no error.
  virtual std::pair<bool, base::Error> BucketExists(const base::Context& ctx, const std::string& bucket) = 0;
  virtual base::Result<std::string> PresignedGetObject(const base::Context& ctx, const std::string& bucket,
                                                       const std::string& key, std::chrono::seconds expiry,
                                                       const QueryValues& query) = 0;
  virtual base::Result<std::string> Presign(const base::Context& ctx, const std::string& method,
                                            const std::string& bucket, const std::string& key,
                                            std::chrono::seconds expiry, const QueryValues& query,
                                            const base::Headers& extraHeaders) = 0;

  // Uploads. size is the exact byte count, or -1 when unknown. A reader that
  // is also a base::ReaderAt is uploaded in parallel parts; one that is a
  // base::SeekableReader can be replayed on retry. Both are read from their
  // offset 0. Over plain HTTP a request of up to 16 MiB from such a reader
  // is read twice, once to hash it for the signature and once to send it;
  // larger ones, and plain streams, are read once and sent aws-chunked,
  // signed chunk by chunk.
  virtual base::Result<UploadInfo> PutObject(const base::Context& ctx, const std::string& bucket,
                                             const std::string& key, base::Reader& reader, int64_t size,
                                             const PutObjectOptions& opts) = 0;

  // Low-level multipart calls.
  virtual base::Result<std::string> NewMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                       const std::string& key, const PutObjectOptions& opts) = 0;
  virtual base::Result<ObjectPart> PutObjectPart(const base::Context& ctx, const std::string& bucket,
                                                 const std::string& key, const std::string& uploadID,
                                                 int partNumber, base::Reader& data, int64_t size) = 0;
  virtual base::Result<ListObjectPartsResult> ListObjectParts(const base::Context& ctx, const std::string& bucket,
                                                              const std::string& key, const std::string& uploadID,
                                                              int partNumberMarker, int maxParts) = 0;
  virtual base::Result<UploadInfo> CompleteMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                           const std::string& key, const std::string& uploadID,
                                                           std::vector<CompletePart> parts,
                                                           const PutObjectOptions& opts) = 0;
  virtual base::Error AbortMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                           const std::string& key, const std::string& uploadID) = 0;

  // A copy of `from` to `to` inside the bucket, the bytes never leaving the
  // store: one request up to 5 GiB, a multipart copy of ranges beyond.
  virtual base::Result<UploadInfo> CopyObject(const base::Context& ctx, const std::string& bucket,
                                              const std::string& from, const std::string& to,
                                              const PutObjectOptions& opts) = 0;
  // The multipart uploads below a prefix that were started and neither
  // completed nor aborted (all pages).
  virtual base::Result<std::vector<PendingUpload>> ListMultipartUploads(const base::Context& ctx,
                                                                        const std::string& bucket,
                                                                        const std::string& prefix) = 0;

  // "http://host:port" as built at construction.
  virtual std::string EndpointURL() const = 0;
};

// Builds a client for `endpoint` (host or host:port, no scheme). A null
// options record fails with "no options provided".
base::Result<std::shared_ptr<Client>> New(const std::string& endpoint, const Options* opts);
// The second handle, for the low-level multipart and presign calls.
inline base::Result<std::shared_ptr<Client>> NewCore(const std::string& endpoint, const Options* opts) {
  return New(endpoint, opts);
}

}  // namespace s3
