/*
 * Keeps repository records as JSON objects in a bucket, under a key per type and id, while still
 * reading the older key that has only the id. Single reads go through readStoredRecord(), which
 * picks the key and returns the ETag on which update(), and create() over a redirect, make their
 * write conditional. Writes touch the record first and then call reindex(), which reads the stored
 * records again instead of taking what the caller wrote, so the index follows the bucket. list()
 * does not use the index: it reads the records under both kinds of key and merges them, with
 * per-type records taking precedence.
 */
#include "catalogue/records.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/jitter.h"
#include "base/log.h"
#include "base/parallel.h"
#include "catalogue/repo_index.h"
#include "entities/json.h"

namespace catalogue {

namespace {

constexpr size_t kMaxRecordBytes = 64 << 10;
constexpr size_t kReadConcurrency = 16;
// How long an update that keeps meeting other writers goes on trying.
constexpr auto kUpdateRetry = std::chrono::seconds(10);

// The number given to the jitter doubles from 4 ms: 4, 8, 16, 32, 64, 128, then 200, since 4 << 6
// is 256 and is cut. Capping the shift at 6 keeps it from overflowing on later attempts.
std::chrono::milliseconds retryWait(int attempt) {
  return base::jitterMillis(std::min(200, 4 << std::min(attempt, 6)));
}

const base::Context& ctx() { return base::Context::SharedBackground(); }

std::string dateText(base::TimePoint t) { return base::formatRFC3339NanoUTC(t); }

}  // namespace

// Unset members are left out, and legacy and damaged are not written because reading sets them
// from the key and the text. The member order is fixed, which the index relies on when it compares
// two records by their encoded text.
std::string encodeRecord(const RepoRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["private"] = r.isPrivate;
  if (!r.type.empty()) j["type"] = r.type;
  if (r.createdAt != base::TimePoint{}) j["createdAt"] = dateText(r.createdAt);
  if (!r.sha.empty()) j["sha"] = r.sha;
  if (r.lastModified != base::TimePoint{}) j["lastModified"] = dateText(r.lastModified);
  if (!r.tags.empty()) j["tags"] = r.tags;
  if (!r.libraryName.empty()) j["library_name"] = r.libraryName;
  if (!r.movedTo.empty()) j["movedTo"] = r.movedTo;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<RepoRecord> decodeRecord(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc) return base::Fail(base::Errorf("repository record is not a JSON object", base::Code::kInternal));
  return decodeRecordJson(*doc);
}

base::Result<RepoRecord> decodeRecordJson(const nlohmann::json& j) {
  const nlohmann::json* doc = &j;
  if (!doc->is_object())
    return base::Fail(base::Errorf("repository record is not a JSON object", base::Code::kInternal));
  RepoRecord r;
  std::string created, modified;
  for (auto err : {entities::takeMember(*doc, "id", r.id), entities::takeMember(*doc, "private", r.isPrivate),
                   entities::takeMember(*doc, "type", r.type), entities::takeMember(*doc, "createdAt", created),
                   entities::takeMember(*doc, "sha", r.sha), entities::takeMember(*doc, "lastModified", modified),
                   entities::takeMember(*doc, "tags", r.tags),
                   entities::takeMember(*doc, "library_name", r.libraryName),
                   entities::takeMember(*doc, "movedTo", r.movedTo)})
    if (err) return base::Fail(base::WithCode(base::Code::kInternal, err));
  // An absent or unreadable date leaves the time unset and does not make the record damaged.
  if (auto t = base::parseRFC3339(created)) r.createdAt = *t;
  if (auto t = base::parseRFC3339(modified)) r.lastModified = *t;
  return r;
}

base::Result<std::optional<StoredRecord>> readStoredRecord(store::Bucket& bucket, const layout::Keys& keys,
                                                           const layout::RepoRef& repo, size_t limit) {
  for (const bool legacy : {false, true}) {
    const std::string key = legacy ? keys.legacyRepoRecord(repo.ID) : keys.repoRecord(repo);
    auto blob = bucket.read(ctx(), key, limit);
    if (!blob) {
      // Only a missing object leads on to the earlier key. Any other failure ends the lookup, or
      // an old record could answer for a per-type one that merely could not be read.
      if (blob.error().code() == base::Code::kNotFound) continue;
      return base::Fail(blob.error());
    }
    StoredRecord stored{{}, key, blob->etag};
    auto decoded = decodeRecord(blob->bytes);
    if (decoded) {
      stored.record = std::move(*decoded);
    } else {
      TLOG("repository record " + key + " does not decode: " + decoded.error().text());
      // The rest of the record stays at its defaults. With type left empty for the earlier key,
      // holds() below is true for both types, so the damaged record counts for the model and the
      // dataset alike.
      stored.record.damaged = true;
      stored.record.isPrivate = true;
      stored.record.type = legacy ? "" : repo.Type;
    }
    // The key says whose record it is, whatever its text claims.
    stored.record.id = repo.ID;
    if (!legacy) stored.record.type = repo.Type;
    stored.record.legacy = legacy;
    if (legacy && !stored.record.holds(repo.Type)) continue;
    return std::optional<StoredRecord>(std::move(stored));
  }
  return std::optional<StoredRecord>();
}

RepoRecords::RepoRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, std::shared_ptr<RepoIndex> index)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), index_(std::move(index)) {}

