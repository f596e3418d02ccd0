// CopyObject (server-side copies) and ListMultipartUploads.
#include <algorithm>

#include "base/strings.h"
#include "s3/core.h"
#include "s3/encode.h"
#include "s3/errors.h"
#include "s3/part_info.h"
#include "s3/put_options.h"
#include "s3/response.h"
#include "s3/xml.h"

namespace s3 {

namespace {

// The largest object one CopyObject request may copy (the S3 limit).
constexpr int64_t kMaxSingleCopy = int64_t{5} << 30;

// The header value is a path, encoded as one string with its slashes kept: bucket "data" and key
// "a b/c" give "/data/a%20b/c".
std::string copySource(const std::string& bucket, const std::string& key) {
  return EncodePath("/" + bucket + "/" + key);
}

// The part size of a multipart copy: parts of at least 512 MiB and few
// enough for the part limit.
int64_t copyPartSize(int64_t size) {
  // The division rounds up, so a short last part counts as a part too. A 6 GiB source needs 12
  // parts of 512 MiB; the size doubles only while that count is over the limit.
  int64_t part = int64_t{512} << 20;
  while ((size + part - 1) / part > kMaxPartsCount) part *= 2;
  // Doubling goes from 4 GiB straight to 8 GiB, past what one copy request may take, hence the cap
  // at 5 GiB.
  return std::min(part, kMaxSingleCopy);
}

// Undoes the URL encoding of a listing, but only when the store said it applied one. A key that
// does not decode is returned as it came, so one odd name does not fail the whole listing.
std::string decodeKey(const std::string& key, bool encoded) {
  if (!encoded) return key;
  std::string out;
  if (!base::percentDecode(key, out, true)) return key;
  return out;
}

}  // namespace

// Copies within one bucket, without the data passing through the client. The source is looked up
// first: its size picks between one request and a multipart copy, and its ETag ties every later
// request to the content that was measured.
base::Result<UploadInfo> ClientImpl::CopyObject(const base::Context& ctx, const std::string& bucket,
                                                const std::string& from, const std::string& to,
                                                const PutObjectOptions& opts) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (auto e = checkValidObjectName(from)) return base::Fail(e);
  if (auto e = checkValidObjectName(to)) return base::Fail(e);
  auto source = StatObject(ctx, bucket, from, {});
  if (!source) return base::Fail(source.error());

  // A source of exactly 5 GiB still goes in one request; one byte more takes the multipart path.
  if (source->Size <= kMaxSingleCopy) {
    RequestMetadata meta;
    meta.bucketName = bucket;
    meta.objectName = to;
    meta.customHeader = putOptionHeaders(opts);
    meta.customHeader.del("Content-Type");
    meta.customHeader.set("x-amz-copy-source", copySource(bucket, from));
    // If the source is overwritten between the lookup and the copy, its ETag no longer matches and
    // the store refuses the copy, so the size reported below belongs to the copied content.
    meta.customHeader.set("x-amz-copy-source-if-match", source->ETag);
    // By default S3 carries the source's metadata over and ignores metadata sent with the copy;
    // REPLACE makes it take the caller's.
    if (!opts.UserMetadata.empty()) meta.customHeader.set("x-amz-metadata-directive", "REPLACE");
    meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
    // S3 can start a copy's answer with status 200 and still report a failure in the body, so the
    // status alone does not prove success.
    meta.expect200OKWithError = true;
    auto ex = executeMethod(ctx, "PUT", std::move(meta));
    if (ex.err) return base::Fail(ex.err);
    if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, to));
    auto body = readBody(ex.resp->body(), kMaxResultBody);
    if (!body) return base::Fail(body.error());
    auto etag = xml::parseCopyResult(*body);
    if (!etag) return base::Fail(etag.error());
    UploadInfo info;
    info.Bucket = bucket;
    info.Key = to;
    info.ETag = *etag;
    // Only the ETag is read from the copy result, so the size comes from the earlier lookup.
    info.Size = source->Size;
    info.VersionID = ex.resp->headers.get("x-amz-version-id");
    return info;
  }

  // Beyond 5 GiB: a multipart upload whose parts are ranges of the source.
  auto uploadID = NewMultipartUpload(ctx, bucket, to, opts);
  // From here on an upload exists in the store, and its parts take up space until it is completed
  // or aborted, so the failure paths below abort it.
  if (!uploadID) return base::Fail(uploadID.error());
  const int64_t partSize = copyPartSize(source->Size);
  std::vector<CompletePart> parts;
  for (int64_t offset = 0; offset < source->Size; offset += partSize) {
    // Both ends of a byte range are inclusive, hence the minus one. With 512 MiB parts, a source
    // of 5368709121 bytes ends in an eleventh part of "bytes=5368709120-5368709120", a single
    // byte.
    const int64_t last = std::min(source->Size, offset + partSize) - 1;
    RequestMetadata meta;
    meta.bucketName = bucket;
    meta.objectName = to;
    meta.queryValues["uploadId"] = {*uploadID};
    // Part numbers start at 1. Parts are copied one after another, so the number of finished parts
    // gives the next number.
    meta.queryValues["partNumber"] = {std::to_string(parts.size() + 1)};
    meta.customHeader.set("x-amz-copy-source", copySource(bucket, from));
    // Repeating the condition on each part keeps the result from mixing ranges of two versions of
    // the source.
    meta.customHeader.set("x-amz-copy-source-if-match", source->ETag);
    meta.customHeader.set("x-amz-copy-source-range",
                          "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
    meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
    meta.expect200OKWithError = true;
    auto ex = executeMethod(ctx, "PUT", std::move(meta));
    base::Error err = ex.err;
    if (!err && ex.resp->status != 200) err = unexpectedAnswer(*ex.resp, bucket, to);
    // Starts out as the failure and is replaced only when the request succeeded, so transport,
    // status, body and parse errors all meet in the one abort below.
    base::Result<std::string> etag = base::Fail(err);
    if (!err) {
      auto body = readBody(ex.resp->body(), kMaxResultBody);
      etag = body ? xml::parseCopyResult(*body) : base::Result<std::string>(base::Fail(body.error()));
    }
    // The abort runs on a background context because ctx may be the very thing that was cancelled.
    // Its own result is dropped so that the caller sees the first error.
    if (!etag) {
      (void)AbortMultipartUpload(base::Context::Background(), bucket, to, *uploadID);
      return base::Fail(etag.error());
    }
    CompletePart part;
    part.PartNumber = static_cast<int>(parts.size() + 1);
    part.ETag = *etag;
    parts.push_back(std::move(part));
  }
  // The parts were appended in ascending number order, the order S3 demands in a completion.
  auto done = CompleteMultipartUpload(ctx, bucket, to, *uploadID, std::move(parts), opts);
  if (!done) {
    (void)AbortMultipartUpload(base::Context::Background(), bucket, to, *uploadID);
    return base::Fail(done.error());
  }
  done->Size = source->Size;
  return done;
}

