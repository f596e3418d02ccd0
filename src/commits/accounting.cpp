/*
 * Keeps each repository's storage usage in the bucket as a small JSON record, beside one marker
 * object per content that has been counted. Counting creates the markers first and adds to the
 * record only what it newly marked, so content named by many commits is added once; uncounting
 * removes the marker and then subtracts. Changes to the record go through a compare-and-swap loop,
 * except for a repair that overwrites it outright. Quotas are checked against the sum of an
 * owner's repository records. The only state shared in memory is a mutex-guarded cache of purged
 * contents; everything else is read from the bucket when needed.
 */
#include "commits/accounting.h"

#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "commits/tree.h"
#include "base/parallel.h"

namespace commits {

namespace {

const base::Context& accountCtx() { return base::Context::SharedBackground(); }

constexpr size_t kMaxAccountBytes = 4096;
// Compare-and-swap attempts on one record before giving up: each loses
// only to another writer that changed it, so this is many writers at once.
constexpr int kMaxAttempts = 64;
// The content markers a commit writes or reads at once.
constexpr size_t kMarkerConcurrency = 32;

// A missing member counts as 0, while one that is present but not an integer is an error; 12.0 is
// refused too, since the JSON library holds it as a float.
base::Result<int64_t> int64Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return int64_t{0};
  if (!it->is_number_integer()) return base::Fail(base::Errorf(std::string(key) + " is not a whole number", base::Code::kInternal));
  return it->get<int64_t>();
}

}  // namespace

const base::Error& errQuotaExceeded() {
  static const base::Error e = base::Errorf("storage quota exceeded", base::Code::kPermissionDenied);
  return e;
}

Accounting::Accounting(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, std::chrono::milliseconds freshFor,
                       int64_t defaultQuota)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), freshFor_(freshFor), defaultQuota_(defaultQuota) {}

// A repository with no record yet has zero usage, but a record that does not parse to an object is
// an error rather than zero.
base::Result<Usage> Accounting::usage(const layout::RepoRef& repo) {
  auto blob = bucket_->read(accountCtx(), keys_.usageRecord(repo), kMaxAccountBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return Usage{};
    return base::Fail(blob.error());
  }
  auto j = nlohmann::json::parse(blob->bytes, nullptr, false);
  if (!j.is_object()) return base::Fail(base::Errorf("usage record of " + repo.str() + " is not JSON", base::Code::kInternal));
  auto bytes = int64Member(j, "bytes");
  if (!bytes) return base::Fail(bytes.error());
  auto objects = int64Member(j, "objects");
  if (!objects) return base::Fail(objects.error());
  return Usage{*bytes, *objects};
}

// Applies a signed change by reading the record, computing the new totals and writing them only if
// the record is still the one read. A writer that loses starts again from the winner's totals, so
// neither change overwrites the other.
base::Error Accounting::addToRecord(const layout::RepoRef& repo, int64_t bytes, int64_t objects) {
  const std::string key = keys_.usageRecord(repo);
  // Each change names itself, so that a write whose answer was lost (or
  // that the store client sent again and was then refused) is recognised
  // as landed instead of being added a second time.
  const std::string change = base::uuidV4();
  auto landed = [&]() -> bool {
    auto now = bucket_->read(accountCtx(), key, kMaxAccountBytes);
    if (!now) return false;
    auto j = nlohmann::json::parse(now->bytes, nullptr, false);
    return j.is_object() && j.value("change", "") == change;
  };
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Usage now;
    store::WriteOptions opts;
    opts.contentType = "application/json";
    auto blob = bucket_->read(accountCtx(), key, kMaxAccountBytes);
    if (blob) {
      auto j = nlohmann::json::parse(blob->bytes, nullptr, false);
      // A body that is not a JSON object leaves the totals at zero and is replaced by this write,
      // where usage() would report an error.
      if (j.is_object()) {
        now.bytes = int64Member(j, "bytes").value_or(0);
        now.objects = int64Member(j, "objects").value_or(0);
      }
      opts.precondition = store::Precondition::matches(blob->etag);
    } else if (blob.error().code() == base::Code::kNotFound) {
      // With no record there is no etag to match, so the write must create it. Of two first
      // writers one is refused, and finds the other's record on its next attempt.
      opts.precondition = store::Precondition::absent();
    } else {
      return blob.error();
    }
    // Totals stop at zero: a record of 100 bytes changed by -150 becomes 0, not -50.
    now.bytes = std::max<int64_t>(0, now.bytes + bytes);
    now.objects = std::max<int64_t>(0, now.objects + objects);
    auto written = bucket_->write(
        accountCtx(), key, nlohmann::json{{"bytes", now.bytes}, {"objects", now.objects}, {"change", change}}.dump(), opts);
    if (written || landed()) return {};
    // Only a failed precondition, meaning another writer got in between, is worth another attempt;
    // other errors go straight to the caller.
    if (written.error().code() != base::Code::kFailedPrecondition) return written.error();
    // The pause grows by a millisecond per attempt, from 1 ms to 64 ms, so all 64 attempts
    // together sleep about 2.1 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
  }
  return base::Errorf("usage record of " + repo.str() + " kept changing", base::Code::kUnavailable);
}

