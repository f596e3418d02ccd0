/*
 * Keeps mirrored copies within a byte budget. A background thread scans the bucket, sums the files
 * of each marked revision and removes the longest-unused unpinned ones until the total fits.
 * Between scans noteCopied adds new bytes to an estimate and wakes the thread once that passes the
 * budget. The marks stored in the bucket order the evictions, so noteCopied and noteDownloaded
 * decide what goes first. Counters in memory are guarded by mu_, which is released before each
 * bucket call; passMu_ keeps two passes from overlapping.
 */
#include "upstream/budget.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "metrics/metrics.h"

namespace upstream {

namespace {

// Wall clock, because the value is stored in the bucket and must compare across restarts and
// servers; the throttling in touched_ uses the steady clock instead.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

metrics::Gauge& heldGauge() {
  static metrics::Gauge& g = metrics::Registry::global().gauge(
      "tessary_mirror_held_bytes", "Bytes of mirrored copies in the bucket, at the last scan and copies since.");
  return g;
}
metrics::Gauge& pinnedGauge() {
  static metrics::Gauge& g = metrics::Registry::global().gauge(
      "tessary_mirror_pinned_bytes", "Bytes of mirrored copies of pinned (prefetched) revisions, at the last scan.");
  return g;
}
metrics::Gauge& maxGauge() {
  static metrics::Gauge& g = metrics::Registry::global().gauge(
      "tessary_mirror_max_bytes", "The size budget of mirrored copies (TESSARY_MIRROR_MAX_BYTES; 0: none).");
  return g;
}
metrics::Counter& evictedCounter() {
  static metrics::Counter& c = metrics::Registry::global().counter(
      "tessary_mirror_evicted_bytes_total", "Bytes of mirrored copies removed to keep within the size budget.");
  return c;
}

}  // namespace

// "1.5T" splits into 1.5 and "t" and gives 1649267441664. Blank text gives 0, which means no
// budget.
base::Result<int64_t> parseByteSize(std::string_view text) {
  std::string t = base::trimSpace(text);
  auto bad = [&] {
    return base::Fail(base::Errorf("invalid size " + base::quote(t) + " (bytes, or a number with K, M, G or T)",
                                   base::Code::kInvalidArgument));
  };
  if (t.empty()) return int64_t{0};
  // A sign stops the scan at position 0, so "-5" is refused just like "G" and no negative size
  // gets through.
  size_t end = 0;
  while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.')) ++end;
  if (end == 0) return bad();
  double number = 0;
  try {
    // stod throws on text such as "." and on numbers out of range; both become the ordinary
    // refusal.
    number = std::stod(t.substr(0, end));
  } catch (...) {
    return bad();
  }
  std::string unit = base::toLower(base::trimSpace(t.substr(end)));
  // "ib" is tried before "b": otherwise "gib" would shrink to "gi" and match no unit. The strict
  // size test leaves a lone "b" in place, meaning bytes.
  for (const char* tail : {"ib", "b"})
    if (unit.size() > std::strlen(tail) && unit.ends_with(tail)) {
      unit.resize(unit.size() - std::strlen(tail));
      break;
    }
  double scale = 1;
  if (unit.empty() || unit == "b")
    scale = 1;
  else if (unit == "k")
    scale = 1024.0;
  else if (unit == "m")
    scale = 1024.0 * 1024;
  else if (unit == "g")
    scale = 1024.0 * 1024 * 1024;
  else if (unit == "t")
    scale = 1024.0 * 1024 * 1024 * 1024;
  else
    return bad();
  const double bytes = number * scale;
  // The bound stays below the int64_t maximum (about 9.22e18), since converting a larger double is
  // undefined.
  if (!std::isfinite(bytes) || bytes > 9.0e18) return bad();
  // A fraction needs a unit: "1.5" is refused, while "1.5K" gives 1536. What remains of a fraction
  // after scaling is cut off, so "0.3K" (307.2) gives 307.
  if (unit.empty() && t.find('.') != std::string::npos) return bad();
  return static_cast<int64_t>(bytes);
}

Budget::Budget(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, BudgetOptions opts)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), opts_(opts) {
  // Calling the getters creates the metrics now, before any scan or eviction has a value for them.
  heldGauge();
  pinnedGauge();
  evictedCounter();
  maxGauge().set(opts_.maxBytes);
}