void RepoRecords::reindex(const layout::RepoRef& repo) {
  if (index_) (void)index_->refresh(repo);
}

base::Result<std::optional<RepoRecord>> RepoRecords::read(const layout::RepoRef& repo) {
  auto stored = readStoredRecord(*bucket_, keys_, repo, kMaxRecordBytes);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return std::optional<RepoRecord>();
  return std::optional<RepoRecord>(std::move((*stored)->record));
}

base::Error RepoRecords::create(const RepoRecord& record) {
  if (record.type.empty()) return base::Errorf("a repository record needs its type", base::Code::kInvalidArgument);
  const layout::RepoRef repo{record.type, record.id};
  auto existing = readStoredRecord(*bucket_, keys_, repo, kMaxRecordBytes);
  if (!existing) return existing.error();
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  once.contentType = "application/json";
  if (*existing) {
    // What a move left behind gives way to a repository created under the
    // old id (only if it is still that record).
    if ((*existing)->record.movedTo.empty() || (*existing)->record.legacy)
      return base::Errorf("repository " + repo.str() + " already exists", base::Code::kAlreadyExists);
    // The old-key case has returned above, so this ETag belongs to the very key written below.
    once.precondition = store::Precondition::matches((*existing)->etag);
  }
  auto done = bucket_->write(ctx(), keys_.repoRecord(repo), encodeRecord(record), once);
  if (done) {
    reindex(repo);
    return {};
  }
  // The precondition failed, so this call wrote nothing and another writer came first. Other
  // errors leave it open whether the write landed, hence the reindex below.
  if (done.error().code() == base::Code::kFailedPrecondition)
    return base::Errorf("repository " + repo.str() + " already exists", base::Code::kAlreadyExists);
  reindex(repo);
  return done.error();
}

base::Error RepoRecords::replace(const RepoRecord& record) {
  if (record.type.empty()) return base::Errorf("a repository record needs its type", base::Code::kInvalidArgument);
  store::WriteOptions opts;
  opts.contentType = "application/json";
  // No precondition: the last writer wins. The index is refreshed before the result is looked at,
  // since a write reported as failed may still have landed.
  auto done = bucket_->write(ctx(), keys_.repoRecord({record.type, record.id}), encodeRecord(record), opts);
  reindex({record.type, record.id});
  if (!done) return done.error();
  return {};
}

base::Error RepoRecords::remove(const layout::RepoRef& repo) {
  auto err = bucket_->remove(ctx(), keys_.repoRecord(repo));
  // A record under the earlier key may still hold the type, so the index entry is worked out
  // again, not simply dropped.
  reindex(repo);
  return err;
}

