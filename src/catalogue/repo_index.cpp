/*
 * Keeps a listing index per type: entries spread over hashed shard objects, plus a completion
 * object that says the shards are filled. After a record write, refresh() works out what the
 * record keys now say and edits the id's shard. rebuild() fills the shards from a full list and
 * writes the completion object last; load() reads the shards into a cache and has them rebuilt
 * when the index is incomplete. Shard writes depend on the ETag read, so servers can edit side by
 * side. mu_ guards the cache, its generations and the rebuild flags; loadMu_ admits one load at a
 * time and is taken before mu_.
 */
#include "catalogue/repo_index.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/jitter.h"
#include "base/log.h"
#include "base/parallel.h"
#include "entities/json.h"

namespace catalogue {

namespace {

constexpr size_t kIndexRecordBytes = 64 << 10;
// A shard of 64 KiB records would be 4 GiB: anything larger is no shard.
constexpr size_t kMaxShardBytes = size_t{256} << 20;
constexpr size_t kIndexReadConcurrency = 32;
// How long a shard write that keeps meeting other writers goes on trying,
// and how often a record write checks the records again after its shard
// write before it leaves the rest to the next writer.
constexpr auto kEditRetry = std::chrono::seconds(10);
constexpr int kMaxRechecks = 8;

const base::Context& indexCtx() { return base::Context::SharedBackground(); }

std::chrono::milliseconds indexRetryWait(int attempt) {
  return base::jitterMillis(std::min(200, 4 << std::min(attempt, 6)));
}

std::string otherType(const std::string& type) { return type == "models" ? "datasets" : "models"; }

// The record at a key: nullopt when there is none or it does not decode
// (RepoRecords::list() skips such a record).
base::Result<std::optional<RepoRecord>> readRecord(store::Bucket& bucket, const std::string& key) {
  auto blob = bucket.read(indexCtx(), key, kIndexRecordBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return std::optional<RepoRecord>();
    return base::Fail(blob.error());
  }
  auto decoded = decodeRecord(blob->bytes);
  if (!decoded) return std::optional<RepoRecord>();
  return std::optional<RepoRecord>(std::move(*decoded));
}

// What the index keeps of a record: the record without what only the
// record needs.
RepoRecord entryOf(RepoRecord r, const std::string& id, const std::string& type) {
  r.id = id;
  r.type = type;
  r.legacy = false;
  r.damaged = false;
  r.movedTo.clear();
  return r;
}

// A tombstone names the id by a hash: a deleted repository's name stays
// nowhere in the bucket.
std::string tombstoneOf(std::string_view id) { return base::sha256Hex(id).substr(0, 32); }

bool sameEntry(const std::optional<RepoRecord>& a, const std::optional<RepoRecord>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || encodeRecord(*a) == encodeRecord(*b);
}

}  // namespace

// A shard as stored: {"format":1,"entries":[record...],"gone":{"tombstone":"date"}}.
struct RepoIndex::Shard {
  std::map<std::string, RepoRecord> live;
  // Tombstones with the time of deletion; they keep a rebuild that listed a record earlier from
  // putting the id back.
  std::map<std::string, base::TimePoint> gone;

  std::string encode() const {
    std::string out = "{\"format\":" + std::to_string(kFormat) + ",\"entries\":[";
    bool first = true;
    for (const auto& [id, r] : live) {
      if (!first) out.push_back(',');
      first = false;
      out += encodeRecord(r);
    }
    out += "],\"gone\":{";
    first = true;
    for (const auto& [id, at] : gone) {
      if (!first) out.push_back(',');
      first = false;
      entities::appendString(out, id);
      out.push_back(':');
      entities::appendString(out, base::formatRFC3339NanoUTC(at));
    }
    out += "}}";
    return out;
  }

