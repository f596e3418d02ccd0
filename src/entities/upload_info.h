// The per-revision upload record and its file entries, stored as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace entities {

struct File {
  std::string UploadMode;  // "uploadMode": "lfs" or "regular"
  std::string Path;        // "path"
  std::string Oid;         // "oid"
  bool ShouldIgnore = false;  // "shouldIgnore"
  int64_t Size = 0;        // "size"
  std::string Sample;      // "sample"
};

struct UploadInfo {
  std::string CommitID;  // "commitID"
  // "files"; null when absent.
  std::optional<std::vector<File>> Files;
  std::string ID;  // "id"
};

nlohmann::ordered_json toJSON(const File& f);
nlohmann::ordered_json toJSON(const UploadInfo& u);
// Decoding ignores unknown keys; missing keys keep their zero values.
base::Result<File> fileFromJSON(const nlohmann::json& j);
base::Result<UploadInfo> uploadInfoFromJSON(const nlohmann::json& j);

}  // namespace entities