// Runs a read, edit, conditional write cycle until the write meets the ETag it read. edit may be
// called several times, each time on a newly read record, so it must not depend on being run once.
base::Error RepoRecords::update(const layout::RepoRef& repo, const std::function<void(RepoRecord&)>& edit) {
  const auto giveUpAt = std::chrono::steady_clock::now() + kUpdateRetry;
  for (int attempt = 0;; ++attempt) {
    auto stored = readStoredRecord(*bucket_, keys_, repo, kMaxRecordBytes);
    if (!stored) return stored.error();
    if (!*stored || !(*stored)->record.movedTo.empty())
      return base::Errorf("repository " + repo.str() + " has no record", base::Code::kNotFound);
    // A damaged record carries placeholder values, and writing them back would destroy the stored
    // text.
    if ((*stored)->record.damaged)
      return base::Errorf("the record of " + repo.str() + " does not decode", base::Code::kInternal);
    RepoRecord record = std::move((*stored)->record);
    edit(record);
    store::WriteOptions swap;
    swap.precondition = store::Precondition::matches((*stored)->etag);
    swap.contentType = "application/json";
    auto done = bucket_->write(ctx(), (*stored)->key, encodeRecord(record), swap);
    if (done) {
      reindex(repo);
      return {};
    }
    if (done.error().code() != base::Code::kFailedPrecondition) {
      // The write may have landed although its answer was lost.
      reindex(repo);
      return done.error();
    }
    // Another writer came first: again from its record, after a random
    // wait, so writers that collided do not collide again in step.
    const auto wait = retryWait(attempt);
    // Gives up when the wait would reach the deadline: at 9.9 s a wait of 150 ms ends the loop.
    if (std::chrono::steady_clock::now() + wait >= giveUpAt) break;
    std::this_thread::sleep_for(wait);
  }
  return base::Errorf("the record of " + repo.str() + " kept changing; try again", base::Code::kUnavailable);
}

base::Result<std::vector<RepoRecord>> RepoRecords::list() {
  // Per-type records, then those of earlier versions; each key names its
  // repository.
  struct Listed {
    std::string key;
    layout::RepoRef repo;  // type "" for a record of an earlier version
  };
  std::vector<Listed> keys;
  // Per-type keys are collected first, and the merge below needs that order: typed has to be full
  // before the first old record is checked against it.
  for (const bool legacy : {false, true}) {
    auto listing =
        bucket_->list(ctx(), store::ListOptions{legacy ? keys_.legacyRepoRecordsPrefix() : keys_.repoRecordsPrefix(), true, {}});
    for (;;) {
      auto entry = listing->next();
      if (!entry) return base::Fail(entry.error());
      if (!*entry) break;
      const std::string& key = (*entry)->key;
      if (legacy) {
        if (auto id = keys_.legacyRepoRecordID(key)) keys.push_back({key, {"", std::move(*id)}});
      } else if (auto repo = keys_.repoRecordRepo(key)) {
        keys.push_back({key, std::move(*repo)});
      }
    }
  }
  std::vector<base::Result<RepoRecord>> read(keys.size(), RepoRecord{});
  base::parallelFor(keys.size(), kReadConcurrency, [&](size_t i) {
    auto blob = bucket_->read(ctx(), keys[i].key, kMaxRecordBytes);
    if (!blob) {
      read[i] = base::Fail(blob.error());
      return;
    }
    read[i] = decodeRecord(blob->bytes);
  });
  std::set<std::pair<std::string, std::string>> typed;
  std::vector<RepoRecord> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!read[i]) {
      // An unavailable store fails the whole call, as a list with holes would look like deleted
      // repositories.
      if (read[i].error().code() == base::Code::kUnavailable) return base::Fail(read[i].error());
      // Gone since the listing, or damaged: not listed.
      if (read[i].error().code() != base::Code::kNotFound)
        TLOG("repository records: skipping " + keys[i].key + ": " + read[i].error().text());
      continue;
    }
    RepoRecord r = std::move(*read[i]);
    r.id = keys[i].repo.ID;
    if (!keys[i].repo.Type.empty()) {
      r.type = keys[i].repo.Type;
      // Redirects are entered too, because movedTo is checked only further down: a repository that
      // moved away also hides the old record of its type.
      typed.insert({r.type, r.id});
    } else {
      r.legacy = true;
      if (typed.contains({r.type, r.id})) continue;
      // An untyped record of an id whose both types have records of their own.
      if (r.type.empty() && typed.contains({"models", r.id}) && typed.contains({"datasets", r.id})) continue;
    }
    if (!r.movedTo.empty()) continue;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const RepoRecord& a, const RepoRecord& b) { return a.id < b.id; });
  return out;
}

}  // namespace catalogue
