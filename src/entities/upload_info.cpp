/*
 * Converts upload records and their file entries between structs and JSON. The record functions
 * call the entry functions for each element of "files", so a change to an entry's members has to
 * be made in both directions here. Decoding checks the shape at each level and stops at the first
 * failure, returning that error and no partly filled record.
 */
#include "entities/upload_info.h"

#include "entities/json.h"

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
  // An absent list is written as null and an empty one as [], and decoding reads null back as
  // absent, so the two stay distinct through a round trip.
  if (u.Files) {
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& f : *u.Files) j["files"].push_back(toJSON(f));
  } else {
    j["files"] = nullptr;
  }
  j["id"] = u.ID;
  return j;
}

base::Result<File> fileFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("json: file entry is not an object"));
  File f;
  // The braced list runs all six takeMember calls before the loop tests one, so the error returned
  // is the first in list order.
  for (auto err : {takeMember(j, "uploadMode", f.UploadMode), takeMember(j, "path", f.Path), takeMember(j, "oid", f.Oid),
                   takeMember(j, "shouldIgnore", f.ShouldIgnore), takeMember(j, "size", f.Size), takeMember(j, "sample", f.Sample)})
    if (err) return base::Fail(err);
  return f;
}

base::Result<UploadInfo> uploadInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(base::Error::New("json: upload record is not an object"));
  UploadInfo u;
  if (auto err = takeMember(j, "commitID", u.CommitID)) return base::Fail(err);
  if (auto err = takeMember(j, "id", u.ID)) return base::Fail(err);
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