  // One bad entry fails the whole shard: if it were skipped, the next edit would write the shard
  // back without it and the id would be lost. A missing list counts as empty, and a tombstone with
  // an unreadable date is dropped.
  static base::Result<Shard> decode(std::string_view text) {
    auto doc = entities::unmarshal(text);
    if (!doc || !doc->is_object())
      return base::Fail(base::Errorf("index shard is not a JSON object", base::Code::kInternal));
    Shard s;
    auto entries = doc->find("entries");
    if (entries != doc->end()) {
      if (!entries->is_array())
        return base::Fail(base::Errorf("index shard entries are not a list", base::Code::kInternal));
      for (const auto& e : *entries) {
        auto r = decodeRecordJson(e);
        if (!r) return base::Fail(r.error());
        const std::string id = r->id;
        s.live.insert_or_assign(id, std::move(*r));
      }
    }
    auto gone = doc->find("gone");
    if (gone != doc->end() && gone->is_object())
      for (const auto& [id, at] : gone->items())
        if (at.is_string())
          if (auto t = base::parseRFC3339(at.get<std::string>())) s.gone[id] = *t;
    return s;
  }

  // kTombstoneAge has to outlast a rebuild. Once a tombstone is gone, a rebuild that listed the
  // record before its deletion would add it again.
  void pruneTombstones() {
    const auto oldest = base::TimePoint(std::chrono::system_clock::now()) - kTombstoneAge;
    std::erase_if(gone, [&](const auto& e) { return e.second < oldest; });
  }
};

RepoIndex::RepoIndex(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, RepoIndexOptions opts)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), opts_(opts) {}

unsigned RepoIndex::shardOf(std::string_view id) {
  // FNV-1a: the same on every server and build.
  uint32_t h = 2166136261u;
  // The bytes are taken as unsigned, so ids with bytes above 127 hash the same where char is
  // signed. Stored shards depend on this result: with another hash or kShards, edits would go to a
  // shard that does not hold the id.
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return h % kShards;
}

void RepoIndex::forget(const std::string& type) {
  std::lock_guard lock(mu_);
  auto& c = cache_[type];
  c.records.reset();
  // The new number tells a load already under way that what it read may be out of date, so it does
  // not cache it.
  ++c.generation;
}

// Answers the entry the index should hold for this repository, or nullopt for none. untypedLegacy
// tells the caller that a record without a type was found, which counts for the other type as
// well.
base::Result<std::optional<RepoRecord>> RepoIndex::summarize(const layout::RepoRef& repo, bool& untypedLegacy) {
  // As RepoRecords::list() decides it: the type's own record, else a record
  // of the earlier key that names the type (unless the type has a record
  // of its own, if only a redirect), or that names no type (then only its
  // visibility counts, unless both types have records of their own).
  untypedLegacy = false;
  auto own = readRecord(*bucket_, keys_.repoRecord(repo));
  if (!own) return base::Fail(own.error());
  // A redirect falls through with own still set, and the cases below use that to tell a moved
  // repository from one that has no record of its type.
  if (*own && (*own)->movedTo.empty()) return std::optional<RepoRecord>(entryOf(std::move(**own), repo.ID, repo.Type));
  auto legacy = readRecord(*bucket_, keys_.legacyRepoRecord(repo.ID));
  if (!legacy) return base::Fail(legacy.error());
  if (!*legacy) return std::optional<RepoRecord>();
  untypedLegacy = (*legacy)->type.empty();
  if (!(*legacy)->movedTo.empty()) return std::optional<RepoRecord>();
  if ((*legacy)->type == repo.Type) {
    if (*own) return std::optional<RepoRecord>();
    return std::optional<RepoRecord>(entryOf(std::move(**legacy), repo.ID, repo.Type));
  }
  if (!(*legacy)->type.empty()) return std::optional<RepoRecord>();
  // Here own can only be a redirect. If models/a/b is a redirect and datasets/a/b has no record,
  // the untyped a/b is still listed; if datasets/a/b has one, it is not.
  if (*own) {
    auto other = readRecord(*bucket_, keys_.repoRecord({otherType(repo.Type), repo.ID}));
    if (!other) return base::Fail(other.error());
    if (*other) return std::optional<RepoRecord>();
  }
  return std::optional<RepoRecord>(entryOf(std::move(**legacy), repo.ID, ""));
}

