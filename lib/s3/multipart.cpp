// The low-level multipart calls: create, upload part, list parts, complete,
// abort.
#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/log.h"
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/put_options.h"
#include "s3/readers.h"
#include "s3/response.h"
#include "s3/xml.h"

namespace s3 {

namespace {

// Reports the bucket's failure before the key's; an Error that tests false means both names
// passed. The calls in this file run it before they build a request, so a bad name never reaches
// the store.
base::Error checkNames(const std::string& bucket, const std::string& key) {
  if (auto e = checkValidBucketName(bucket)) return e;
  return checkValidObjectName(key);
}

// The ETag a store gives the object of a completed multipart upload: the
// MD5 of the parts' binary MD5s, "-" and the number of parts. Empty when a
// part's ETag is not a plain MD5.
std::string multipartETag(const std::vector<CompletePart>& parts) {
  // Holds raw digest bytes, 16 per part, not hex text. The order of the parts changes the result,
  // so the list must already be sorted by part number, as completeUpload leaves it.
  std::string digests;
  for (const auto& p : parts) {
    std::string hex = p.ETag;
    // Part ETags may come straight from a caller of CompleteMultipartUpload, still in their header
    // quotes; those from uploadPart are already bare.
    if (hex.size() >= 2 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, hex.size() - 2);
    // An MD5 is 32 hex digits. One part with another length makes the whole result empty, which
    // sends completedMeanwhile to its weaker suffix check.
    if (hex.size() != 32) return {};
    for (size_t i = 0; i < 32; i += 2) {
      auto byte = std::stoi(hex.substr(i, 2), nullptr, 16);
      digests.push_back(static_cast<char>(byte));
    }
  }
  return base::hexEncode(base::md5(digests)) + "-" + std::to_string(parts.size());
}

// The cast matters because isxdigit is undefined for negative values, which bytes above 127 are
// where char is signed. An empty view counts as hex.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A completion the store no longer knows: NoSuchUpload, or NoSuchKey from
// stores (Ceph RGW) that answer that for a finished upload.
bool isGoneUpload(const base::Error& err) {
  const ErrorResponse* er = findErrorResponse(err);
  // An error without an ErrorResponse never counts as gone. NoSuchKey needs the 404 as well, while
  // NoSuchUpload is enough by its code alone.
  return er && (er->Code == "NoSuchUpload" || (er->Code == "NoSuchKey" && er->StatusCode == 404));
}

}  // namespace

// Opens an upload and returns the ID that the part, list, complete and abort calls need. The
// object's option headers go out here, and the caller must later complete or abort the upload.
base::Result<std::string> ClientImpl::NewMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                         const std::string& key, const PutObjectOptions& opts) {
  if (auto e = checkNames(bucket, key)) return base::Fail(e);
  if (auto e = validatePutOptions(opts)) return base::Fail(e);
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  // A query key with an empty value: its presence on a POST is what asks S3 to start a multipart
  // upload.
  meta.queryValues["uploads"] = {""};
  meta.customHeader = putOptionHeaders(opts);
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  // Each request that reaches the store opens an upload; one whose answer
  // was lost would stay open unseen, so it is not sent twice.
  meta.idempotent = false;
  auto ex = executeMethod(ctx, "POST", std::move(meta));
  if (ex.err) return base::Fail(ex.err);
  if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, key));
  auto body = readBody(ex.resp->body(), kMaxResultBody);
  if (!body) return base::Fail(body.error());
  auto id = xml::parseInitiateMultipartUpload(*body);
  if (!id) return base::Fail(id.error());
  // uploadPart, completeUpload and AbortMultipartUpload all refuse an empty ID, so such an upload
  // could be neither continued nor removed.
  if (id->empty()) return base::Fail(base::Errorf("store answered an empty upload ID"));
  return *id;
}