Budget::~Budget() {
  {
    // Set under mu_ so the thread cannot check its condition, miss the change and then sleep
    // through the notification. A pass already running is not interrupted: the join waits for it
    // to end.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (runner_.joinable()) runner_.join();
}

// Call at most once: assigning to a thread that is still joinable terminates the process.
void Budget::start() {
  runner_ = std::thread([this] { run(); });
}

void Budget::run() {
  std::unique_lock lock(mu_);
  // Without a budget nothing is evicted, and the bucket is counted only
  // when the usage route asks.
  if (opts_.maxBytes <= 0) {
    wake_.wait(lock, [&] { return stopping_; });
    return;
  }
  for (;;) {
    // Cleared before the pass: a copy noted during it asks for the next.
    passWanted_ = false;
    // enforce() takes mu_ itself, so holding it here would deadlock. The first pass runs right
    // after start(), before any wait.
    lock.unlock();
    if (auto u = enforce(); !u) TLOG("mirror budget: pass failed: " + u.error().text());
    lock.lock();
    // Returns at once when a copy asked for a pass while the last one ran, because the condition
    // is tested before sleeping.
    wake_.wait_for(lock, opts_.scanEvery, [&] { return stopping_ || passWanted_; });
    if (stopping_) return;
  }
}

// The body is the second as decimal text, which usage() parses back. An empty Error means success.
base::Error Budget::touch(const layout::RepoRef& repo, const std::string& commit, int64_t when) {
  auto put = bucket_->write(base::Context::SharedBackground(), keys_.mirrorUsed(repo, commit), std::to_string(when));
  return put ? base::Error() : put.error();
}

void Budget::noteCopied(const layout::RepoRef& repo, const std::string& commit, int64_t bytes) {
  if (repo.Type.empty() || repo.ID.empty() || commit.empty()) return;
  const std::string key = keys_.mirrorUsed(repo, commit);
  if (auto err = touch(repo, commit, unixNow())) TLOG("mirror budget: cannot note " + key + ": " + err.text());
  bool beyond = false;
  {
    std::lock_guard lock(mu_);
    // The copy has just written the mark, so downloads within touchEvery need not write it again.
    touched_[key] = std::chrono::steady_clock::now();
    heldEstimate_ += bytes;
    sinceScan_ += bytes;
    heldGauge().set(heldEstimate_);
    beyond = opts_.maxBytes > 0 && heldEstimate_ > opts_.maxBytes;
    if (beyond) passWanted_ = true;
  }
  if (beyond) wake_.notify_all();
}

void Budget::noteDownloaded(const layout::RepoRef& repo, const std::string& commit) {
  if (commit.empty()) return;
  const std::string key = keys_.mirrorUsed(repo, commit);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = touched_.find(key);
    // With touchEvery at 600 s, a download at 0 s writes the mark, one at 300 s does not, and one
    // at 700 s does again.
    if (it != touched_.end() && now - it->second < opts_.touchEvery) return;
    // Bounds the memory; forgetting the times costs at most an early rewrite of some marks.
    if (touched_.size() > 65536) touched_.clear();
    // Recorded before the write, so simultaneous downloads of one revision cause a single write.
    touched_[key] = now;
  }
  if (auto err = touch(repo, commit, unixNow())) TLOG("mirror budget: cannot note " + key + ": " + err.text());
}

base::Result<bool> Budget::custom(const layout::RepoRef& repo) {
  // A record of either type, or one an earlier version wrote: the id's
  // content is never evicted then.
  for (const std::string& key : {keys_.repoRecord({"models", repo.ID}), keys_.repoRecord({"datasets", repo.ID}),
                                 keys_.legacyRepoRecord(repo.ID)}) {
    auto record = bucket_->stat(base::Context::SharedBackground(), key);
    if (record) return true;
    // Only "not found" counts as absence. Another failure goes to the caller, which then stops
    // instead of taking the content for a mirror copy.
    if (record.error().code() != base::Code::kNotFound) return base::Fail(record.error());
  }
  auto listing = bucket_->list(base::Context::SharedBackground(), {keys_.uploadRecordPrefix(repo), true, {}});
  // One upload record is enough, so the listing is not walked further.
  auto first = listing->next();
  if (!first) return base::Fail(first.error());
  return first->has_value();
}

