// The request core of the store client: addressing, signing, sending with
// retries, bucket-region discovery. The object operations are members of
// ClientImpl defined in their own files (list.cpp, get_object.cpp, ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/headers.h"
#include "base/io.h"
#include "httpc/client.h"
#include "s3/client.h"
#include "s3/endpoint.h"
#include "s3/signer.h"
#include "s3/types.h"

namespace s3 {

// The description of one request.
struct RequestMetadata {
  bool presignURL = false;
  std::string bucketName;
  std::string objectName;
  QueryValues queryValues;
  base::Headers customHeader;
  base::Headers extraPresignHeader;
  int64_t expires = 0;         // seconds, presign only
  std::string bucketLocation;  // region to use; discovered when empty
  base::Reader* contentBody = nullptr;
  int64_t contentLength = 0;  // -1: unknown (chunked transfer encoding)
  std::string contentMD5Base64;
  std::string contentSHA256Hex;
  bool streamSha256 = false;  // the body may be sent with a streaming signature
  bool expect200OKWithError = false;
  // The bucket-location request itself: no region correction.
  bool locationRequest = false;
  // Sending the request twice has the effect of sending it once. A request
  // that is not (creating a multipart upload) is not sent again once it may
  // have reached the store, since a lost answer would leave an upload
  // nobody knows of.
  bool idempotent = true;
  // When the request is signed; now when unset.
  std::optional<std::chrono::system_clock::time_point> signedAt;
};

// The outcome of executeMethod: the last response (an error answer's body is
// buffered and stays readable) and the error, if any.
struct Exchange {
  std::unique_ptr<httpc::Response> resp;
  base::Error err;
  int attempts = 0;  // requests sent
};

// One request ready to send, or the presigned URL.
struct BuiltRequest {
  httpc::Request req;
  // The aws-chunked encoder of a streamed body; it must outlive the response.
  std::unique_ptr<base::Reader> bodyEncoder;
  std::string region;
};

// The User-Agent of every request: "Velmo (OS; ARCH) velmo-sdk/v7.0.95".
const std::string& userAgent();

// Retry policy.
inline constexpr int kMaxRetry = 10;
// The wait before the attempt after attempt n (from 0): d = min(1 s,
// 200 ms * 2^n), reduced by full jitter u in [0, 1): d - u * d.
std::chrono::nanoseconds retryDelay(int attempt, double u);
bool isRetryableCode(std::string_view code);
bool isRetryableStatus(int status);
// Transport errors: cancellation and deadlines only while ctx is live,
// unknown certificate authorities and plain-HTTP answers to HTTPS never,
// everything else always.
bool isRequestErrorRetryable(const base::Context& ctx, const base::Error& err);

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(Endpoint ep, const Options& opts);

  // --- request core ---
  Exchange executeMethod(const base::Context& ctx, const std::string& method, RequestMetadata meta);
  base::Result<BuiltRequest> newRequest(const base::Context& ctx, const std::string& method,
                                        const RequestMetadata& meta);
  base::Result<std::string> getBucketLocation(const base::Context& ctx, const std::string& bucket);
  // The cached region of a bucket, "" when none.
  std::string cachedLocation(const std::string& bucket) const;
  void setCachedLocation(const std::string& bucket, const std::string& region);