// Sends one part and returns the record a completion is built from. The request holds only a
// pointer to data, so the reader must live until this returns, and it should deliver exactly size
// bytes because size is declared as the content length.
base::Result<ObjectPart> ClientImpl::uploadPart(const base::Context& ctx, const std::string& bucket,
                                                const std::string& key, const std::string& uploadID, int partNumber,
                                                base::Reader& data, int64_t size) {
  if (auto e = checkNames(bucket, key)) return base::Fail(e);
  if (partNumber <= 0) return base::Fail(errInvalidArgument("Part number cannot be negative or equal to zero."));
  if (uploadID.empty()) return base::Fail(errInvalidArgument("UploadID cannot be empty."));
  // Zero passes: an empty part is allowed.
  if (size < 0) return base::Fail(errInvalidArgument("Part size cannot be negative."));
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.queryValues["partNumber"] = {std::to_string(partNumber)};
  meta.queryValues["uploadId"] = {uploadID};
  meta.contentBody = &data;
  meta.contentLength = size;
  // The body is a stream whose digest is not known yet, so this flag is set where the other calls
  // here fill contentSHA256Hex.
  meta.streamSha256 = true;
  auto ex = executeMethod(ctx, "PUT", std::move(meta));
  if (ex.err) return base::Fail(ex.err);
  if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, key));
  ObjectPart part;
  // Number and size are the caller's arguments; only the ETag and the checksums come from the
  // store's answer.
  part.PartNumber = partNumber;
  part.Size = size;
  part.ETag = base::unquote(ex.resp->headers.get("ETag"));
  part.ChecksumCRC32 = ex.resp->headers.get("x-amz-checksum-crc32");
  part.ChecksumCRC32C = ex.resp->headers.get("x-amz-checksum-crc32c");
  part.ChecksumSHA1 = ex.resp->headers.get("x-amz-checksum-sha1");
  part.ChecksumSHA256 = ex.resp->headers.get("x-amz-checksum-sha256");
  part.ChecksumCRC64NVME = ex.resp->headers.get("x-amz-checksum-crc64nvme");
  return part;
}

base::Result<ObjectPart> ClientImpl::PutObjectPart(const base::Context& ctx, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadID,
                                                   int partNumber, base::Reader& data, int64_t size) {
  // Exactly size bytes; a seekable source can be sent again on a retry.
  if (auto* seekable = dynamic_cast<base::SeekableReader*>(&data)) {
    SectionReader section(*seekable, size);
    return uploadPart(ctx, bucket, key, uploadID, partNumber, section, size);
  }
  // This source cannot be rewound, so bytes an attempt has read are gone for the next one.
  LimitedReader limited(data, size);
  return uploadPart(ctx, bucket, key, uploadID, partNumber, limited, size);
}

// Fetches one page and does not loop; for more, the caller asks again with a higher marker. S3
// lists the parts numbered above the marker, so 0 starts at the first.
base::Result<ListObjectPartsResult> ClientImpl::ListObjectParts(const base::Context& ctx, const std::string& bucket,
                                                                const std::string& key, const std::string& uploadID,
                                                                int partNumberMarker, int maxParts) {
  if (auto e = checkNames(bucket, key)) return base::Fail(e);
  if (uploadID.empty()) return base::Fail(errInvalidArgument("UploadID cannot be empty."));
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.queryValues["uploadId"] = {uploadID};
  meta.queryValues["part-number-marker"] = {std::to_string(partNumberMarker)};
  // Zero or less leaves the parameter out, and the store chooses the page size.
  if (maxParts > 0) meta.queryValues["max-parts"] = {std::to_string(maxParts)};
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  auto ex = executeMethod(ctx, "GET", std::move(meta));
  if (ex.err) return base::Fail(ex.err);
  if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, key));
  auto body = readBody(ex.resp->body(), kMaxResultBody);
  if (!body) return base::Fail(body.error());
  return xml::parseListParts(*body);
}

// Takes the parts by value because it sorts them. It never aborts the upload on failure;
// finishUpload does that for the PutObject flows.
base::Result<UploadInfo> ClientImpl::completeUpload(const base::Context& ctx, const std::string& bucket,
                                                    const std::string& key, const std::string& uploadID,
                                                    std::vector<CompletePart> parts, const PutObjectOptions& opts) {
  if (auto e = checkNames(bucket, key)) return base::Fail(e);
  if (uploadID.empty()) return base::Fail(errInvalidArgument("UploadID cannot be empty."));
  // Parallel workers append parts as they finish, for example 2, 1, 3, but S3 wants them
  // ascending, and multipartETag relies on the same order.
  std::sort(parts.begin(), parts.end(),
            [](const CompletePart& a, const CompletePart& b) { return a.PartNumber < b.PartNumber; });
  // After sorting, index i must hold number i + 1. Parts 1, 2, 4 fail with "Missing part number
  // 3"; a duplicate as in 1, 1, 2 fails at the second entry with "Missing part number 2".
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].PartNumber != static_cast<int>(i + 1))
      return base::Fail(errInvalidArgument("Missing part number " + std::to_string(i + 1)));

  std::string body = xml::completeMultipartUploadBody(parts);
  base::StringReader reader(body);
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.queryValues["uploadId"] = {uploadID};
  meta.customHeader = putOptionHeaders(opts);
  // Only a pointer is stored, so reader and the body text under it must stay in scope until
  // executeMethod returns.
  meta.contentBody = &reader;
  meta.contentLength = static_cast<int64_t>(body.size());
  meta.contentSHA256Hex = base::sha256Hex(body);
  // S3 can answer a completion with status 200 and still put an error document in the body, so the
  // status alone does not prove success.
  meta.expect200OKWithError = true;
  auto ex = executeMethod(ctx, "POST", std::move(meta));
  // On a first attempt a missing upload is a real error, such as a wrong or aborted ID. Only after
  // a retry can it mean that the upload was already completed.
  if (ex.err && ex.attempts > 1 && isGoneUpload(ex.err)) {
    // An earlier attempt may have completed the upload and lost its answer.
    if (auto info = completedMeanwhile(ctx, bucket, key, parts)) return *info;
    return base::Fail(ex.err);
  }
  if (ex.err) return base::Fail(ex.err);
  if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, key));
  auto text = readBody(ex.resp->body(), kMaxResultBody);
  if (!text) return base::Fail(text.error());
  auto info = xml::parseCompleteMultipartUpload(*text);
  if (!info) return base::Fail(info.error());
  info->VersionID = ex.resp->headers.get("X-Amz-Version-Id");
  if (info->Bucket.empty()) info->Bucket = bucket;
  if (info->Key.empty()) info->Key = key;

  // Some stores answer an empty ETag; the object itself has it.
  if (info->ETag.empty()) {
    auto stat = StatObject(ctx, bucket, key, {});
    if (!stat) return base::Fail(stat.error());
    info->ETag = stat->ETag;
    info->Size = stat->Size;
    info->LastModified = stat->LastModified;
    // A version ID from the completion's own answer wins over the one read from the object
    // afterwards.
    if (info->VersionID.empty()) info->VersionID = stat->VersionID;
  }
  return info;
}