// Gives the contents that next names and parent does not, keyed by hash, so a file that was only
// renamed or copied adds nothing. With A in parent, and A plus two files of content B (10 bytes)
// in next, the result is B with 10. Entries without a sha256 are left out.
std::map<std::string, int64_t> Accounting::added(const Manifest& parent, const Manifest& next) {
  std::unordered_set<std::string_view> held;
  for (const auto& e : parent)
    if (!e.sha256.empty()) held.insert(e.sha256);
  std::map<std::string, int64_t> out;
  for (const auto& e : next)
    if (!e.sha256.empty() && !held.contains(e.sha256)) out.emplace(e.sha256, e.size);
  return out;
}

base::Result<std::map<std::string, int64_t>> Accounting::contentsOf(const FileTree& files) {
  std::map<std::string, int64_t> out;
  if (auto err = files.forEachFile([&](const Entry& e) {
        if (!e.sha256.empty()) out.emplace(e.sha256, e.size);
        return true;
      }))
    return base::Fail(err);
  return out;
}

// Of three contents where one already has its marker, only the other two are added to the record.
// Calling this again for the same contents therefore adds nothing for those already marked.
base::Error Accounting::count(const layout::RepoRef& repo, const std::map<std::string, int64_t>& contents) {
  // One marker per content, written at once (a commit of 10,000 new small
  // files made 10,000 store calls one after the other).
  std::vector<std::pair<std::string, int64_t>> todo(contents.begin(), contents.end());
  // One char per content rather than vector<bool>, whose packed bits could not be written from
  // several threads at once.
  std::vector<char> counted(todo.size(), 0);
  base::Error failed = base::firstFailure(todo.size(), kMarkerConcurrency, [&](size_t i) {
    const auto& [sha, size] = todo[i];
    store::WriteOptions once;
    // Create-only is what makes a content count once: of several commits naming it at the same
    // time, one creates the marker and the others are refused.
    once.precondition = store::Precondition::absent();
    // uncount() reads the size back from here, as by then it is given only the hash.
    once.metadata["size"] = std::to_string(size);
    // The marker holds who made it: a creation whose answer was lost (or
    // refused when the store client sent it again) is still this writer's.
    const std::string maker = base::uuidV4();
    auto made = bucket_->write(accountCtx(), keys_.counted(repo, sha), maker, once);
    if (!made) {
      auto now = bucket_->read(accountCtx(), keys_.counted(repo, sha), kMaxAccountBytes);
      if (now && now->bytes == maker) made = store::Written{};
    }
    if (made) counted[i] = 1;
    else if (made.error().code() != base::Code::kFailedPrecondition) return made.error();
    return base::Error();
  });
  // Summed after the parallel part has ended, so a whole commit costs one change to the contended
  // record instead of one per content.
  int64_t bytes = 0, objects = 0;
  for (size_t i = 0; i < todo.size(); ++i)
    if (counted[i]) {
      bytes += todo[i].second;
      ++objects;
    }
  // What was counted is kept even when a marker failed; the rest is counted
  // by the next commit that names it (its marker is still missing).
  if (objects > 0)
    if (auto err = addToRecord(repo, bytes, objects); err && !failed) return err;
  // A marker failure is reported in preference to a failure to update the record.
  return failed;
}

