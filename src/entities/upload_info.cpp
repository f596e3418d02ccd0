#include "entities/upload_info.h"

namespace entities {

nlohmann::ordered_json toJSON(const File& f) {
  nlohmann::ordered_json j;
  j["uploadMode"] = f.UploadMode;
  j["path"] = f.Path;
  j["oid"] = f.Oid;
  j["shouldIgnore"] = f.ShouldIgnore;
  j["size"] = f.Size;
  j["sample"] = f.Sample;
  return j;
}

nlohmann::ordered_json toJSON(const UploadInfo& u) {
  nlohmann::ordered_json j;
  j["commitID"] = u.CommitID;
  if (u.Files) {
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : *u.Files) j["files"].push_back(toJSON(f));
  } else {
    j["files"] = nullptr;
  }
  j["id"] = u.ID;
  return j;
}

namespace {
template <class T>
base::Error take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: cannot decode \"") + key + "\": " + e.what());
  }
  return {};
}
}  // namespace

base::Result<File> fileFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("json: file entry is not an object"));
  File f;
  for (auto err : {take(j, "uploadMode", f.UploadMode), take(j, "path", f.Path), take(j, "oid", f.Oid),
                   take(j, "shouldIgnore", f.ShouldIgnore), take(j, "size", f.Size), take(j, "sample", f.Sample)})
    if (err) return base::Fail(err);
  return f;
}

base::Result<UploadInfo> uploadInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("json: upload record is not an object"));
  UploadInfo u;
  if (auto err = take(j, "commitID", u.CommitID)) return base::Fail(err);
  if (auto err = take(j, "id", u.ID)) return base::Fail(err);
  auto it = j.find("files");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error::New("json: \"files\" is not an array"));
    std::vector<File> files;
    for (const auto& e : *it) {
      auto f = fileFromJSON(e);
      if (!f) return base::Fail(f.error());
      files.push_back(std::move(*f));
    }
    u.Files = std::move(files);
  }
  return u;
}

}  // namespace entities
