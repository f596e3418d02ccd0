// RemoveObjects: the multi-object delete (POST ?delete), which removes up to
// a thousand objects or versions in one request.
#include "base/crypto.h"
#include "base/strings.h"
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/response.h"
#include "s3/xml.h"

namespace s3 {

namespace {

// A thousand failures in quiet mode stay far below this.
constexpr size_t kMaxDeleteResult = 16 << 20;

// XML 1.0 cannot carry most control characters, so such keys go by a
// DELETE of their own.
bool fitsXML(const std::string& key) {
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

base::Result<std::vector<RemoveObjectError>> ClientImpl::RemoveObjects(const base::Context& ctx,
                                                                       const std::string& bucket,
                                                                       const std::vector<ObjectToRemove>& objects) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (objects.size() > kMaxRemoveObjects)
    return base::Fail(errInvalidArgument("at most " + std::to_string(kMaxRemoveObjects) +
                                         " objects can be removed in one request"));
  std::vector<RemoveObjectError> failed;
  std::vector<ObjectToRemove> batch;
  batch.reserve(objects.size());
  for (const auto& o : objects) {
    if (fitsXML(o.Key)) {
      batch.push_back(o);
    } else if (auto e = RemoveObject(ctx, bucket, o.Key, {o.VersionID})) {
      failed.push_back({o.Key, o.VersionID, e});
    }
  }
  if (batch.empty()) return failed;

  const std::string body = xml::deleteObjectsBody(batch);
  base::StringReader reader(body);
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.queryValues["delete"] = {""};
  meta.contentBody = &reader;
  meta.contentLength = static_cast<int64_t>(body.size());
  // The request is refused without a Content-MD5 (or another checksum).
  meta.contentMD5Base64 = base::base64Encode(base::md5(body));
  meta.contentSHA256Hex = base::sha256Hex(body);
  meta.expect200OKWithError = true;
  auto ex = executeMethod(ctx, "POST", std::move(meta));
  if (ex.err) return base::Fail(ex.err);
  auto text = readBody(ex.resp->body(), kMaxDeleteResult);
  if (!text) return base::Fail(text.error());
  if (ex.resp->status != 200) {
    ErrorAnswer answer{ex.resp->status, ex.resp->statusText, ex.resp->headers, *text};
    return base::Fail(toError(httpRespToErrorResponse(answer, bucket, "")));
  }
  auto rest = xml::parseDeleteResult(*text, bucket);
  if (!rest) return base::Fail(rest.error());
  for (auto& f : *rest) failed.push_back(std::move(f));
  return failed;
}

}  // namespace s3
