// Presigned URLs.
#include <array>

#include "s3/core.h"
#include "s3/errors.h"

namespace s3 {

namespace {
constexpr int64_t kMaxPresignExpiry = 604800;  // 7 days

// The URLs this thread presigned last (without a query or headers of the
// caller's). A presigned URL names its second (X-Amz-Date): under load the
// same file is asked many times a second, and each time it is the same
// URL, which signing cost a fifth of a resolve (a request's builder, the
// canonical request, five HMACs). Per thread, so asking it takes no lock.
struct PresignMemo {
  uint64_t client = 0;  // 0: empty
  int64_t second = 0;
  int64_t expires = 0;
  std::string method;
  std::string bucket;
  std::string key;
  std::string url;
};
constexpr size_t kPresignMemo = 4;
struct PresignMemos {
  std::array<PresignMemo, kPresignMemo> slots;
  size_t next = 0;  // the slot the next miss takes
};
thread_local PresignMemos presignMemos;
}  // namespace

base::Result<std::string> ClientImpl::presignURL(const base::Context& ctx, const std::string& method,
                                                 const std::string& bucket, const std::string& key,
                                                 std::chrono::seconds expiry, const QueryValues& query,
                                                 const base::Headers& extraHeaders) {
  if (method.empty()) return base::Fail(errInvalidArgument("method cannot be empty."));
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  int64_t seconds = expiry.count();
  if (seconds < 1) return base::Fail(errInvalidArgument("Expires cannot be lesser than 1 second."));
  if (seconds > kMaxPresignExpiry) return base::Fail(errInvalidArgument("Expires cannot be greater than 7 days."));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const int64_t second = now.time_since_epoch().count();
  const bool memoized = query.empty() && extraHeaders.empty();
  if (memoized) {
    for (const auto& m : presignMemos.slots) {
      if (m.client == presignID_ && m.second == second && m.expires == seconds && m.key == key &&
          m.bucket == bucket && m.method == method)
        return m.url;
    }
  }
  RequestMetadata meta;
  meta.signedAt = now;
  meta.presignURL = true;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.expires = seconds;
  meta.queryValues = query;
  meta.extraPresignHeader = extraHeaders;
  auto built = newRequest(ctx, method, meta);
  if (!built) return base::Fail(built.error());
  if (memoized) {
    PresignMemo& m = presignMemos.slots[presignMemos.next];
    presignMemos.next = (presignMemos.next + 1) % kPresignMemo;
    m = PresignMemo{presignID_, second, seconds, method, bucket, key, built->req.url};
  }
  return std::move(built->req.url);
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
