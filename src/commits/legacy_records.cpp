/*
 * Finds, repairs and stores upload records, kept in the bucket as one JSON document per revision
 * name. A lookup reads the record by its name first and, for a commit id, also scans the
 * repository's records for a branch carrying that commit. A record without a valid commit id is
 * given one and written back before it is returned, so a lookup can write. Storing files a second
 * copy, the twin, under the commit id, which is what lets a commit be read directly by key later.
 */
#include "commits/legacy_records.h"

#include <chrono>

#include "base/crypto.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "catalogue/repos.h"
#include "entities/json.h"

namespace commits {

namespace {

// 16 random bytes with the version-4 UUID bits set.
std::string randomUUIDBytes() {
  std::string b = base::randomBytes(16);
  // A short read from the random source gives an empty string, which the caller takes as failure.
  if (b.size() != 16) return {};
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF below.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return b;
}

}  // namespace

std::string customRevisionName(std::string_view revision) {
  std::string rev = base::trimSpace(revision);
  // The comparison is exact after trimming: " HEAD " means the main branch, while "head" stays a
  // name of its own.
  if (rev.empty() || rev == "HEAD") return std::string(kMainBranch);
  return rev;
}

base::Result<std::string> generateCustomCommitID(const std::string& id, const std::string& revision) {
  std::string uuid = randomUUIDBytes();
  // One retry, then the failure is reported rather than an id made without randomness.
  if (uuid.empty()) uuid = randomUUIDBytes();
  if (uuid.empty()) return base::Fail(base::Errorf("random source failed", base::Code::kInternal));
  // The time and the random bytes make each call's id different, even for the same repository and
  // revision, so an id lasts only once its record is stored.
  const std::string input =
      id + ":" + revision + ":" + base::formatRFC3339NanoUTC(std::chrono::system_clock::now()) + uuid;
  return base::sha1Hex(input);
}

base::Result<bool> normalizeCustomUploadInfo(const std::string& id, const std::string& revision,
                                             entities::UploadInfo& record) {
  // The result tells the caller whether to store the record. Only a new commit id counts: setting
  // ID alone changes the record in memory and returns false.
  const std::string before = record.CommitID;
  if (!catalogue::isCommitID(record.CommitID)) {
    auto commit = generateCustomCommitID(id, revision);
    if (!commit) return base::Fail(commit.error());
    record.CommitID = std::move(*commit);
  }
  record.ID = id;
  return record.CommitID != before;
}

UploadRecords::UploadRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys)
    : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

base::Result<entities::UploadInfo> UploadRecords::read(const layout::RepoRef& repo, const std::string& revision) {
  auto blob = bucket_->read(base::Context::SharedBackground(), keys_.uploadRecord(repo, revision), kMaxRecordBytes);
  // The store's error code is passed on unchanged, because loadCustomRevisionForType tells
  // kNotFound apart from other failures.
  if (!blob) return base::Fail(blob.error());
  // A stored record that does not decode is this system's fault, not the
  // caller's.
  auto doc = entities::unmarshal(blob->bytes);
  if (!doc) return base::Fail(base::WithCode(base::Code::kInternal, doc.error()));
  auto record = entities::uploadInfoFromJSON(*doc);
  if (!record) return base::Fail(base::WithCode(base::Code::kInternal, record.error()));
  return record;
}

base::Result<customRevisionInfo> UploadRecords::getCustomRevisionInfo(const std::string& type, const std::string& id,
                                                                      const std::string& revision) {
  const std::string rev = customRevisionName(revision);
  auto found = loadCustomRevisionForType(type, id, rev);
  // Only "models" lookups go on to the fallback below, and they do so after any error, not just
  // kNotFound.
  if (found || type != "models") return found;
  // Repositories of older layouts kept dataset records under a path without
  // a type.
  if (auto legacy = loadCustomRevisionForType("datasets", id, rev)) return legacy;
  // When both lookups fail, the caller gets the error of the type it asked for.
  return found;
}

