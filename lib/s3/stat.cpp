// StatObject, RemoveObject and BucketExists.
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/object_info.h"
#include "s3/response.h"

namespace s3 {

// Checks or deletes one object, or probes one bucket, with a single body-less HEAD or DELETE
// request. Each method validates the names before anything is sent, fills a RequestMetadata, hands
// it to executeMethod and then judges the outcome in two steps: first the error, then the exact
// status. The response is dereferenced without a null check only once the error is known to be
// empty.
base::Result<ObjectInfo> ClientImpl::StatObject(const base::Context& ctx, const std::string& bucket,
                                                const std::string& key, const GetObjectOptions& opts) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (auto e = checkValidObjectName(key)) return base::Fail(e);
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  if (!opts.VersionID.empty()) meta.queryValues["versionId"] = {opts.VersionID};
  auto ex = executeMethod(ctx, "HEAD", std::move(meta));
  if (ex.err) {
    // A delete marker answers 405 and says so in a header.
    if (ex.resp && ex.resp->status == 405 && ex.resp->headers.get("X-Amz-Delete-Marker") == "true") {
      // A HEAD answer carries no body to parse an error from, so the record is built from the
      // arguments and the response headers.
      ErrorResponse r;
      r.StatusCode = 405;
      r.Code = "MethodNotAllowed";
      r.Message = std::string(standardMessage("MethodNotAllowed"));
      r.BucketName = bucket;
      r.Key = key;
      r.RequestID = ex.resp->headers.get("x-amz-request-id");
      r.HostID = ex.resp->headers.get("x-amz-id-2");
      r.Region = ex.resp->headers.get("x-amz-bucket-region");
      r.Server = ex.resp->headers.get("Server");
      return base::Fail(toError(std::move(r)));
    }
    return base::Fail(ex.err);
  }
  if (ex.resp->status != 200 && ex.resp->status != 206) return base::Fail(unexpectedAnswer(*ex.resp, bucket, key));
  return objectInfoFromHeaders(ex.resp->headers, bucket, key);
}

base::Error ClientImpl::RemoveObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                     const RemoveObjectOptions& opts) {
  if (auto e = checkValidBucketName(bucket)) return e;
  if (auto e = checkValidObjectName(key)) return e;
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  // With no version given the parameter is left out, and a versioned bucket then gains a delete
  // marker instead of losing data.
  if (!opts.VersionID.empty()) meta.queryValues["versionId"] = {opts.VersionID};
  if (opts.ForceDelete) meta.customHeader.set("x-velmo-force-delete", "true");
  if (opts.GovernanceBypass) meta.customHeader.set("X-Amz-Bypass-Governance-Retention", "true");
  auto ex = executeMethod(ctx, "DELETE", std::move(meta));
  if (ex.err) return ex.err;
  // Only 204 counts as removed; even a 200 is returned as an error.
  if (ex.resp->status != 204) return unexpectedAnswer(*ex.resp, bucket, key);
  return {};
}

std::pair<bool, base::Error> ClientImpl::BucketExists(const base::Context& ctx, const std::string& bucket) {
  if (auto e = checkValidBucketName(bucket)) return {false, e};
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  auto ex = executeMethod(ctx, "HEAD", std::move(meta));
  if (ex.err) {
    // Only NoSuchBucket, even inside a wrapping error, means a definite no. Any other failure
    // returns false together with its error, so callers must check the error before trusting the
    // flag.
    if (const ErrorResponse* er = findErrorResponse(ex.err); er && er->Code == "NoSuchBucket") return {false, {}};
    return {false, ex.err};
  }
  if (ex.resp->status != 200) return {false, unexpectedAnswer(*ex.resp, bucket, "")};
  return {true, {}};
}

}  // namespace s3
