/*
 * Builds compare-and-swap and create-only writes on a bucket whose store keeps versions, and
 * probes at start-up whether that is needed. A conditional write looks up the newest accepted
 * version, uploads a new version naming it as base, then lists the key again to learn whether that
 * upload won. Reads and stats fetch the newest version and walk the same log when its acceptance
 * is not yet known. Facts and verdicts go into mutex-guarded caches that spare store requests;
 * losing an entry costs a new lookup and changes no answer. The probe runs one set of trial writes
 * on the bare bucket and, if needed, again through the wrapper.
 */
#include "store/conditional.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

namespace store {

namespace {

// The metadata names of a conditional version (x-amz-meta-...).
constexpr const char* kBaseMeta = "tessary-cas-base";
constexpr const char* kWriteMeta = "tessary-cas-write";
// The base of a write to a key that holds no version at all.
constexpr const char* kNoBase = "-";
// Versions asked for per listing page: the newest few decide.
constexpr int kPageKeys = 16;
// Facts remembered per process (versions never change once written).
constexpr size_t kMaxFacts = 65536;

// The code matters as much as the text: tryConditions takes kFailedPrecondition as a refusal,
// while an error with another code counts as trouble at the store and aborts the probe.
base::Error refused(const std::string& key, std::string why) {
  return base::Errorf("precondition failed for " + key + ": " + why, base::Code::kFailedPrecondition);
}

// What a version says of itself; never changes.
struct Facts {
  // While this is true, base and write are empty and must not be compared with those of other
  // versions; accepted() and conditional() test it first.
  bool plain = true;
  std::string base;
  std::string write;
};

// Both entries are needed. A version carrying just one of them is treated as a plain write, which
// counts without a look at the log.
Facts factsOf(const std::map<std::string, std::string>& metadata) {
  Facts f;
  auto base = metadata.find(kBaseMeta);
  auto write = metadata.find(kWriteMeta);
  if (base == metadata.end() || write == metadata.end()) return f;
  f.plain = false;
  f.base = base->second;
  f.write = write->second;
  return f;
}

// The versions of one key, newest first, fetched as far as asked.
class Log {
 public:
  explicit Log(std::unique_ptr<VersionListing> src) : src_(std::move(src)) {}
  // The entry at i; nullptr past the end.
  base::Result<const Version*> at(size_t i) {
    // Pulls entries until index i is held or the listing ends, so a walk that stops early costs no
    // further pages. end_ stays set, so next() is not called again after the end. A failed next()
    // changes nothing here: a later call for the same index asks again.
    while (seen_.size() <= i && !end_) {
      auto v = src_->next();
      if (!v) return base::Fail(v.error());
      if (!*v) end_ = true;
      else seen_.push_back(std::move(**v));
    }
    // The pointer is into seen_ and lives as long as the Log. Appending to a deque at its end
    // leaves references to its elements valid, so a caller may hold entry i while asking for i +
    // 1; a vector would break that.
    return i < seen_.size() ? &seen_[i] : nullptr;
  }

 private:
  std::unique_ptr<VersionListing> src_;
  std::deque<Version> seen_;  // entries stay where they are as more arrive
  bool end_ = false;
};

// The newest accepted state of a key.
struct Current {
  // versionId is filled in even when this is false, because the next conditional write takes it as
  // its base.
  bool exists = false;
  std::string versionId;  // the accepted version, or the delete marker / kNoBase when absent
  std::string etag;
};

class VersionLogBucket final : public Bucket {
 public:
  explicit VersionLogBucket(std::shared_ptr<Bucket> inner) : inner_(std::move(inner)) {}

  // Costs one request when the newest version is plain or already known as accepted. Otherwise
  // current() walks the log, and its answer may be an older version (the newest lost) or a newer
  // one (written since this read); in both cases that version is read by its id.
  base::Result<Blob> read(const base::Context& ctx, const std::string& key, size_t limit) override {
    auto b = inner_->read(ctx, key, limit);
    if (!b) return b;
    const Facts f = factsOf(b->metadata);
    if (f.plain) return b;
    // Keeps what this answer already told, so that factsFor() need not stat the same version
    // during the walk below.
    remember(key, b->versionId, f);
    if (isAccepted(key, b->versionId)) return b;
    auto cur = current(ctx, key);
    if (!cur) return base::Fail(cur.error());
    if (!cur->exists) return base::Fail(notThere(key));
    if (cur->versionId == b->versionId) return b;
    return inner_->readVersion(ctx, key, cur->versionId, limit);
  }

