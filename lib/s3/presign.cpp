// Presigned URLs.
#include "s3/core.h"
#include "s3/errors.h"

namespace s3 {

namespace {
constexpr int64_t kMaxPresignExpiry = 604800;  // 7 days
}

// Sends nothing to the bucket's object itself: newRequest builds the request in presign mode, and
// only its URL is kept. The key is not checked here, so callers that need a valid object name must
// check it first, as PresignedGetObject does.
base::Result<std::string> ClientImpl::presignURL(const base::Context& ctx, const std::string& method,
                                                 const std::string& bucket, const std::string& key,
                                                 std::chrono::seconds expiry, const QueryValues& query,
                                                 const base::Headers& extraHeaders) {
  if (method.empty()) return base::Fail(errInvalidArgument("method cannot be empty."));
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  // The expiry is counted in whole seconds, and both ends of the range are accepted: 1 and 604800
  // pass, 0 and 604801 are refused.
  int64_t seconds = expiry.count();
  if (seconds < 1) return base::Fail(errInvalidArgument("Expires cannot be lesser than 1 second."));
  if (seconds > kMaxPresignExpiry) return base::Fail(errInvalidArgument("Expires cannot be greater than 7 days."));
  RequestMetadata meta;
  meta.presignURL = true;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.expires = seconds;
  meta.queryValues = query;
  meta.extraPresignHeader = extraHeaders;
  auto built = newRequest(ctx, method, meta);
  if (!built) return base::Fail(built.error());
  return built->req.url;
}

// Adds no checks of its own, so the method and key go through as the caller gave them.
base::Result<std::string> ClientImpl::Presign(const base::Context& ctx, const std::string& method,
                                              const std::string& bucket, const std::string& key,
                                              std::chrono::seconds expiry, const QueryValues& query,
                                              const base::Headers& extraHeaders) {
  return presignURL(ctx, method, bucket, key, expiry, query, extraHeaders);
}

base::Result<std::string> ClientImpl::PresignedGetObject(const base::Context& ctx, const std::string& bucket,
                                                         const std::string& key, std::chrono::seconds expiry,
                                                         const QueryValues& query) {
  // A download needs an object, so the name is checked here before presignURL, which would let a
  // bad one through to newRequest.
  if (auto e = checkValidObjectName(key)) return base::Fail(e);
  return presignURL(ctx, "GET", bucket, key, expiry, query, {});
}

}  // namespace s3