// Reads the shard, lets edit change it and writes it back under the ETag it read. edit may run
// again on a newly read shard after a conflict, so it must judge by the shard it is given and
// return true only for a real change.
base::Error RepoIndex::editShard(const std::string& type, unsigned shard, const std::function<bool(Shard&)>& edit) {
  const std::string key = keys_.indexShard(type, shard);
  const auto giveUpAt = std::chrono::steady_clock::now() + kEditRetry;
  base::Error last;
  for (int attempt = 0;; ++attempt) {
    Shard s;
    store::WriteOptions swap;
    swap.contentType = "application/json";
    swap.precondition = store::Precondition::absent();
    auto blob = bucket_->read(indexCtx(), key, kMaxShardBytes);
    bool damaged = false;
    if (blob) {
      swap.precondition = store::Precondition::matches(blob->etag);
      auto decoded = Shard::decode(blob->bytes);
      if (decoded) {
        s = std::move(*decoded);
      } else {
        // Written over; the type is rebuilt so that the ids it held come back.
        TLOG("listing index: shard " + key + " does not decode (rebuilt): " + decoded.error().text());
        damaged = true;
      }
    } else if (blob.error().code() != base::Code::kNotFound) {
      last = blob.error();
    }
    if (!last) {
      bool changed = edit(s);
      s.pruneTombstones();
      if (!changed && !damaged) return {};
      // The completion object goes before the shard is written. In the other order, a stop in
      // between would leave an index that passes for complete while ids are missing.
      if (damaged)
        if (auto err = bucket_->remove(indexCtx(), keys_.indexComplete(type)); err && err.code() != base::Code::kNotFound)
          return err;
      auto done = bucket_->write(indexCtx(), key, s.encode(), swap);
      if (done) return {};
      last = done.error();
    }
    // Another writer came first, or the answer was lost (the next read
    // shows whether the write landed): again from the shard as stored.
    const auto wait = indexRetryWait(attempt);
    if (std::chrono::steady_clock::now() + wait >= giveUpAt) break;
    std::this_thread::sleep_for(wait);
    // Conflicts are tried until the deadline, but other failures end at the fifth attempt, where
    // attempt is 4.
    if (last.code() != base::Code::kFailedPrecondition && attempt >= 4) break;
    last = {};
  }
  return base::Error::Wrapping("listing index: shard " + key + " not written", {last});
}

// Writes what the records say and then reads them again. Say A reads a record, B changes it and
// writes the shard, and A then writes its older entry: A's second look differs from what it wrote,
// and it goes round again with the newer record.
base::Error RepoIndex::refreshOne(const layout::RepoRef& repo, bool& untypedLegacy) {
  auto want = summarize(repo, untypedLegacy);
  if (!want) return want.error();
  const std::string tombstone = tombstoneOf(repo.ID);
  for (int check = 0; check < kMaxRechecks; ++check) {
    auto err = editShard(repo.Type, shardOf(repo.ID), [&](Shard& s) {
      auto it = s.live.find(repo.ID);
      if (*want) {
        if (it != s.live.end() && sameEntry(it->second, *want) && !s.gone.contains(tombstone)) return false;
        s.live.insert_or_assign(repo.ID, **want);
        s.gone.erase(tombstone);
        return true;
      }
      if (it == s.live.end() && s.gone.contains(tombstone)) return false;
      if (it != s.live.end()) s.live.erase(it);
      // Set even when the id was not in the shard, because a running rebuild may already have it
      // in its list.
      s.gone[tombstone] = base::TimePoint(std::chrono::system_clock::now());
      return true;
    });
    // Comes before the error check, as a write that reported failure may still have changed the
    // shard.
    forget(repo.Type);
    if (err) return err;
    // A writer of the record that came after our read may have written the
    // shard before us: the records once more, and again if they moved on.
    auto now = summarize(repo, untypedLegacy);
    if (!now) return now.error();
    if (sameEntry(*now, *want)) return {};
    want = std::move(now);
  }
  return {};
}

base::Error RepoIndex::refresh(const layout::RepoRef& repo) {
  if (repo.Type != "models" && repo.Type != "datasets") return {};
  bool untypedLegacy = false;
  auto err = refreshOne(repo, untypedLegacy);
  // A record without a type makes both repositories of the id, so a change to it shows in the
  // other type's shard too.
  if (!err && untypedLegacy) {
    bool ignored = false;
    err = refreshOne({otherType(repo.Type), repo.ID}, ignored);
  }
  if (err) TLOG("listing index: " + repo.str() + " not brought up to date: " + err.text());
  return err;
}