  // Follows the same steps as read(), so both settle on a version by the same rule.
  base::Result<ObjectMeta> stat(const base::Context& ctx, const std::string& key) override {
    auto m = inner_->stat(ctx, key);
    if (!m) return m;
    const Facts f = factsOf(m->metadata);
    if (f.plain) return m;
    remember(key, m->versionId, f);
    if (isAccepted(key, m->versionId)) return m;
    auto cur = current(ctx, key);
    if (!cur) return base::Fail(cur.error());
    if (!cur->exists) return base::Fail(notThere(key));
    if (cur->versionId == m->versionId) return m;
    return inner_->statVersion(ctx, key, cur->versionId);
  }

  base::Result<Written> write(const base::Context& ctx, const std::string& key, std::string_view bytes,
                              const WriteOptions& opts) override {
    // Without a condition the write goes out with no base or write id added. In the log it is then
    // a plain version, which counts and defeats a conditional write that lands after it on an
    // older base.
    if (opts.precondition.kind == Precondition::Kind::kNone) return inner_->write(ctx, key, bytes, opts);
    return conditional(ctx, key, opts, [&](const WriteOptions& o) { return inner_->write(ctx, key, bytes, o); });
  }

  base::Result<Written> put(const base::Context& ctx, const std::string& key, base::Reader& body, int64_t size,
                            const WriteOptions& opts) override {
    if (opts.precondition.kind == Precondition::Kind::kNone) return inner_->put(ctx, key, body, size, opts);
    // The reader can be consumed once, which suits conditional(): it calls this function at most
    // once, and not at all when the condition already fails. The references captured here are used
    // only during that call.
    return conditional(ctx, key, opts, [&](const WriteOptions& o) { return inner_->put(ctx, key, body, size, o); });
  }

  // Everything else is the bucket's own.
  base::Result<std::unique_ptr<base::ReadCloser>> open(const base::Context& ctx, const std::string& key,
                                                       int64_t offset) override {
    return inner_->open(ctx, key, offset);
  }
  base::Result<Written> copy(const base::Context& ctx, const std::string& from, const std::string& to) override {
    return inner_->copy(ctx, from, to);
  }
  // On a versioned bucket this leaves a delete marker, which current() reports as absence and
  // which the next conditional write names as its base.
  base::Error remove(const base::Context& ctx, const std::string& key) override { return inner_->remove(ctx, key); }
  std::unique_ptr<Listing> list(const base::Context& ctx, const ListOptions& opts) override {
    return inner_->list(ctx, opts);
  }
  std::unique_ptr<VersionListing> listVersions(const base::Context& ctx, const std::string& prefix) override {
    return inner_->listVersions(ctx, prefix);
  }
  base::Error removeVersion(const base::Context& ctx, const Version& version) override {
    return inner_->removeVersion(ctx, version);
  }
  base::Result<std::vector<std::pair<Version, base::Error>>> removeVersions(
      const base::Context& ctx, const std::vector<Version>& versions) override {
    return inner_->removeVersions(ctx, versions);
  }
  // Returns the version asked for without judging it, so one that lost its race can be read this
  // way too. read() relies on this after current() has chosen the id.
  base::Result<Blob> readVersion(const base::Context& ctx, const std::string& key, const std::string& versionId,
                                 size_t limit) override {
    return inner_->readVersion(ctx, key, versionId, limit);
  }
  base::Result<ObjectMeta> statVersion(const base::Context& ctx, const std::string& key,
                                       const std::string& versionId) override {
    return inner_->statVersion(ctx, key, versionId);
  }
  // Shows the raw log, versions that lost included; the acceptance rule is not applied to
  // listings.
  std::unique_ptr<VersionListing> listKeyVersions(const base::Context& ctx, const std::string& key,
                                                  int pageKeys) override {
    return inner_->listKeyVersions(ctx, key, pageKeys);
  }
  base::Result<std::string> presignGet(const std::string& key, std::chrono::seconds validity) override {
    return inner_->presignGet(key, validity);
  }
  base::Result<std::string> presignGetRange(const std::string& key, uint64_t first, uint64_t last,
                                            std::chrono::seconds validity) override {
    return inner_->presignGetRange(key, first, last, validity);
  }
  base::Result<std::string> presignPart(const std::string& key, const std::string& uploadId, int part,
                                        std::chrono::seconds validity) override {
    return inner_->presignPart(key, uploadId, part, validity);
  }
  base::Result<std::string> presignPut(const std::string& key, int64_t size, const std::string& sha256,
                                       std::chrono::seconds validity) override {
    return inner_->presignPut(key, size, sha256, validity);
  }
  base::Result<std::string> startMultipart(const base::Context& ctx, const std::string& key,
                                           const WriteOptions& opts) override {
    return inner_->startMultipart(ctx, key, opts);
  }
  base::Result<std::vector<Part>> listParts(const base::Context& ctx, const std::string& key,
                                            const std::string& uploadId) override {
    return inner_->listParts(ctx, key, uploadId);
  }
  base::Result<Written> completeMultipart(const base::Context& ctx, const std::string& key,
                                          const std::string& uploadId, const std::vector<Part>& parts) override {
    return inner_->completeMultipart(ctx, key, uploadId, parts);
  }
  base::Error abortMultipart(const base::Context& ctx, const std::string& key, const std::string& uploadId) override {
    return inner_->abortMultipart(ctx, key, uploadId);
  }
  base::Result<std::vector<PendingUpload>> pendingUploads(const base::Context& ctx,
                                                          const std::string& prefix) override {
    return inner_->pendingUploads(ctx, prefix);
  }

