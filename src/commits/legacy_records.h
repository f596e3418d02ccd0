// Upload records: the revisions of custom repositories as earlier versions
// of this server wrote them, still read so that their buckets keep working.
// Each revision was one upload record (metadata/upload/type/id/revision.json)
// that names its commit id and lists its files, stored under
// type/id/revision/path. A record whose commit id is a commit hash other
// than its revision name was stored twice with the same bytes (twin
// copies), so a revision is found by branch name and by commit.
//
// Thread-safe and stateless. The only write is the commit id given once to
// a record that lacks one, so that the id stays the same from read to read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "commits/model.h"
#include "entities/upload_info.h"
#include "store/bucket.h"
#include "layout/keys.h"

namespace commits {

// The result of a custom revision lookup.
struct customRevisionInfo {
  // The revision name the record was finally taken under (a branch that
  // carries a commit asked for is preferred to the commit's twin copy).
  std::string Revision;
  // The record's commit id after normalisation.
  std::string CommitID;
  // The record itself; callers may change and store it.
  std::shared_ptr<entities::UploadInfo> UploadInfo;
  // "models" or "datasets": the type the record was found under.
  std::string LookupType;
};

// The revision name a custom lookup uses: trimmed of white space; "" and
// "HEAD" (what the Hub's clients ask for when they name no revision) are the
// default branch.
std::string customRevisionName(std::string_view revision);

// A new commit id: the SHA-1 of id ":" revision ":" the UTC time (RFC 3339,
// nanoseconds, trailing zeros dropped) and 16 random bytes, in lower-case hex.
// Fails only when the random source fails twice.
base::Result<std::string> generateCustomCommitID(const std::string& id, const std::string& revision);

// Gives the record a commit id when it has none in commit-ID form and sets
// its id. True when the commit id changed. Fails only with the random source.
base::Result<bool> normalizeCustomUploadInfo(const std::string& id, const std::string& revision,
                                             entities::UploadInfo& record);

class UploadRecords {
 public:
  UploadRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys);

  // The record of a revision under one type: kNotFound when there is none,
  // kInternal when it does not decode, the store's error otherwise.
  base::Result<entities::UploadInfo> read(const layout::RepoRef& repo, const std::string& revision);

  // The record of a revision (customRevisionName: "", blanks and "HEAD"
  // mean "main"), under the type and,
  // for "models", under "datasets" when the models lookup fails. An unknown
  // revision (no record by that name, and no record carrying it as commit)
  // is base::errNotFound().
  base::Result<customRevisionInfo> getCustomRevisionInfo(const std::string& type, const std::string& id,
                                                         const std::string& revision);
  // The lookup under one type. A record read without a commit id in
  // commit-ID form is given one and written back (both copies).
  base::Result<customRevisionInfo> loadCustomRevisionForType(const std::string& type, const std::string& id,
                                                             const std::string& revision);
  // The revision name and record of the first branch record (in key order)
  // whose commit id equals commitID (letter case ignored), else the first
  // twin copy carrying it, else errNotFound.
  base::Result<std::pair<std::string, entities::UploadInfo>> findUploadInfoByCommit(const std::string& type,
                                                                                    const std::string& id,
                                                                                    const std::string& commitID);

  // The revision names of every upload record of a repository and type, in
  // key order (twin copies under commit ids included).
  base::Result<std::vector<std::string>> listRevisionNames(const std::string& type, const std::string& id);

  // Writes the record under the revision, and again under the commit id
  // when that is in commit-ID form and differs from the revision.
  base::Error storeUploadInfo(const std::string& type, const std::string& id, const std::string& revision,
                              const entities::UploadInfo& record);

  // Records are small; a bigger one is refused rather than read.
  static constexpr size_t kMaxRecordBytes = 64 << 20;

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

}  // namespace commits