base::Error RepoIndex::rebuild(const std::string& type) {
  RepoRecords all(bucket_, keys_);
  auto listed = all.list();
  if (!listed) return listed.error();
  std::vector<std::vector<RepoRecord>> byShard(kShards);
  for (auto& r : *listed) {
    if (!r.type.empty() && r.type != type) continue;
    const std::string entryType = r.type.empty() ? "" : type;
    // Copied because entryOf() takes the id by reference while the record it sits in is moved.
    const std::string id = r.id;
    byShard[shardOf(id)].push_back(entryOf(std::move(r), id, entryType));
  }
  std::vector<base::Error> failed(kShards);
  base::parallelFor(kShards, kIndexReadConcurrency, [&](size_t n) {
    failed[n] = editShard(type, static_cast<unsigned>(n), [&](Shard& s) {
      bool changed = false;
      for (const auto& r : byShard[n]) {
        // Entries and tombstones already in the shard win, because a refresh may have written them
        // after the list was taken. The rebuild only adds what is absent.
        if (s.live.contains(r.id) || s.gone.contains(tombstoneOf(r.id))) continue;
        s.live.emplace(r.id, r);
        changed = true;
      }
      return changed;
    });
  });
  // One failed shard stops here, before the completion object, so a partial build is not taken for
  // a full one.
  for (const auto& err : failed)
    if (err) return err;
  store::WriteOptions opts;
  opts.contentType = "application/json";
  const std::string complete =
      "{\"format\":" + std::to_string(kFormat) + ",\"built\":\"" +
      base::formatRFC3339NanoUTC(base::TimePoint(std::chrono::system_clock::now())) + "\"}";
  // Written whole whatever is there, so a lost answer is tried again.
  base::Result<store::Written> done = base::Fail(base::Errorf("not written", base::Code::kUnavailable));
  for (int attempt = 0; attempt < 4 && !done; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(indexRetryWait(attempt));
    done = bucket_->write(indexCtx(), keys_.indexComplete(type), complete, opts);
  }
  if (!done) return done.error();
  forget(type);
  TLOG("listing index: " + type + " rebuilt from " + std::to_string(listed->size()) + " records");
  return {};
}

base::Result<std::shared_ptr<const RepoIndex::Records>> RepoIndex::records(const std::string& type) {
  auto loaded = load(type);
  if (!loaded) return base::Fail(loaded.error());
  // The pointer leads to a member but shares ownership of the whole Loaded, so it stays valid
  // after the cache lets go of it.
  return std::shared_ptr<const Records>(*loaded, &(*loaded)->records);
}

base::Result<std::shared_ptr<const CustomListing>> RepoIndex::listing(const std::string& type) {
  auto loaded = load(type);
  if (!loaded) return base::Fail(loaded.error());
  return std::shared_ptr<const CustomListing>(*loaded, &(*loaded)->listing);
}