 private:
  // The separator keeps pairs apart: without it key "a1" with version "2" and key "a" with version
  // "12" would both give "a12".
  static std::string id(const std::string& key, const std::string& versionId) { return key + '\n' + versionId; }

  static base::Error notThere(const std::string& key) {
    return base::Errorf(key + " holds no accepted version", base::Code::kNotFound);
  }

  void remember(const std::string& key, const std::string& versionId, const Facts& f) {
    std::lock_guard lock(mu_);
    // Emptying the whole map at 65536 entries bounds memory without tracking age. Forgotten facts
    // are fetched again by factsFor().
    if (facts_.size() >= kMaxFacts) facts_.clear();
    facts_.emplace(id(key, versionId), f);
  }

  void rememberOutcome(const std::string& key, const std::string& versionId, bool counts) {
    std::lock_guard lock(mu_);
    // Only final verdicts belong here, since accepted() trusts an entry without looking at the log
    // again.
    auto& set = counts ? accepted_ : rejected_;
    if (set.size() >= kMaxFacts) set.clear();
    set.insert(id(key, versionId));
  }

  bool isAccepted(const std::string& key, const std::string& versionId) {
    std::lock_guard lock(mu_);
    return accepted_.contains(id(key, versionId));
  }

  bool isRejected(const std::string& key, const std::string& versionId) {
    std::lock_guard lock(mu_);
    return rejected_.contains(id(key, versionId));
  }

  // What a version says of itself; nullopt when it is gone (removed since
  // the listing).
  base::Result<std::optional<Facts>> factsFor(const base::Context& ctx, const std::string& key, const Version& v) {
    {
      // The lock covers the lookup alone and is released before the store is asked, so a slow
      // request does not hold up other keys. Two threads may then stat the same version; emplace
      // keeps the first entry.
      std::lock_guard lock(mu_);
      if (auto it = facts_.find(id(key, v.versionId)); it != facts_.end()) return std::optional<Facts>(it->second);
    }
    auto m = inner_->statVersion(ctx, key, v.versionId);
    if (!m) {
      // A missing version is an answer, not a failure: callers pass over it. Other errors must end
      // the walk, because skipping a version that could not be examined might crown the wrong
      // winner.
      if (m.error().code() == base::Code::kNotFound) return std::optional<Facts>();
      return base::Fail(m.error());
    }
    const Facts f = factsOf(m->metadata);
    remember(key, v.versionId, f);
    return std::optional<Facts>(f);
  }

