// Resource info records: the description of a repository at a revision,
// stored at metadata/type/id/revision.json. Read, written, built from a
// README's front matter, and listed for the catalogue endpoints.
//
// Thread-safe and stateless: concurrent writers of one record leave the last
// complete write.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "entities/resource_info.h"
#include "entities/upload_info.h"
#include "interfaces/interfaces.h"
#include "layout/keys.h"

namespace catalogue {

// One record of a listing, with the bucket key it was read from and the
// time the store last wrote it.
struct ListedResource {
  entities::ResourceInfo Info;
  std::string Key;
  base::TimePoint LastModified{};
};

class ResourceInfos {
 public:
  ResourceInfos(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<interfaces::ServiceObject> object,
                layout::Keys keys);

  // The record at a bucket key; a missing key, a read failure or an
  // undecodable record is an error (callers take any error as "no record").
  base::Result<entities::ResourceInfo> GetResourceInfoFromMetadata(const std::string& key);

  // Writes the record at ResourceMetadataKey(type, record.ID, revision).
  base::Error UploadResourceInfoToVelmo(const std::string& type, const entities::ResourceInfo& record,
                                        const std::string& revision);

  // Refreshes (or makes) the record of a revision: revision and, for a
  // commit-hash revision, sha; library_name and string tags from the
  // README's YAML front matter. Never fails its caller; failures are logged.
  void CreateResourceInfo(const std::string& id, const std::string& revision, const std::string& type);

  // Every record of a type ("models" or "datasets") at the three levels
  // metadata/type/[owner/[name/]]revision.json, in key order, deduplicated
  // (deduplicateResourceInfos). Records are read in parallel, at most
  // kListReadConcurrency at a time. Any listing error or unreadable record
  // fails the whole call.
  base::Result<std::vector<entities::ResourceInfo>> ListResources(const std::string& type);
  // The same listing with each record's key and store time (the catalogue
  // endpoints sort and page by them).
  base::Result<std::vector<ListedResource>> ListResourceEntries(const std::string& type);

  // Replaces the siblings of the revision's record with the files (one per
  // path, the later file's values winning in the earlier place), sets sha
  // when the commit id is a commit hash, and the revision. The record must
  // exist.
  base::Error AddSiblingsAndCommitHashToResourceInfo(const std::string& type, const std::string& id,
                                                     const std::vector<entities::File>& files,
                                                     const std::string& commitID, const std::string& revision);

  static constexpr size_t kListReadConcurrency = 16;

 private:
  std::shared_ptr<interfaces::ServiceVelmo> velmo_;
  std::shared_ptr<interfaces::ServiceObject> object_;
  layout::Keys keys_;
};

// Drops a commit-hash record of a repository when a branch record of the
// same repository names the same commit (letter case ignored): a revision
// fetched once by branch name and once by its hash is listed once, under
// the branch name. Order is kept.
std::vector<entities::ResourceInfo> deduplicateResourceInfos(std::vector<entities::ResourceInfo> records);
std::vector<ListedResource> deduplicateResourceInfos(std::vector<ListedResource> entries);

// The first YAML document of a README as a map: the front matter between
// "---" lines (or the text up to the first "---" line). Only what the
// records use is kept: library_name when it is a string, tags that are
// strings. An error when the text is not a YAML mapping.
struct FrontMatter {
  std::optional<std::string> libraryName;
  std::optional<std::vector<std::string>> tags;
};
base::Result<FrontMatter> parseFrontMatter(std::string_view readme);

}  // namespace catalogue
