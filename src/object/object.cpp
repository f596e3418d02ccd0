#include "object/object.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace object {

const base::Error& errNilService() {
  static const base::Error e = base::Error::New("nil service provided");
  return e;
}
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
  objectConfig(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<httpc::Transport> httpClient)
      : velmoSvc_(std::move(velmo)), httpClient_(std::move(httpClient)) {}

  // Key builders. The store prefix is used verbatim.
  std::string KeyWithPrefix(const std::string& key) const override {
    std::string prefix = velmoSvc_->Prefix();
    return prefix.empty() ? key : prefix + "/" + key;
  }
  std::string Key(const std::string& id, const std::string& revision, const std::string& path,
                  const std::string& type) const override {
    return KeyWithPrefix(type + "/" + id + "/" + revision + "/" + path);
  }
  std::string FileKey(const std::string& type, const std::string& id, const std::string& revpath) const override {
    return KeyWithPrefix(type + "/" + id + "/" + revpath);
  }
  std::string ResourceReadmeKey(const std::string& type, const std::string& id,
                                const std::string& revision) const override {
    return KeyWithPrefix(type + "/" + id + "/" + revision + "/README.md");
  }
  std::string ResourceMetadataKey(const std::string& type, const std::string& id,
                                  const std::string& revision) const override {
    return KeyWithPrefix("metadata/" + type + "/" + id + "/" + (revision.empty() ? "main" : revision) + ".json");
  }
  std::string UploadInfoMetadataKey(const std::string& id, const std::string& revision,
                                    const std::string& type) const override {
    return KeyWithPrefix("metadata/upload/" + type + "/" + id + "/" + revision + ".json");
  }
  std::string RepoInfoKey(const std::string& id) const override {
    return KeyWithPrefix("metadata/repo/" + id + ".json");
  }
  std::string RepoMetadataKey(const std::string& type, const std::string& id) const override {
    return KeyWithPrefix("metadata/" + type + "/" + id + ".json");
  }
  std::string DatasetInfoKey(const std::string& id) const override {
    return KeyWithPrefix("metadata/info/datasets/" + id + ".json");
  }

  base::Result<std::unique_ptr<s3::Object>> GetFileFromVelmo(const std::string& key) override {
    TLOG("getting file from Velmo: " + key);
    auto obj = velmoSvc_->ClientGetObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{});
    if (!obj) {
      TLOG("failed to get file " + key + " from Velmo: " + obj.error().text() + "\n");
      return base::Fail(obj.error());
    }
    return obj;
  }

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
    auto obj = GetFileFromVelmo(UploadInfoMetadataKey(id, revision, type));
    if (!obj) return base::Fail(obj.error());
    auto body = base::readAll(**obj);
    (*obj)->close();
    if (!body) return base::Fail(body.error());
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(*body);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Error::New(e.what()));
    }
    return entities::uploadInfoFromJSON(doc);
  }

  base::Error DeleteUploadInfo(const std::string& id, const std::string& revision,
                               const std::string& type) override {
    return DeleteFileFromVelmo(UploadInfoMetadataKey(id, revision, type));
  }

  bool Exists(const std::string& key) override {
    return velmoSvc_->ClientStatObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{}).has_value();
  }

  bool DoesNotExist(const std::string& key) override {
    auto st = velmoSvc_->ClientStatObject(background(), velmoSvc_->Bucket(), key, s3::GetObjectOptions{});
    return !st && velmoSvc_->IsErrNoSuchKey(st.error());
  }

 private:
  std::shared_ptr<interfaces::ServiceVelmo> velmoSvc_;
  std::shared_ptr<httpc::Transport> httpClient_;
};

}  // namespace

base::Result<std::shared_ptr<interfaces::ServiceObject>> NewObjectService(
    std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<httpc::Transport> httpClient) {
  if (!velmo) return base::Fail(errNilService());
  if (!httpClient) return base::Fail(errNilHTTPClient());
  return std::make_shared<objectConfig>(std::move(velmo), std::move(httpClient));
}

}  // namespace object
