// The resource info record: the description of one repository at one
// revision, as the Hub API's model and dataset info, with its files as
// siblings. Stored as JSON at metadata/type/id/revision.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace entities {

struct RepoSibling {
  std::string RFileName;  // "rfilename"
  int64_t Size = 0;       // "size"
  std::string BlobID;     // "blob_id"
};

struct ResourceInfo {
  std::string ID;                    // "id"
  std::string Author;                // "author", left out when empty
  bool Private = false;              // "private", always written
  std::string LibraryName;           // "library_name", left out when empty
  std::vector<std::string> Tags;     // "tags", left out when empty
  std::string PipelineTag;           // "pipeline_tag", left out when empty
  nlohmann::json Config;             // "config": an object, left out when null or empty
  std::vector<RepoSibling> Siblings;  // "siblings", left out when empty
  std::string Sha;                   // "sha", left out when empty
  std::string Revision;              // "revision", left out when empty
};

// The written form: members in the order above, empty members left out
// ("private" always there). marshal() of it gives the stored bytes.
nlohmann::ordered_json toJSON(const ResourceInfo& r);
// Encoded with entities::marshal.
base::Result<std::string> encode(const ResourceInfo& r);
// Any JSON object; unknown members are ignored, a member of the wrong type
// is an error.
base::Result<ResourceInfo> resourceInfoFromJSON(const nlohmann::json& j);
base::Result<ResourceInfo> decodeResourceInfo(std::string_view text);

}  // namespace entities