// Follows the markers from page to page and returns all uploads at once. If a page fails, the
// uploads gathered so far are dropped and only the error is returned.
base::Result<std::vector<PendingUpload>> ClientImpl::ListMultipartUploads(const base::Context& ctx,
                                                                          const std::string& bucket,
                                                                          const std::string& prefix) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  std::vector<PendingUpload> out;
  std::string keyMarker, uploadMarker;
  for (;;) {
    RequestMetadata meta;
    meta.bucketName = bucket;
    meta.queryValues["uploads"] = {""};
    meta.queryValues["prefix"] = {prefix};
    // Keys may hold characters that XML cannot carry, so the store is asked to URL-encode them.
    meta.queryValues["encoding-type"] = {"url"};
    if (!keyMarker.empty()) meta.queryValues["key-marker"] = {keyMarker};
    if (!uploadMarker.empty()) meta.queryValues["upload-id-marker"] = {uploadMarker};
    meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
    auto ex = executeMethod(ctx, "GET", std::move(meta));
    if (ex.err) return base::Fail(ex.err);
    if (ex.resp->status != 200) return base::Fail(unexpectedAnswer(*ex.resp, bucket, ""));
    auto body = readBody(ex.resp->body(), kMaxResultBody);
    if (!body) return base::Fail(body.error());
    auto page = xml::parseListMultipartUploads(*body);
    if (!page) return base::Fail(page.error());
    // A compatible store may ignore the request for encoding. Decoding then would corrupt a key
    // that really contains "%20", so the answer's own field decides.
    const bool encoded = page->encodingType == "url";
    for (auto& u : page->uploads) {
      u.Key = decodeKey(u.Key, encoded);
      out.push_back(std::move(u));
    }
    if (!page->isTruncated) break;
    // The marker must be decoded because QueryEncode encodes it again for the next request;
    // otherwise "a%20b" would go out as "a%2520b".
    std::string nextKey = decodeKey(page->nextKeyMarker, encoded);
    // Stops a store that repeats its markers from keeping the loop running forever. The same key
    // with a new upload ID is progress, since one key can have several pending uploads.
    if (nextKey.empty() || (nextKey == keyMarker && page->nextUploadIdMarker == uploadMarker))
      return base::Fail(base::Errorf("the upload listing does not advance"));
    keyMarker = std::move(nextKey);
    uploadMarker = page->nextUploadIdMarker;
  }
  return out;
}

}  // namespace s3
