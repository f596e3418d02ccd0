// Upload records and custom revisions. A custom repository has no history:
// each revision is one upload record (metadata/upload/type/id/revision.json)
// that names its commit id and lists its files. A record whose commit id is
// a commit hash other than its revision name is stored twice with the same
// bytes (twin copies), so a revision is found by branch name and by commit.
//
// Thread-safe and stateless: records are read, changed and written whole;
// concurrent writers of one record leave the last write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "entities/upload_info.h"
#include "interfaces/interfaces.h"
#include "layout/keys.h"

namespace catalogue {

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

// The default branch of a custom repository.
inline constexpr std::string_view kDefaultBranch = "main";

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
  UploadRecords(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<interfaces::ServiceObject> object,
                layout::Keys keys);

  // The record of a revision (customRevisionName: "", blanks and "HEAD"
  // mean "main"), under the type and,
  // for "models", under "datasets" when the models lookup fails. An unknown
  // revision (no record by that name, and no record carrying it as commit)
  // is interfaces::errNotFound.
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

  // Encodes the record and stores it with storeUploadInfoPayload.
  base::Error storeUploadInfo(const std::string& type, const std::string& id, const std::string& revision,
                              const entities::UploadInfo& record);
  // Writes the bytes under the revision, and again under the commit id when
  // that is in commit-ID form and differs from the revision.
  base::Error storeUploadInfoPayload(const std::string& type, const std::string& id, const std::string& revision,
                                     const std::string& commitID, std::string_view bytes);

  // The prefix of every record of a repository and type (under the store
  // prefix).
  std::string uploadInfoPrefix(const std::string& type, const std::string& id) const {
    return keys_.uploadInfoPrefix(type, id);
  }

 private:
  std::shared_ptr<interfaces::ServiceVelmo> velmo_;
  std::shared_ptr<interfaces::ServiceObject> object_;
  layout::Keys keys_;
};

}  // namespace catalogue
