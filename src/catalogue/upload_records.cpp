/*
 * Finds the upload record behind a revision of a custom repository and writes records back. A
 * lookup enters at getCustomRevisionInfo, which settles the revision name and tries a type;
 * loadCustomRevisionForType then reads by name and, for a commit id, searches the repository's
 * records with findUploadInfoByCommit. A record without a usable commit id is given one and stored
 * before it is returned, so a lookup can write. Reads and writes go through the object service,
 * while listings go through the store client. The class keeps no records between calls.
 */
#include "catalogue/upload_records.h"

#include <chrono>

#include "base/crypto.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "catalogue/repos.h"
#include "entities/json.h"
#include "interfaces/errors.h"

namespace catalogue {

namespace {

// 16 random bytes with the version-4 UUID bits set.
std::string randomUUIDBytes() {
  // An empty result stands for failure, so callers test empty() rather than the length.
  std::string b = base::randomBytes(16);
  if (b.size() != 16) return {};
  // The high four bits become 0100 and the low four stay random: 0xFF turns into 0x4F.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // The top two bits become 10 and the other six stay random: 0xFF turns into 0xBF, 0x00 into
  // 0x80.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

}  // namespace

std::string customRevisionName(std::string_view revision) {
  std::string rev = base::trimSpace(revision);
  // The comparison is exact and comes after trimming: " HEAD " becomes "main", while "head" stays
  // a revision name of its own.
  if (rev.empty() || rev == "HEAD") return std::string(kDefaultBranch);
  return rev;
}

base::Result<std::string> generateCustomCommitID(const std::string& id, const std::string& revision) {
  std::string uuid = randomUUIDBytes();
  // One more try, so that a single short read does not fail the whole lookup or upload.
  if (uuid.empty()) uuid = randomUUIDBytes();
  if (uuid.empty()) return base::Fail(base::Errorf("random source failed", base::Code::kInternal));
  // The time and the raw random bytes make two calls with the same id and revision give different
  // results, so an id has to be stored once made; it cannot be computed again.
  const std::string input =
      id + ":" + revision + ":" + base::formatRFC3339NanoUTC(std::chrono::system_clock::now()) + uuid;
  return base::sha1Hex(input);
}

base::Result<bool> normalizeCustomUploadInfo(const std::string& id, const std::string& revision,
                                             entities::UploadInfo& record) {
  // Kept to tell the caller whether the commit id was replaced. A changed ID field alone is not
  // reported, so it does not cause loadCustomRevisionForType to write the record.
  const std::string before = record.CommitID;
  if (!isCommitID(record.CommitID)) {
    auto commit = generateCustomCommitID(id, revision);
    if (!commit) return base::Fail(commit.error());
    record.CommitID = std::move(*commit);
  }
  record.ID = id;
  return record.CommitID != before;
}

UploadRecords::UploadRecords(std::shared_ptr<interfaces::ServiceVelmo> velmo,
                             std::shared_ptr<interfaces::ServiceObject> object, layout::Keys keys)
    : velmo_(std::move(velmo)), object_(std::move(object)), keys_(std::move(keys)) {}

base::Result<customRevisionInfo> UploadRecords::getCustomRevisionInfo(const std::string& type, const std::string& id,
                                                                      const std::string& revision) {
  const std::string rev = customRevisionName(revision);
  auto found = loadCustomRevisionForType(type, id, rev);
  // Any failure of a models lookup leads to the second try, not just an unknown revision. When
  // that fails too, the caller gets the error of the first lookup.
  if (found || type != "models") return found;
  // Repositories of older layouts kept dataset records under a path without
  // a type.
  if (auto legacy = loadCustomRevisionForType("datasets", id, rev)) return legacy;
  return found;
}

base::Result<customRevisionInfo> UploadRecords::loadCustomRevisionForType(const std::string& type,
                                                                          const std::string& id,
                                                                          const std::string& revision) {
  std::string name = revision;
  // The plain read by name comes first, so a branch name costs one read and no listing.
  auto record = object_->GetUploadInfo(id, revision, type);
  if (!record) {
    // Only a revision in commit-ID form is worth searching for by content; for it, any read error
    // leads to the search, and the search's error is the one returned.
    if (!isCommitID(revision)) {
      // No record by that name: an unknown branch, not a store failure.
      if (record.error().code() == base::Code::kNotFound) return base::Fail(interfaces::errNotFound());
      return base::Fail(record.error());
    }
    auto byCommit = findUploadInfoByCommit(type, id, revision);
    if (!byCommit) return base::Fail(byCommit.error());
    // From here on the name is that of the record found, not the commit id asked for, so a later
    // write and the returned Revision refer to the branch.
    name = std::move(byCommit->first);
    record = std::move(byCommit->second);
  } else if (isCommitID(revision)) {
    // Found under the commit id itself (a twin copy): a branch carrying the
    // commit is preferred.
    if (auto byCommit = findUploadInfoByCommit(type, id, revision)) {
      name = std::move(byCommit->first);
      record = std::move(byCommit->second);
    }
  }

  auto changed = normalizeCustomUploadInfo(id, name, *record);
  if (!changed) return base::Fail(changed.error());
  // A new commit id must be stored before it is handed out: otherwise the next lookup would make
  // another one, and the id the caller holds would lead nowhere. A failed store therefore fails
  // the lookup.
  if (*changed)
    if (auto err = storeUploadInfo(type, id, name, *record)) return base::Fail(err);

  customRevisionInfo info;
  info.Revision = name;
  // Copied before the record is moved into the shared pointer below, which leaves the local one
  // unspecified.
  info.CommitID = record->CommitID;
  info.UploadInfo = std::make_shared<entities::UploadInfo>(std::move(*record));
  info.LookupType = type;
  return info;
}

// Lists the records of the repository and reads them one by one until a branch matches, so the
// cost grows with the number of revisions.
base::Result<std::pair<std::string, entities::UploadInfo>> UploadRecords::findUploadInfoByCommit(
    const std::string& type, const std::string& id, const std::string& commitID) {
  if (!isCommitID(commitID)) return base::Fail(interfaces::errNotFound());
  // The context lets an early return stop a listing that still has entries to deliver.
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  s3::ListObjectsOptions opts;
  opts.Prefix = keys_.uploadInfoPrefix(type, id);
  opts.Recursive = true;
  auto lister = velmo_->ClientListObjects(ctx, velmo_->Bucket(), opts);
  std::optional<std::pair<std::string, entities::UploadInfo>> twin;
  while (auto entry = lister->next()) {
    if (entry->Err) {
      ctx.cancel();
      return base::Fail(entry->Err);
    }
    auto name = keys_.uploadInfoRevision(type, id, entry->Key);
    // Keys under the prefix that do not map to a revision name are not records and are passed
    // over.
    if (!name) continue;
    auto record = object_->GetUploadInfo(id, *name, type);
    // A record that cannot be read is skipped, so one bad record does not hide a match further on.
    if (!record || !base::equalsIgnoreCase(record->CommitID, commitID)) continue;
    if (!isCommitID(*name)) {
      ctx.cancel();
      return std::pair{std::move(*name), std::move(*record)};
    }
    // A twin is held back until the listing ends, as a branch such as "main" may sort after a name
    // made of hex digits. Later twins do not replace the first.
    if (!twin) twin.emplace(std::move(*name), std::move(*record));
  }
  if (twin) return std::move(*twin);
  return base::Fail(interfaces::errNotFound());
}

base::Result<std::vector<std::string>> UploadRecords::listRevisionNames(const std::string& type,
                                                                        const std::string& id) {
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  s3::ListObjectsOptions opts;
  opts.Prefix = keys_.uploadInfoPrefix(type, id);
  opts.Recursive = true;
  auto lister = velmo_->ClientListObjects(ctx, velmo_->Bucket(), opts);
  std::vector<std::string> names;
  while (auto entry = lister->next()) {
    if (entry->Err) {
      ctx.cancel();
      // The names gathered so far are dropped, so a caller cannot mistake a partial list for the
      // whole.
      return base::Fail(entry->Err);
    }
    if (auto name = keys_.uploadInfoRevision(type, id, entry->Key)) names.push_back(std::move(*name));
  }
  return names;
}

base::Error UploadRecords::storeUploadInfo(const std::string& type, const std::string& id,
                                           const std::string& revision, const entities::UploadInfo& record) {
  // Encoding happens before any write, so a record that cannot be encoded leaves the stored copies
  // as they were.
  auto bytes = entities::marshal(entities::toJSON(record));
  if (!bytes) return bytes.error();
  return storeUploadInfoPayload(type, id, revision, record.CommitID, *bytes);
}

base::Error UploadRecords::storeUploadInfoPayload(const std::string& type, const std::string& id,
                                                  const std::string& revision, const std::string& commitID,
                                                  std::string_view bytes) {
  auto write = [&](const std::string& name) {
    // A reader is made for each write, so that the second copy also starts at the first byte.
    auto reader = base::StringReader::View(bytes);
    return object_->UploadFileContentToVelmo(keys_.UploadInfoMetadataKey(id, name, type), *reader,
                                             static_cast<int64_t>(bytes.size()), {});
  };
  // The revision's copy goes first, and an error there leaves the twin unwritten. If the twin then
  // fails, the revision's copy is already in place although an error is returned.
  if (auto err = write(revision)) return err;
  // A record of "main" with a commit hash gives two objects; one stored under that same hash gives
  // a single object.
  if (isCommitID(commitID) && commitID != revision)
    if (auto err = write(commitID)) return err;
  return {};
}

}  // namespace catalogue