base::Error Accounting::uncount(const layout::RepoRef& repo, std::string_view sha256) {
  const std::string key = keys_.counted(repo, sha256);
  auto meta = bucket_->stat(accountCtx(), key);
  // Without a marker the content is not in the totals, so a repeated call subtracts nothing and
  // succeeds.
  if (!meta) return meta.error().code() == base::Code::kNotFound ? base::Error{} : meta.error();
  int64_t size = 0;
  // A marker without a size takes off 0 bytes but still one object.
  if (auto it = meta->metadata.find("size"); it != meta->metadata.end()) size = std::strtoll(it->second.c_str(), nullptr, 10);
  // If the marker cannot be removed, the record is left as it was, and the two still agree.
  if (auto err = bucket_->remove(accountCtx(), key)) return err;
  return addToRecord(repo, -size, -1);
}

// Writes without a precondition, replacing whatever is there. An addToRecord() that read the
// earlier record then fails its etag match and adds its change to these totals instead. Markers
// are not touched here.
base::Error Accounting::setUsage(const layout::RepoRef& repo, Usage usage) {
  store::WriteOptions opts;
  opts.contentType = "application/json";
  auto written = bucket_->write(
      accountCtx(), keys_.usageRecord(repo),
      nlohmann::json{{"bytes", usage.bytes}, {"objects", usage.objects}, {"change", base::uuidV4()}}.dump(), opts);
  return written ? base::Error{} : written.error();
}

// Maps each purged content to its marker's last-modified time. The lock is released while the
// bucket is listed, so a slow listing does not hold up other callers; two of them may then list
// the same prefix. A failed listing caches nothing.
base::Result<std::map<std::string, base::TimePoint>> Accounting::purged(const layout::RepoRef& repo) {
  const std::string prefix = keys_.purgedPrefix(repo);
  // Taken before the listing, so the age of a cached list includes the time it took to read.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = purged_.find(prefix); it != purged_.end() && now - it->second.read < freshFor_)
      return it->second.shas;
  }
  PurgedList list{now, {}};
  auto listing = bucket_->list(accountCtx(), {prefix, true, {}});
  for (;;) {
    auto item = listing->next();
    if (!item) return base::Fail(item.error());
    if (!*item) break;
    if (auto sha = layout::Keys::nameUnder(prefix, (*item)->key)) list.shas.emplace(*sha, (*item)->lastModified);
  }
  std::lock_guard lock(mu_);
  // Bounds the cache by dropping it whole, which costs only new listings.
  if (purged_.size() > 4096) purged_.clear();
  purged_[prefix] = list;
  return list.shas;
}

base::Result<bool> Accounting::isPurged(const layout::RepoRef& repo, std::string_view sha256) {
  auto all = purged(repo);
  if (!all) return base::Fail(all.error());
  return all->contains(std::string(sha256));
}

base::Error Accounting::markPurged(const layout::RepoRef& repo, std::string_view sha256) {
  auto written = bucket_->write(accountCtx(), keys_.purged(repo, sha256), "", {});
  if (!written) return written.error();
  std::lock_guard lock(mu_);
  // Dropped after the marker is written: done earlier, a listing in between could cache the list
  // again without it.
  purged_.erase(keys_.purgedPrefix(repo));
  return {};
}

