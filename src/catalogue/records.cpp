#include "catalogue/records.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/parallel.h"
#include "entities/json.h"

namespace catalogue {

namespace {

constexpr size_t kMaxRecordBytes = 64 << 10;
constexpr size_t kReadConcurrency = 16;
// How long an update that keeps meeting other writers goes on trying.
constexpr auto kUpdateRetry = std::chrono::seconds(10);

std::chrono::milliseconds retryWait(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const int bound = std::min(200, 4 << std::min(attempt, 6));
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, bound)(rng));
}

const base::Context& ctx() { return base::Context::SharedBackground(); }

std::string dateText(base::TimePoint t) { return base::formatRFC3339NanoUTC(t); }

}  // namespace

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
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<RepoRecord> decodeRecord(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object())
    return base::Fail(base::Errorf("repository record is not a JSON object", base::Code::kInternal));
  RepoRecord r;
  std::string created, modified;
  for (auto err : {entities::takeMember(*doc, "id", r.id), entities::takeMember(*doc, "private", r.isPrivate),
                   entities::takeMember(*doc, "type", r.type), entities::takeMember(*doc, "createdAt", created),
                   entities::takeMember(*doc, "sha", r.sha), entities::takeMember(*doc, "lastModified", modified),
                   entities::takeMember(*doc, "tags", r.tags),
                   entities::takeMember(*doc, "library_name", r.libraryName)})
    if (err) return base::Fail(base::WithCode(base::Code::kInternal, err));
  if (auto t = base::parseRFC3339(created)) r.createdAt = *t;
  if (auto t = base::parseRFC3339(modified)) r.lastModified = *t;
  return r;
}

RepoRecords::RepoRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys)
    : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

base::Result<std::optional<RepoRecord>> RepoRecords::read(const std::string& id) {
  auto blob = bucket_->read(ctx(), keys_.repoRecord(id), kMaxRecordBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return std::optional<RepoRecord>();
    return base::Fail(blob.error());
  }
  auto record = decodeRecord(blob->bytes);
  if (!record) return base::Fail(record.error());
  if (record->id.empty()) record->id = id;
  return std::optional<RepoRecord>(std::move(*record));
}

base::Error RepoRecords::create(const RepoRecord& record) {
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  once.contentType = "application/json";
  auto done = bucket_->write(ctx(), keys_.repoRecord(record.id), encodeRecord(record), once);
  if (done) return {};
  if (done.error().code() == base::Code::kFailedPrecondition)
    return base::Errorf("repository " + record.id + " already exists", base::Code::kAlreadyExists);
  return done.error();
}

base::Error RepoRecords::update(const std::string& id, const std::function<void(RepoRecord&)>& edit) {
  const auto giveUpAt = std::chrono::steady_clock::now() + kUpdateRetry;
  for (int attempt = 0;; ++attempt) {
    auto blob = bucket_->read(ctx(), keys_.repoRecord(id), kMaxRecordBytes);
    if (!blob) return blob.error();
    auto record = decodeRecord(blob->bytes);
    if (!record) return record.error();
    if (record->id.empty()) record->id = id;
    edit(*record);
    store::WriteOptions swap;
    swap.precondition = store::Precondition::matches(blob->etag);
    swap.contentType = "application/json";
    auto done = bucket_->write(ctx(), keys_.repoRecord(id), encodeRecord(*record), swap);
    if (done) return {};
    if (done.error().code() != base::Code::kFailedPrecondition) return done.error();
    // Another writer came first: again from its record, after a random
    // wait, so writers that collided do not collide again in step.
    const auto wait = retryWait(attempt);
    if (std::chrono::steady_clock::now() + wait >= giveUpAt) break;
    std::this_thread::sleep_for(wait);
  }
  return base::Errorf("the record of " + id + " kept changing; try again", base::Code::kUnavailable);
}

base::Result<std::vector<RepoRecord>> RepoRecords::list() {
  const std::string prefix = keys_.repoRecordsPrefix();
  std::vector<std::string> ids;
  auto listing = bucket_->list(ctx(), store::ListOptions{prefix, true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    if (auto id = keys_.repoRecordID((*entry)->key)) ids.push_back(std::move(*id));
  }
  std::vector<base::Result<std::optional<RepoRecord>>> read(ids.size(), std::optional<RepoRecord>());
  base::parallelFor(ids.size(), kReadConcurrency, [&](size_t i) { read[i] = this->read(ids[i]); });
  std::vector<RepoRecord> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!read[i]) {
      if (read[i].error().code() == base::Code::kUnavailable) return base::Fail(read[i].error());
      TLOG("repository records: skipping " + ids[i] + ": " + read[i].error().text());
      continue;
    }
    if (*read[i]) out.push_back(std::move(**read[i]));
  }
  return out;
}

}  // namespace catalogue
