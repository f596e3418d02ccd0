/*
 * Implements the object service as a layer over the store service, working on whole objects in the
 * one bucket that service names. Upload records are built on top of this: the key comes from the
 * layout, the body is read to its end and then decoded from JSON. Store calls run under the
 * context bound to the calling thread, so callers pass none. The service is made only by the
 * factory at the end, which refuses missing collaborators first.
 */
#include "object/object.h"

#include <nlohmann/json.hpp>

#include "entities/json.h"

#include "base/log.h"
#include "interfaces/errors.h"
#include "layout/keys.h"

namespace object {

const base::Error& errNilService() { return interfaces::errNilService(); }
const base::Error& errNilHTTPClient() {
  static const base::Error e = base::Error::New("nil http client provided");
  return e;
}

namespace {

// The context of whole-object calls: the request's, when the caller bound
// one to its thread (base::ContextScope), else the background.
base::Context background() { return base::Context::Current(); }

// Go's %v form of a string map: map[k1:v1 k2:v2], keys sorted.
std::string formatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

class objectConfig final : public interfaces::ServiceObject {
 public:
  // keys_ reads the prefix through velmoSvc_ and not through the parameter, which has been moved
  // from by then.
  objectConfig(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<httpc::Transport> httpClient)
      : velmoSvc_(std::move(velmo)), httpClient_(std::move(httpClient)), keys_(velmoSvc_->Prefix()) {}

  std::string KeyWithPrefix(const std::string& key) const override { return keys_.KeyWithPrefix(key); }

  // The key is used as given, without adding the store prefix, so callers pass the full bucket
  // key. On success the caller owns the open object and has to read and close it.
  base::Result<std::unique_ptr<s3::Object>> GetFileFromVelmo(const std::string& key) override {
    TLOG("getting file from Velmo: " + key);
    auto obj = velmoSvc_->ClientGetObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{});
    if (!obj) {
      TLOG("failed to get file " + key + " from Velmo: " + obj.error().text() + "\n");
      return base::Fail(obj.error());
    }
    return obj;
  }

  // The store's description of the written object is dropped, so the caller learns only whether
  // the upload succeeded.
  base::Error UploadFileContentToVelmo(const std::string& key, base::Reader& stream, int64_t size,
                                       const std::map<std::string, std::string>& metadata) override {
    TLOG("uploading file content at: " + key + " with metadata: " + formatMap(metadata));
    s3::PutObjectOptions opts;
    opts.UserMetadata = metadata;
    auto res = velmoSvc_->ClientPutObject(background(), velmoSvc_->Bucket(), key, stream, size, opts);
    if (!res) {
      TLOG("failed to upload file to " + key + ": " + res.error().text() + "\n");
      return res.error();
    }
    TLOG("file content uploaded");
    return {};
  }

  base::Error DeleteFileFromVelmo(const std::string& key) override {
    return velmoSvc_->ClientRemoveObject(background(), velmoSvc_->Bucket(), key, s3::RemoveObjectOptions{});
  }

  base::Result<entities::UploadInfo> GetUploadInfo(const std::string& id, const std::string& revision,
                                                   const std::string& type) override {
    auto obj = GetFileFromVelmo(keys_.UploadInfoMetadataKey(id, revision, type));
    if (!obj) return base::Fail(obj.error());
    // The object is closed before the read result is looked at, so a failed read releases it too.
    auto body = base::readAll(**obj);
    (*obj)->close();
    if (!body) return base::Fail(body.error());
    // A stored record that does not decode is this system's fault, not the
    // caller's.
    auto doc = entities::unmarshal(*body);
    if (!doc) return base::Fail(base::WithCode(base::Code::kInternal, doc.error()));
    auto record = entities::uploadInfoFromJSON(*doc);
    // Valid JSON of the wrong shape is treated like text that does not parse: both become
    // kInternal, which the reply layer answers with 500. Failures to fetch or read the body keep
    // their own code.
    if (!record) return base::Fail(base::WithCode(base::Code::kInternal, record.error()));
    return record;
  }

  base::Error DeleteUploadInfo(const std::string& id, const std::string& revision,
                               const std::string& type) override {
    return DeleteFileFromVelmo(keys_.UploadInfoMetadataKey(id, revision, type));
  }

  // Any failed stat gives false, so an unreachable store looks the same as a missing key here.
  // StatFile and DoesNotExist tell the two apart.
  bool Exists(const std::string& key) override {
    return velmoSvc_->ClientStatObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{}).has_value();
  }

  // Only a missing key is wrapped in errNotFound; other failures keep the store's error, so an
  // outage is not reported as a missing file.
  base::Result<s3::ObjectInfo> StatFile(const std::string& key) override {
    auto st = velmoSvc_->ClientStatObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{});
    if (!st && velmoSvc_->IsErrNoSuchKey(st.error())) return base::Fail(base::Wrap(interfaces::errNotFound(), st.error()));
    return st;
  }

  // Not the negation of Exists: it is true only when the store itself said that the key is
  // missing. On any other failure both return false.
  bool DoesNotExist(const std::string& key) override {
    auto st = velmoSvc_->ClientStatObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{});
    return !st && velmoSvc_->IsErrNoSuchKey(st.error());
  }

 private:
  // Has to stay declared before keys_, since members are initialised in declaration order and
  // keys_ needs it.
  std::shared_ptr<interfaces::ServiceVelmo> velmoSvc_;
  std::shared_ptr<httpc::Transport> httpClient_;
  layout::Keys keys_;
};

}  // namespace

base::Result<std::shared_ptr<interfaces::ServiceObject>> NewObjectService(
    std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<httpc::Transport> httpClient) {
  // Both checks come before construction, because the constructor dereferences the store service
  // to read its prefix.
  if (!velmo) return base::Fail(errNilService());
  if (!httpClient) return base::Fail(errNilHTTPClient());
  return std::make_shared<objectConfig>(std::move(velmo), std::move(httpClient));
}

}  // namespace object