// Looks at the object now stored under the key to decide whether an earlier attempt succeeded.
// nullopt means this could not be shown, also when the stat fails, and completeUpload then returns
// its original error.
std::optional<UploadInfo> ClientImpl::completedMeanwhile(const base::Context& ctx, const std::string& bucket,
                                                         const std::string& key,
                                                         const std::vector<CompletePart>& parts) {
  auto stat = StatObject(ctx, bucket, key, {});
  if (!stat) return std::nullopt;
  // The object must be this upload's: its ETag names the same parts (or,
  // for part ETags that are not MD5s, at least as many of them).
  const std::string want = multipartETag(parts);
  // The dash belongs to the comparison: with 3 parts the suffix is "-3", which an ETag ending in
  // "-13" does not match.
  const std::string suffix = "-" + std::to_string(parts.size());
  // Hex case may differ between stores, hence the comparison without case. In the fallback,
  // endsWith must come first: it guarantees the ETag is at least as long as the suffix, so the
  // subtraction cannot wrap.
  const bool ours = !want.empty() ? base::equalsIgnoreCase(stat->ETag, want)
                                  : base::endsWith(stat->ETag, suffix) &&
                                        isHex(std::string_view(stat->ETag).substr(0, stat->ETag.size() - suffix.size()));
  if (!ours) return std::nullopt;
  TLOG("store: upload of " + bucket + "/" + key + " was completed by an earlier attempt whose answer was lost");
  UploadInfo info;
  info.Bucket = bucket;
  info.Key = key;
  info.ETag = stat->ETag;
  info.Size = stat->Size;
  info.LastModified = stat->LastModified;
  info.VersionID = stat->VersionID;
  return info;
}

// A failure here leaves the upload as it is; the caller decides whether to try again or abort.
base::Result<UploadInfo> ClientImpl::CompleteMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                             const std::string& key, const std::string& uploadID,
                                                             std::vector<CompletePart> parts,
                                                             const PutObjectOptions& opts) {
  return completeUpload(ctx, bucket, key, uploadID, std::move(parts), opts);
}

base::Error ClientImpl::AbortMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                             const std::string& key, const std::string& uploadID) {
  if (auto e = checkNames(bucket, key)) return e;
  if (uploadID.empty()) return errInvalidArgument("UploadID cannot be empty.");
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.queryValues["uploadId"] = {uploadID};
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  auto ex = executeMethod(ctx, "DELETE", std::move(meta));
  if (ex.err) return ex.err;
  // S3 answers a successful abort with 204 No Content; any other status, even 200, is returned as
  // an error.
  if (ex.resp->status != 204) return unexpectedAnswer(*ex.resp, bucket, key);
  return {};
}

// Hands cause back whatever the abort does, so callers can clean up and report the first failure
// in one expression. A failed abort is only logged.
base::Error ClientImpl::abortAfter(const std::string& bucket, const std::string& key, const std::string& uploadID,
                                   base::Error cause) {
  // The caller's context may be the reason for the failure; clean up anyway.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  if (auto e = AbortMultipartUpload(ctx, bucket, key, uploadID))
    TLOG("store: aborting upload " + uploadID + " of " + bucket + "/" + key + " failed: " + e.text());
  return cause;
}

}  // namespace s3