  // Whether the version at i of the log counts (see the header).
  base::Result<bool> accepted(const base::Context& ctx, const std::string& key, Log& log, size_t i) {
    // The caller must pass an index that exists in the log; the entry is dereferenced below with
    // no check for the end.
    auto e = log.at(i);
    if (!e) return base::Fail(e.error());
    const Version v = **e;
    if (v.deleteMarker || isAccepted(key, v.versionId)) return true;
    if (isRejected(key, v.versionId)) return false;
    auto f = factsFor(ctx, key, v);
    if (!f) return base::Fail(f.error());
    // A version that has gone does not count, but this verdict is not stored.
    if (!*f) return false;
    if ((*f)->plain) return true;
    const std::string base = (*f)->base;
    // Walks towards older entries. With the log C (base A), B (base A), A, judging C meets B on
    // the same base and rejects C; judging B meets A first and accepts B. Whether B itself counted
    // need not be asked: whatever defeated it would also lie between A and C. An entry on another
    // base is passed over, because it either lost or builds on a version this walk has yet to
    // reach.
    for (size_t j = i + 1;; ++j) {
      auto u = log.at(j);
      if (!u) return base::Fail(u.error());
      // The end of the log: the base was "none", or is gone (a lifecycle
      // rule removed it) with nothing between.
      if (!*u) break;
      // Must come before the delete marker test. A key created again after a removal has the
      // marker as its base, and testing for markers first would reject that write.
      if ((*u)->versionId == base) break;
      if ((*u)->deleteMarker) {
        rememberOutcome(key, v.versionId, false);
        return false;
      }
      auto fu = factsFor(ctx, key, **u);
      if (!fu) return base::Fail(fu.error());
      if (!*fu) continue;
      if ((*fu)->plain || (*fu)->base == base) {
        rememberOutcome(key, v.versionId, false);
        return false;
      }
    }
    rememberOutcome(key, v.versionId, true);
    return true;
  }

  // Goes from the newest entry to the first one that counts. A key without versions gives "-" as
  // the id and a key whose walk meets a delete marker gives the marker's id, so a later write can
  // tell the two apart as bases.
  base::Result<Current> current(const base::Context& ctx, const std::string& key) {
    Log log(inner_->listKeyVersions(ctx, key, kPageKeys));
    for (size_t i = 0;; ++i) {
      auto e = log.at(i);
      if (!e) return base::Fail(e.error());
      if (!*e) return Current{false, kNoBase, {}};
      if ((*e)->deleteMarker) return Current{false, (*e)->versionId, {}};
      // Shares the log with this loop, so entries read ahead while judging one version are not
      // listed again for the next.
      auto ok = accepted(ctx, key, log, i);
      if (!ok) return base::Fail(ok.error());
      if (*ok) return Current{true, (*e)->versionId, (*e)->etag};
    }
  }

  // Checks the condition, uploads through doPut, then lets the log decide. The early check only
  // spares a hopeless upload and picks the base; another writer may slip in after it, and
  // accepted() settles that race at the end.
  template <class PutFn>
  base::Result<Written> conditional(const base::Context& ctx, const std::string& key, const WriteOptions& opts,
                                    PutFn&& doPut) {
    auto cur = current(ctx, key);
    if (!cur) return base::Fail(cur.error());
    if (opts.precondition.kind == Precondition::Kind::kAbsent && cur->exists)
      return base::Fail(refused(key, "it exists"));
    // An absent key cannot match, whatever ETag is given. The caller's ETag loses its quotes
    // before it is compared with the one from the listing.
    if (opts.precondition.kind == Precondition::Kind::kMatches &&
        (!cur->exists || cur->etag != unquoteETag(opts.precondition.etag)))
      return base::Fail(refused(key, "it changed"));

    const std::string base = cur->versionId;
    // Twelve random bytes, 24 hex digits, tell this call's versions from those of rivals that name
    // the same base.
    const std::string write = base::hexEncode(base::randomBytes(12));
    WriteOptions o = opts;
    // The store must take the upload unconditionally; a condition left in place could make it
    // refuse a version that the log would accept.
    o.precondition = Precondition::none();
    o.metadata[kBaseMeta] = base;
    o.metadata[kWriteMeta] = write;
    auto put = doPut(o);
    // Spares a stat for the new version in the listing below. After a failed answer there is no
    // version id to file it under.
    if (put) remember(key, put->versionId, Facts{false, base, write});

    // The outcome is in the log, whatever the answer said (a lost answer
    // may hide a write that landed; a retried request may have landed
    // twice): this write's versions since the base, the oldest deciding.
    Log log(inner_->listKeyVersions(ctx, key, kPageKeys));
    std::vector<size_t> mine;
    for (size_t i = 0;; ++i) {
      auto e = log.at(i);
      // If the upload had also failed, its error is returned, being the earlier cause.
      if (!e) return base::Fail(put ? e.error() : put.error());
      // This call's versions were written after the base was seen, so nothing older needs a look.
      // With the base "-" the loop runs to the end of the log.
      if (!*e || (*e)->versionId == base) break;
      // Markers carry no write id to compare. This loop only finds the call's own versions;
      // accepted() weighs the markers.
      if ((*e)->deleteMarker) continue;
      auto f = factsFor(ctx, key, **e);
      if (!f) return base::Fail(put ? f.error() : put.error());
      if (*f && !(*f)->plain && (*f)->write == write) mine.push_back(i);
    }
    // Nothing of this write is in the log. A failed upload keeps its own error; a reported success
    // that is not listed becomes kUnavailable rather than a refusal, since no rival is known to
    // have won.
    if (mine.empty()) {
      if (!put) return base::Fail(put.error());
      return base::Fail(base::Errorf("the store did not list the version " + put->versionId + " of " + key +
                                         " it had just written",
                                     base::Code::kUnavailable));
    }
    // Indexes grow towards older entries, so back() is the oldest. If a retry landed twice, the
    // log reads W2, W1, base and mine is {0, 1}: W1 at index 1 is judged, and W2 can only lose to
    // it because both name the same base.
    auto won = accepted(ctx, key, log, mine.back());
    if (!won) return base::Fail(won.error());
    // A version that lost stays: it changes nothing for the others, and
    // removing a version makes the store answer 404 for the key to readers
    // racing with the removal (measured on the local store). Readers pass
    // over it; it goes with the repository, or with a later collection.
    const Version chosen = **log.at(mine.back());
    if (!*won) return base::Fail(refused(key, "another write came first"));
    // Returned even when the upload reported an error, as long as its version is in the log and
    // won. The ETag comes from the listing, the same source current() uses for the next kMatches
    // check.
    return Written{chosen.etag, chosen.versionId};
  }