// An owner without a record gets the default quota. A record lacking "bytes" gives 0, which
// admit() takes as no limit.
base::Result<int64_t> Accounting::quota(std::string_view owner) {
  auto blob = bucket_->read(accountCtx(), keys_.quota(owner), kMaxAccountBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return defaultQuota_;
    return base::Fail(blob.error());
  }
  auto j = nlohmann::json::parse(blob->bytes, nullptr, false);
  if (!j.is_object()) return base::Fail(base::Errorf("quota of " + std::string(owner) + " is not JSON", base::Code::kInternal));
  return int64Member(j, "bytes");
}

base::Error Accounting::setQuota(std::string_view owner, int64_t bytes) {
  store::WriteOptions opts;
  opts.contentType = "application/json";
  auto written = bucket_->write(accountCtx(), keys_.quota(owner), nlohmann::json{{"bytes", bytes}}.dump(), opts);
  return written ? base::Error{} : written.error();
}

// Adds up the usage records of the owner's repositories, one read for each. An error on one fails
// the whole call, so a partial sum is not mistaken for the total.
base::Result<OwnerUsage> Accounting::ownerUsage(std::string_view owner) {
  OwnerUsage out;
  out.owner = std::string(owner);
  auto q = quota(owner);
  if (!q) return base::Fail(q.error());
  out.quota = *q;
  for (const char* type : {"models", "datasets"}) {
    const std::string prefix = keys_.ownerReposPrefix(type, owner);
    auto listing = bucket_->list(accountCtx(), {prefix, false, {}});
    for (;;) {
      auto item = listing->next();
      if (!item) return base::Fail(item.error());
      if (!*item) break;
      auto name = layout::Keys::nameUnder(prefix, (*item)->key);
      // Repositories show up as names ending in a slash; other keys directly under the prefix are
      // skipped. The slash is cut off to form the repository's name.
      if (!name || !name->ends_with('/')) continue;
      layout::RepoRef repo{type, std::string(owner) + "/" + name->substr(0, name->size() - 1)};
      auto u = usage(repo);
      if (!u) return base::Fail(u.error());
      out.bytes += u->bytes;
      out.objects += u->objects;
      out.repos.emplace_back(std::move(repo), *u);
    }
  }
  return out;
}

// Reaching the quota exactly is allowed: with 900 of 1000 bytes used, 100 more pass and 101 are
// refused.
base::Error Accounting::admit(std::string_view owner, int64_t extra) {
  // A change that adds nothing passes even when the owner is already over quota, and costs no
  // store call.
  if (extra <= 0) return {};
  auto q = quota(owner);
  if (!q) return q.error();
  // Tested before ownerUsage(), so owners without a limit are spared the listing and a read per
  // repository.
  if (*q <= 0) return {};
  auto used = ownerUsage(owner);
  if (!used) return used.error();
  if (used->bytes + extra <= *q) return {};
  return base::Wrap(errQuotaExceeded(),
                    base::Errorf(std::string(owner) + " uses " + std::to_string(used->bytes) + " bytes of " +
                                 std::to_string(*q) + " allowed; this needs " + std::to_string(extra) + " more"));
}

// Sums the sizes of the contents that have no marker in this repository, which is what count()
// would add for them now. It only looks at markers and creates none; if A (10 bytes) is marked and
// B (20 bytes) is not, the answer is 20.
base::Result<int64_t> Accounting::uncounted(const layout::RepoRef& repo, const std::map<std::string, int64_t>& contents) {
  std::vector<std::pair<std::string, int64_t>> asked(contents.begin(), contents.end());
  std::vector<char> missing(asked.size(), 0);
  if (auto err = base::firstFailure(asked.size(), kMarkerConcurrency, [&](size_t i) {
        auto meta = bucket_->stat(accountCtx(), keys_.counted(repo, asked[i].first));
        if (meta) return base::Error();
        // Only a marker known to be absent counts as missing; another error fails the call instead
        // of inflating the sum.
        if (meta.error().code() != base::Code::kNotFound) return meta.error();
        missing[i] = 1;
        return base::Error();
      }))
    return base::Fail(err);
  int64_t bytes = 0;
  for (size_t i = 0; i < asked.size(); ++i)
    if (missing[i]) bytes += asked[i].second;
  return bytes;
}

}  // namespace commits
