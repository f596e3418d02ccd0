// Resource info records: the description of a repository at a revision,
// stored at metadata/type/id/revision.json. Read, written, built from a
// README's front matter, and listed for the catalogue endpoints.
//
// Thread-safe and stateless: concurrent writers of one record leave the last
// complete write.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "entities/resource_info.h"
#include "entities/upload_info.h"
#include "catalogue/repos.h"
#include "store/bucket.h"
#include "layout/keys.h"

namespace catalogue {

// One record of a listing, with the bucket key it was read from and the
// time the store last wrote it.
struct ListedResource {
  entities::ResourceInfo Info;
  std::string Key;
  base::TimePoint LastModified{};
  base::TimePoint CreatedAt{};
};

class ResourceInfos {
 public:
  ResourceInfos(std::shared_ptr<store::Bucket> bucket, layout::Keys keys);

  // The record at a bucket key; a missing key is kNotFound, an undecodable
  // record an error of its own.
  base::Result<entities::ResourceInfo> read(const std::string& key);
  // Writes the record at resourceInfo(repo, revision).
  base::Error write(const RepoRef& repo, const std::string& revision, const entities::ResourceInfo& record);

  // Refreshes (or makes) the record of a revision of a mirrored repository:
  // revision and, for a commit-hash revision, sha; library_name and string
  // tags from the front matter of its stored README.md. Never fails its
  // caller; failures are logged.
  void describeFromReadme(const RepoRef& repo, const std::string& revision);

  // Every record of a type ("models" or "datasets") at the three levels
  // metadata/type/[owner/[name/]]revision.json, in key order, deduplicated
  // (deduplicateResourceInfos), each with its key and store time. Records
  // are read in parallel, at most kListReadConcurrency at a time. A record
  // that cannot be read is skipped and logged; a failing store fails the
  // call.
  base::Result<std::vector<ListedResource>> listEntries(const std::string& type);

  static constexpr size_t kListReadConcurrency = 16;
  // Records are small; anything larger is not a record of this system.
  static constexpr size_t kMaxRecordBytes = 16 << 20;

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

// Every repository of a type once: the custom repositories whose records
// name the type (with their default branch's summary), and the repositories
// of the resource info records (mirrored ones, and custom ones of earlier
// versions) not among them, each by its default branch's record (or its
// newest). In id order; what cannot be read is skipped and logged.
class RepoRecords;
struct RepoRecord;
base::Result<std::vector<ListedResource>> listRepositories(RepoRecords& records, ResourceInfos& infos,
                                                           const std::string& type);
// The custom repositories of a type as the lists show them: an entry for
// each whose record names the type, in id order (Key: the id), and the
// visibility of the records of earlier versions that name no type (they
// give it to the described repositories of their ids).
struct CustomListing {
  std::vector<ListedResource> listed;
  std::map<std::string, bool> untypedPrivate;
  bool holds(std::string_view id) const;
};
CustomListing customListing(const std::vector<RepoRecord>& custom, const std::string& type,
                            const std::function<bool(std::string_view)>& keep = {});
// The described repositories (resource info records) not among the custom
// ones, one per id (the default branch's record, else the newest), with the
// visibility of an untyped record of earlier versions; in id order.
std::vector<ListedResource> describedOnly(std::vector<ListedResource> described, const CustomListing& custom);
// The same over the custom records given (RepoRecords::list(), or a
// RepoIndex's records of the type); ids `keep` refuses are left out before
// any entry is made.
base::Result<std::vector<ListedResource>> listRepositories(const std::vector<RepoRecord>& custom,
                                                           ResourceInfos& infos, const std::string& type,
                                                           const std::function<bool(std::string_view)>& keep = {});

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