  std::shared_ptr<Bucket> inner_;
  // Guards the three containers below and is not held during a store request.
  std::mutex mu_;
  std::unordered_map<std::string, Facts> facts_;
  // An id in neither set is undecided, not rejected; accepted() then works out the verdict.
  std::unordered_set<std::string> accepted_, rejected_;
};

// Removes every version of the probe's key (and, unversioned, the object).
void clear(Bucket& bucket, const base::Context& ctx, const std::string& key) {
  std::vector<Version> all;
  auto listing = bucket.listKeyVersions(ctx, key, 100);
  for (;;) {
    auto v = listing->next();
    // A listing error ends the loop just as the end does, and what was collected so far is still
    // removed. Cleaning up is best effort: no failure here reaches the probe's result.
    if (!v || !*v) break;
    all.push_back(std::move(**v));
  }
  for (const auto& v : all) (void)bucket.removeVersion(ctx, v);
  (void)bucket.remove(ctx, key);
  for (const auto& v : all) (void)bucket.removeVersion(ctx, v);
  // The delete marker the plain removal left on a versioned bucket.
  auto again = bucket.listKeyVersions(ctx, key, 100);
  for (;;) {
    auto v = again->next();
    if (!v || !*v) break;
    (void)bucket.removeVersion(ctx, **v);
  }
}

// Whether conditional writes through `bucket` behave: create-only refuses
// a second creation, a compare-and-swap needs the current ETag. kUnknown
// errors are the store's (it could not be asked).
struct Behaviour {
  bool honoured = false;
  bool versioned = false;
  // Names the first check that failed and is quoted in the probe's error text; empty when honoured
  // is true.
  std::string why;
};

// The key must hold nothing at the start: if the first create-only write is refused, that comes
// back as an error, not as a Behaviour. Each later step relies on the earlier ones, since both bad
// writes must be refused for first->etag to be still current at the swap.
base::Result<Behaviour> tryConditions(Bucket& bucket, const base::Context& ctx, const std::string& key) {
  auto when = [](Precondition p) {
    WriteOptions o;
    o.precondition = std::move(p);
    return o;
  };
  auto isRefusal = [](const base::Result<Written>& r) {
    return !r && r.error().code() == base::Code::kFailedPrecondition;
  };
  auto storeFailure = [&](const base::Result<Written>& r) { return !r && !isRefusal(r); };
  Behaviour b;
  auto first = bucket.write(ctx, key, "first", when(Precondition::absent()));
  if (!first) return base::Fail(first.error());
  // S3 gives the version id "null" to objects written while versioning is not on, so that id does
  // not show a log of versions. Set before the checks that return early, so the caller can rely on
  // it when honoured is false.
  b.versioned = !first->versionId.empty() && first->versionId != "null";
  auto second = bucket.write(ctx, key, "second", when(Precondition::absent()));
  if (storeFailure(second)) return base::Fail(second.error());
  if (second) {
    b.why = "If-None-Match: * over an existing object overwrote it";
    return b;
  }
  auto stale = bucket.write(ctx, key, "stale", when(Precondition::matches(std::string(32, '0'))));
  if (storeFailure(stale)) return base::Fail(stale.error());
  if (stale) {
    b.why = "If-Match with another ETag overwrote the object";
    return b;
  }
  auto swap = bucket.write(ctx, key, "swap", when(Precondition::matches(first->etag)));
  if (storeFailure(swap)) return base::Fail(swap.error());
  if (!swap) {
    b.why = "If-Match with the current ETag was refused";
    return b;
  }
  // A success answer to the swap is not enough; the content must show that it took effect. The
  // limit of 64 leaves ample room for the four bytes expected.
  auto back = bucket.read(ctx, key, 64);
  if (!back) return base::Fail(back.error());
  if (back->bytes != "swap") {
    b.why = "the object read back is not the last write";
    return b;
  }
  b.honoured = true;
  return b;
}

}  // namespace

std::string_view describe(WriteMechanism m) {
  // Without a default case, compilers can warn when a new mechanism has no text here. The strings
  // are literals, so the returned view does not expire.
  switch (m) {
    case WriteMechanism::kConditionalRequests:
      return "conditional requests (the store honours If-Match and If-None-Match)";
    case WriteMechanism::kVersionLog:
      return "object versions (the store ignores conditions on this versioned bucket; each conditional write "
             "names the version it replaces and the first write on a version wins)";
  }
  return "";
}

base::Result<WriteMechanism> probeWriteMechanism(const std::shared_ptr<Bucket>& bucket,
                                                 const std::string& probeKey) {
  const auto& ctx = base::Context::SharedBackground();
  auto plain = tryConditions(*bucket, ctx, probeKey);
  // Runs before the result is examined, so the trial versions are cleared after a failure too, and
  // the second trial starts from an empty key.
  clear(*bucket, ctx, probeKey);
  if (!plain) return base::Fail(base::Wrap(base::Errorf("probing conditional writes"), plain.error()));
  if (plain->honoured) return WriteMechanism::kConditionalRequests;
  // The version log needs real version ids to name as bases, so without them there is nothing to
  // fall back on.
  if (!plain->versioned)
    return base::Fail(base::Errorf("the store does not honour conditional writes on this bucket (" + plain->why +
                                       ") and keeps no object versions: commits, branch moves and record updates "
                                       "could lose races. Use a store that honours If-Match and If-None-Match, or "
                                       "switch versioning on for the bucket",
                                   base::Code::kFailedPrecondition));
  // The same checks through the version log, which must pass them.
  auto logged = withWriteMechanism(bucket, WriteMechanism::kVersionLog);
  // The wrapper drops the conditions before uploading, so this trial tests the store's version
  // order and listing, not its handling of If-Match.
  auto viaLog = tryConditions(*logged, ctx, probeKey);
  clear(*bucket, ctx, probeKey);
  if (!viaLog) return base::Fail(base::Wrap(base::Errorf("probing conditional writes"), viaLog.error()));
  if (!viaLog->honoured)
    return base::Fail(base::Errorf("the store ignores conditional writes on this versioned bucket (" + plain->why +
                                       ") and its object versions cannot stand in for them (" + viaLog->why + ")",
                                   base::Code::kFailedPrecondition));
  return WriteMechanism::kVersionLog;
}

// Each call for the version log builds a wrapper with its own empty caches. Several wrappers over
// one bucket still agree, since the verdicts come from the log; they merely repeat lookups.
std::shared_ptr<Bucket> withWriteMechanism(std::shared_ptr<Bucket> bucket, WriteMechanism m) {
  if (m == WriteMechanism::kConditionalRequests) return bucket;
  return std::make_shared<VersionLogBucket>(std::move(bucket));
}

}  // namespace store