  // --- object operations ---
  std::unique_ptr<ObjectLister> ListObjects(const base::Context& ctx, const std::string& bucket,
                                            const ListObjectsOptions& opts) override;
  base::Result<std::unique_ptr<Object>> GetObject(const base::Context& ctx, const std::string& bucket,
                                                  const std::string& key, const GetObjectOptions& opts) override;
  base::Result<ObjectInfo> StatObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                      const GetObjectOptions& opts) override;
  base::Error RemoveObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                           const RemoveObjectOptions& opts) override;
  base::Result<std::vector<RemoveObjectError>> RemoveObjects(const base::Context& ctx, const std::string& bucket,
                                                             const std::vector<ObjectToRemove>& objects) override;
  std::pair<bool, base::Error> BucketExists(const base::Context& ctx, const std::string& bucket) override;
  base::Result<std::string> PresignedGetObject(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, std::chrono::seconds expiry,
                                               const QueryValues& query) override;
  base::Result<std::string> Presign(const base::Context& ctx, const std::string& method, const std::string& bucket,
                                    const std::string& key, std::chrono::seconds expiry, const QueryValues& query,
                                    const base::Headers& extraHeaders) override;

  // --- uploads ---
  base::Result<UploadInfo> PutObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                     base::Reader& reader, int64_t size, const PutObjectOptions& opts) override;
  base::Result<std::string> NewMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, const PutObjectOptions& opts) override;
  base::Result<ObjectPart> PutObjectPart(const base::Context& ctx, const std::string& bucket,
                                         const std::string& key, const std::string& uploadID, int partNumber,
                                         base::Reader& data, int64_t size) override;
  base::Result<ListObjectPartsResult> ListObjectParts(const base::Context& ctx, const std::string& bucket,
                                                      const std::string& key, const std::string& uploadID,
                                                      int partNumberMarker, int maxParts) override;
  base::Result<UploadInfo> CompleteMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadID,
                                                   std::vector<CompletePart> parts,
                                                   const PutObjectOptions& opts) override;
  base::Error AbortMultipartUpload(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                   const std::string& uploadID) override;

  base::Result<UploadInfo> CopyObject(const base::Context& ctx, const std::string& bucket, const std::string& from,
                                      const std::string& to, const PutObjectOptions& opts) override;
  base::Result<std::vector<PendingUpload>> ListMultipartUploads(const base::Context& ctx, const std::string& bucket,
                                                                const std::string& prefix) override;

  std::string EndpointURL() const override { return ep_.url(); }

  const Endpoint& endpoint() const { return ep_; }

 private:
  double jitter();
  // What became of one attempt of executeMethod: the call's answer, or a
  // failure worth another attempt (retry).
  struct Attempt {
    Exchange ex;
    bool retry = false;
  };
  // The store's answer to one attempt judged: a success (unless the error
  // document of a 200 says otherwise), or an error answer read, converted
  // and kept readable, tried again where the region or the code says so.
  Attempt judgeAnswer(std::unique_ptr<httpc::Response> resp, RequestMetadata& meta);
  // Region correction of an error answer that names the bucket's region
  // (only while the region is discovered): nullopt when the answer is not
  // about the region, else whether to try again there.
  std::optional<bool> correctRegion(const ErrorResponse& er, RequestMetadata& meta);
  base::Result<std::string> fetchBucketLocation(const base::Context& ctx, const std::string& bucket);
  base::Result<std::string> presignURL(const base::Context& ctx, const std::string& method,
                                       const std::string& bucket, const std::string& key,
                                       std::chrono::seconds expiry, const QueryValues& query,
                                       const base::Headers& extraHeaders);

  // Upload flows (put_object.cpp).
  base::Result<UploadInfo> putObjectDo(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                       base::Reader& reader, int64_t size, const PutObjectOptions& opts);
  base::Result<UploadInfo> putMultipartSequential(const base::Context& ctx, const std::string& bucket,
                                                  const std::string& key, base::Reader& reader, int64_t size,
                                                  const PutObjectOptions& opts);
  base::Result<UploadInfo> putMultipartParallel(const base::Context& ctx, const std::string& bucket,
                                                const std::string& key, base::ReaderAt& reader, int64_t size,
                                                const PutObjectOptions& opts);
  base::Result<UploadInfo> putMultipartUnknown(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, base::Reader& reader,
                                               const PutObjectOptions& opts);
  base::Result<ObjectPart> uploadPart(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& uploadID, int partNumber, base::Reader& data,
                                      int64_t size);
  // Checks the byte count (size -1: unknown, not checked), then completes
  // the upload; any failure aborts it.
  base::Result<UploadInfo> finishUpload(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                        const std::string& uploadID, std::vector<CompletePart> done, int64_t sent,
                                        int64_t size, const PutObjectOptions& opts);
  base::Result<UploadInfo> completeUpload(const base::Context& ctx, const std::string& bucket,
                                          const std::string& key, const std::string& uploadID,
                                          std::vector<CompletePart> parts, const PutObjectOptions& opts);
  // After a retried completion the store no longer knows: the object, when
  // it is there and its ETag names exactly these parts.
  std::optional<UploadInfo> completedMeanwhile(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, const std::vector<CompletePart>& parts);
  // Aborts after a failure (with a context of its own, so a cancelled
  // caller still cleans up) and returns the failure.
  base::Error abortAfter(const std::string& bucket, const std::string& key, const std::string& uploadID,
                         base::Error cause);

  Endpoint ep_;
  sigv4::Credentials cred_;
  // Tells this client's presigned URLs apart from another's in the
  // per-thread memo of presignURL (an address may be taken again).
  const uint64_t presignID_;
  std::shared_ptr<httpc::Transport> transport_;
  std::string region_;  // fixed region, "" discovers
  std::chrono::milliseconds callTimeout_{0};  // 0: none

  // Bucket-location cache, with one fetch in flight per bucket.
  struct Flight;
  mutable std::shared_mutex cacheMu_;
  std::map<std::string, std::string> locationCache_;
  std::mutex flightMu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;

  std::mutex randMu_;
  std::mt19937_64 rand_;
};

}  // namespace s3