base::Result<customRevisionInfo> UploadRecords::loadCustomRevisionForType(const std::string& type,
                                                                          const std::string& id,
                                                                          const std::string& revision) {
  // Holds the name the record was found under, which differs from the requested revision once a
  // scan answers a commit id with a branch.
  std::string name = revision;
  auto record = read({type, id}, revision);
  if (!record) {
    if (!catalogue::isCommitID(revision)) {
      // No record by that name: an unknown branch, not a store failure.
      if (record.error().code() == base::Code::kNotFound) return base::Fail(base::errNotFound());
      return base::Fail(record.error());
    }
    auto byCommit = findUploadInfoByCommit(type, id, revision);
    if (!byCommit) return base::Fail(byCommit.error());
    name = std::move(byCommit->first);
    record = std::move(byCommit->second);
  } else if (catalogue::isCommitID(revision)) {
    // Found under the commit id itself (a twin copy): a branch carrying the
    // commit is preferred.
    if (auto byCommit = findUploadInfoByCommit(type, id, revision)) {
      // If the scan fails, the record read by key stands. If it finds no branch, it may return the
      // twin itself.
      name = std::move(byCommit->first);
      record = std::move(byCommit->second);
    }
  }

  // The repaired record must be stored before it is returned: a generated id is random, so without
  // the write the next lookup would report another commit. A failed write therefore fails the
  // lookup.
  auto changed = normalizeCustomUploadInfo(id, name, *record);
  if (!changed) return base::Fail(changed.error());
  if (*changed)
    if (auto err = storeUploadInfo(type, id, name, *record)) return base::Fail(err);

  customRevisionInfo info;
  info.Revision = name;
  // Copied before the record is moved into the shared pointer on the next line.
  info.CommitID = record->CommitID;
  info.UploadInfo = std::make_shared<entities::UploadInfo>(std::move(*record));
  // "datasets" here tells the caller of a "models" lookup that the fallback found the record.
  info.LookupType = type;
  return info;
}

base::Result<std::pair<std::string, entities::UploadInfo>> UploadRecords::findUploadInfoByCommit(
    const std::string& type, const std::string& id, const std::string& commitID) {
  if (!catalogue::isCommitID(commitID)) return base::Fail(base::errNotFound());
  const layout::RepoRef repo{type, id};
  // A context of its own lets an early return cancel a listing that is still running.
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  auto listing = bucket_->list(ctx, {keys_.uploadRecordPrefix(repo), true, {}});
  // The first match filed under a commit id is held back until the listing ends, since a branch
  // with the same commit may still follow. With records "main" and the commit id both matching,
  // "main" is returned in either order.
  std::optional<std::pair<std::string, entities::UploadInfo>> twin;
  for (;;) {
    auto entry = listing->next();
    if (!entry) {
      ctx.cancel();
      return base::Fail(entry.error());
    }
    if (!*entry) break;
    auto name = keys_.uploadRecordRevision(repo, (*entry)->key);
    if (!name) continue;
    auto record = read(repo, *name);
    // A record that cannot be read is passed over, so it does not end the search for the others.
    if (!record || !base::equalsIgnoreCase(record->CommitID, commitID)) continue;
    if (!catalogue::isCommitID(*name)) {
      ctx.cancel();
      return std::pair{std::move(*name), std::move(*record)};
    }
    if (!twin) twin.emplace(std::move(*name), std::move(*record));
  }
  if (twin) return std::move(*twin);
  return base::Fail(base::errNotFound());
}

base::Result<std::vector<std::string>> UploadRecords::listRevisionNames(const std::string& type,
                                                                        const std::string& id) {
  const layout::RepoRef repo{type, id};
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  auto listing = bucket_->list(ctx, {keys_.uploadRecordPrefix(repo), true, {}});
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    // A listing that fails midway returns the error and drops the names gathered so far, so a
    // caller does not take a partial list for a whole one.
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return names;
    // Names come from the keys alone, without reading the records, so twins show up as commit ids
    // beside the branches.
    if (auto name = keys_.uploadRecordRevision(repo, (*entry)->key)) names.push_back(std::move(*name));
  }
}

base::Error UploadRecords::storeUploadInfo(const std::string& type, const std::string& id,
                                           const std::string& revision, const entities::UploadInfo& record) {
  // Encoded once, so both copies hold the same bytes.
  auto bytes = entities::marshal(entities::toJSON(record));
  if (!bytes) return bytes.error();
  auto write = [&](const std::string& name) -> base::Error {
    auto done = bucket_->write(base::Context::SharedBackground(), keys_.uploadRecord({type, id}, name), *bytes);
    return done ? base::Error() : done.error();
  };
  if (auto err = write(revision)) return err;
  // A record for "main" with a valid commit id is written twice, one filed under its own commit id
  // once. The named copy goes first, so an error from the second write leaves the first in place.
  if (catalogue::isCommitID(record.CommitID) && record.CommitID != revision)
    if (auto err = write(record.CommitID)) return err;
  return {};
}

}  // namespace commits