base::Result<MirrorUsage> Budget::usage() {
  {
    std::lock_guard lock(mu_);
    // Reset before the listing starts, so that publish() can add the copies noted while the scan
    // runs.
    sinceScan_ = 0;
  }
  MirrorUsage u;
  u.maxBytes = opts_.maxBytes;
  auto used = bucket_->list(base::Context::SharedBackground(), {keys_.mirrorUsedPrefix(), true, {}});
  for (;;) {
    auto next = used->next();
    if (!next) return base::Fail(next.error());
    if (!*next) break;
    auto named = keys_.mirrorUsedRevision((*next)->key);
    if (!named) continue;
    RevisionUsage rev{named->first, named->second};
    // Custom content is never the mirror's, whatever marks it.
    auto isCustom = custom(rev.repo);
    if (!isCustom) return base::Fail(isCustom.error());
    if (*isCustom) continue;
    // A mark that cannot be read or parsed leaves the time at 0, which sorts the revision first.
    auto body = bucket_->read(base::Context::SharedBackground(), (*next)->key, 64);
    if (body) rev.lastDownload = base::parseCount(base::trimSpace(body->bytes)).value_or(0);
    auto files = bucket_->list(base::Context::SharedBackground(),
                               {keys_.filesPrefix(rev.repo) + rev.commit + "/", true, {}});
    for (;;) {
      auto f = files->next();
      if (!f) return base::Fail(f.error());
      if (!*f) break;
      rev.bytes += (*f)->size;
    }
    auto pin = bucket_->stat(base::Context::SharedBackground(), keys_.mirrorPin(rev.repo, rev.commit));
    if (!pin && pin.error().code() != base::Code::kNotFound) return base::Fail(pin.error());
    rev.pinned = static_cast<bool>(pin);
    u.heldBytes += rev.bytes;
    if (rev.pinned) u.pinnedBytes += rev.bytes;
    u.revisions.push_back(std::move(rev));
  }
  // Revisions with equal times keep the order of the listing.
  std::ranges::stable_sort(u.revisions, {}, &RevisionUsage::lastDownload);
  {
    std::lock_guard lock(mu_);
    u.evictedBytes = evictedBytes_;
    u.evictedRevisions = evictedRevisions_;
  }
  publish(u);
  return u;
}

// If the scan finds 100 GiB and 2 GiB were noted meanwhile, the estimate becomes 102 GiB.
void Budget::publish(const MirrorUsage& u) {
  std::lock_guard lock(mu_);
  // Copies noted while the scan ran may be missing from it: counted on top
  // (one the scan saw too counts twice, which only brings a pass sooner).
  heldEstimate_ = u.heldBytes + sinceScan_;
  heldGauge().set(heldEstimate_);
  pinnedGauge().set(u.pinnedBytes);
}

base::Error Budget::evict(const RevisionUsage& rev) {
  const std::string prefix = keys_.filesPrefix(rev.repo) + rev.commit + "/";
  // The mark of the revision goes first: were the removal cut short, the
  // files left are found by no pass, but each is still a whole copy that
  // downloads serve (or that a later copy marks again).
  if (auto err = bucket_->remove(base::Context::SharedBackground(), keys_.mirrorUsed(rev.repo, rev.commit))) return err;
  auto files = bucket_->list(base::Context::SharedBackground(), {prefix, true, {}});
  for (;;) {
    auto f = files->next();
    if (!f) return f.error();
    if (!*f) break;
    if (auto err = bucket_->remove(base::Context::SharedBackground(), (*f)->key)) return err;
  }
  // Runs with passMu_ held, so a hook that calls enforce() would block itself.
  if (evicted_) evicted_(prefix);
  return {};
}

// With a budget of 100 and revisions of 20 (pinned), 25, 10 and 75, oldest first, 130 is held: the
// 20 is skipped, evicting 25 leaves 105, evicting 10 leaves 95, and the 75 stays.
base::Result<MirrorUsage> Budget::enforce() {
  std::lock_guard pass(passMu_);
  auto u = usage();
  if (!u) return u;
  if (opts_.maxBytes <= 0 || u->heldBytes <= opts_.maxBytes) return u;
  for (const auto& rev : u->revisions) {
    if (u->heldBytes <= opts_.maxBytes) break;
    if (rev.pinned || rev.bytes == 0) continue;
    // Made custom since the scan?
    auto isCustom = custom(rev.repo);
    if (!isCustom) return base::Fail(isCustom.error());
    if (*isCustom) continue;
    // Pinned since the scan (a prefetch that began meanwhile)?
    if (auto pin = bucket_->stat(base::Context::SharedBackground(), keys_.mirrorPin(rev.repo, rev.commit)); pin)
      continue;
    // A failed eviction is not subtracted, so the loop goes on to the next oldest revision.
    if (auto err = evict(rev)) {
      TLOG("mirror budget: cannot evict " + rev.repo.str() + "@" + rev.commit + ": " + err.text());
      continue;
    }
    TLOG("mirror budget: evicted " + rev.repo.str() + "@" + rev.commit + " (" + std::to_string(rev.bytes) +
         " bytes, last downloaded at " + std::to_string(rev.lastDownload) + ")");
    u->heldBytes -= rev.bytes;
    evictedCounter().add(static_cast<uint64_t>(rev.bytes));
    std::lock_guard lock(mu_);
    evictedBytes_ += rev.bytes;
    ++evictedRevisions_;
  }
  // The second scan resets the estimate through publish(); without it the evicted bytes would
  // still count and the next copy would ask for another pass.
  return usage();
}

}  // namespace upstream