base::Result<std::shared_ptr<const RepoIndex::Loaded>> RepoIndex::load(const std::string& type) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto& c = cache_[type];
    if (c.records && std::chrono::steady_clock::now() < c.until) return c.records;
  }
  std::lock_guard load(loadMu_);
  {
    // Looked at again, since the load waited for may have filled the cache. The generation is
    // noted before the first read, so a forget() from here on is noticed.
    std::lock_guard lock(mu_);
    auto& c = cache_[type];
    if (c.records && std::chrono::steady_clock::now() < c.until) return c.records;
    generation = c.generation;
  }
  for (int pass = 0;; ++pass) {
    // The completion object and the shards in one parallel round.
    // Each shard is decoded where it was read, so the decoding runs in
    // parallel too.
    std::vector<base::Result<store::Blob>> read(kShards + 1, store::Blob{});
    std::vector<std::optional<base::Result<Shard>>> decoded(kShards);
    base::parallelFor(kShards + 1, kIndexReadConcurrency, [&](size_t n) {
      read[n] = bucket_->read(indexCtx(), n == kShards ? keys_.indexComplete(type) : keys_.indexShard(type, n),
                              kMaxShardBytes);
      if (n < kShards && read[n]) decoded[n] = Shard::decode(read[n]->bytes);
    });
    bool complete = false;
    if (read[kShards]) {
      auto doc = entities::unmarshal(read[kShards]->bytes);
      int format = 0;
      if (doc && doc->is_object()) (void)entities::takeMember(*doc, "format", format);
      complete = format == kFormat;
    } else if (read[kShards].error().code() != base::Code::kNotFound) {
      return base::Fail(read[kShards].error());
    }
    auto loaded = std::make_shared<Loaded>();
    Records* out = &loaded->records;
    out->reserve(kShards * 16);
    size_t bytes = 0;
    for (unsigned n = 0; complete && n < kShards; ++n) {
      if (!read[n]) {
        // An absent shard is an empty one: editShard() writes none when there was nothing to add.
        if (read[n].error().code() == base::Code::kNotFound) continue;
        return base::Fail(read[n].error());
      }
      bytes += read[n]->bytes.size();
      auto& shard = *decoded[n];
      if (!shard) {
        TLOG("listing index: shard " + keys_.indexShard(type, n) + " does not decode: " + shard.error().text());
        complete = false;
        break;
      }
      for (auto& [id, r] : shard->live) out->push_back(std::move(r));
    }
    if (!complete) {
      if (pass > 0) return base::Fail(base::Errorf("listing index of " + type + " is not complete after its rebuild",
                                                   base::Code::kUnavailable));
      if (opts_.rebuildInBackground) {
        // Made from the records (reading only) while the index is rebuilt
        // on a thread of its own, one per type in this process.
        RepoRecords all(bucket_, keys_);
        auto listed = all.list();
        if (!listed) return base::Fail(listed.error());
        auto direct = std::make_shared<Loaded>();
        for (auto& r : *listed) {
          if (!r.type.empty() && r.type != type) continue;
          const std::string id = r.id;
          const std::string entryType = r.type.empty() ? "" : type;
          direct->records.push_back(entryOf(std::move(r), id, entryType));
        }
        direct->listing = customListing(direct->records, type);
        std::weak_ptr<RepoIndex> self = weak_from_this();
        bool start = false;
        {
          std::lock_guard lock(mu_);
          if (!rebuilding_[type]) start = rebuilding_[type] = true;
        }
        if (start) {
          if (auto owner = self.lock()) {
            // The thread's own reference keeps the index alive until the rebuild has ended and the
            // flag is cleared.
            std::thread([owner, type] {
              if (auto err = owner->rebuild(type)) TLOG("listing index: " + type + " not rebuilt: " + err.text());
              std::lock_guard lock(owner->mu_);
              owner->rebuilding_[type] = false;
            }).detach();
          } else {
            std::lock_guard lock(mu_);
            rebuilding_[type] = false;
          }
        }
        // Not cached, so calls that find the index incomplete in the meantime each read the
        // records again.
        return std::shared_ptr<const Loaded>(std::move(direct));
      }
      if (auto err = rebuild(type)) return base::Fail(err);
      std::lock_guard lock(mu_);
      // rebuild() ends with forget(), which raised the number; with the old one the result of the
      // next pass could not be cached.
      generation = cache_[type].generation;
      continue;
    }
    std::sort(out->begin(), out->end(), [](const RepoRecord& a, const RepoRecord& b) { return a.id < b.id; });
    loaded->listing = customListing(loaded->records, type);
    std::shared_ptr<const Loaded> result = std::move(loaded);
    // bytes counts the stored text of the shards, not their size in memory. An index above
    // maxCachedBytes is read anew on each call.
    if (opts_.freshFor.count() > 0 && bytes <= opts_.maxCachedBytes) {
      std::lock_guard lock(mu_);
      auto& c = cache_[type];
      // If the load began at generation 7 and a refresh raised it to 8, the result is returned to
      // this caller but not kept.
      if (c.generation == generation) {
        c.records = result;
        c.until = std::chrono::steady_clock::now() + opts_.freshFor;
      }
    }
    return result;
  }
}

}  // namespace catalogue
