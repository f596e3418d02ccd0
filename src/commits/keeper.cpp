/*
 * Turns keep records into JSON and back, and runs the writer's side of the collection protocol on
 * the bucket. A keep goes through three steps whose order carries the guarantee: write the record,
 * poll the mark until it is gone or stale, then stat the commits and directory records named. A
 * failure in the second or third step takes the record back through release, so a caller holds
 * either a usable Kept or an error.
 */
#include "commits/keeper.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/parallel.h"
#include "base/strings.h"

namespace commits {

std::string encodeKeep(const KeepRecord& k) {
  // Contents and commits are written even when empty, dirs only when there are some: a record with
  // one commit "ab" becomes {"commits":["ab"],"contents":[]}.
  nlohmann::json j{{"contents", k.contents}, {"commits", k.commits}};
  if (!k.dirs.empty()) j["dirs"] = k.dirs;
  return j.dump();
}

base::Result<KeepRecord> decodeKeep(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // either, so one check covers both cases.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Fail(base::Errorf("a keep record that is not a JSON object", base::Code::kInternal));
  KeepRecord out;
  for (auto [member, list] : {std::pair{"contents", &out.contents}, std::pair{"commits", &out.commits},
                               std::pair{"dirs", &out.dirs}}) {
    auto it = j.find(member);
    // A missing list stays empty, which is how a record encoded without dirs reads back.
    if (it == j.end()) continue;
    if (!it->is_array())
      return base::Fail(base::Errorf(std::string("keep record: ") + member + " is no list", base::Code::kInternal));
    for (const auto& v : *it)
      if (v.is_string()) list->push_back(v.get<std::string>());
  }
  return out;
}

bool markAlive(long long since, std::chrono::system_clock::time_point now) {
  const long long t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The bound is strict: a mark 299 seconds old is alive, one of 300 is not. A date ahead of this
  // clock gives a negative age and counts as alive.
  return t - since < kCollectingStale.count();
}

Keeper::Keeper(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, KeeperOptions opts)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), opts_(opts) {}

base::Result<bool> Keeper::collecting(const base::Context& ctx, const layout::RepoRef& repo) {
  auto meta = bucket_->stat(ctx, keys_.collecting(repo));
  if (!meta) {
    // Only kNotFound means there is no mark. Other errors go up, so that keep does not go on
    // without knowing.
    if (meta.error().code() == base::Code::kNotFound) return false;
    return base::Fail(meta.error());
  }
  // A mark with no date, or one that is not a number, keeps 0 here and so counts as long stale.
  long long since = 0;
  if (auto it = meta->metadata.find(kCollectingSince); it != meta->metadata.end())
    since = std::atoll(it->second.c_str());
  return markAlive(since);
}

void Keeper::release(const Kept& kept) {
  if (kept.key.empty()) return;
  // The caller's context may be the very reason for giving up, so the removal runs on the
  // background one. Its result is dropped: a record left behind only makes collections keep more
  // until it ages out.
  const auto& ctx = base::Context::SharedBackground();
  if (kept.versionId.empty()) (void)bucket_->remove(ctx, kept.key);
  else (void)bucket_->removeVersion(ctx, store::Version{kept.key, kept.versionId, false, {}});
}

base::Result<Kept> Keeper::keep(const base::Context& ctx, const layout::RepoRef& repo,
                                const std::vector<std::string>& contents, const std::vector<std::string>& commits) {
  KeepRecord rec;
  // Only this overload lowercases; the other uses the ids as given, both in the record and in the
  // keys it checks.
  for (const auto& c : contents) rec.contents.push_back(base::toLower(c));
  for (const auto& c : commits) rec.commits.push_back(base::toLower(c));
  return keep(ctx, repo, std::move(rec));
}

base::Result<Kept> Keeper::keep(const base::Context& ctx, const layout::RepoRef& repo, KeepRecord rec) {
  if (rec.contents.empty() && rec.commits.empty() && rec.dirs.empty()) return Kept{};
  // Named by time first, so that a listing gives them oldest first; the
  // nonce keeps writers apart.
  const auto now = std::chrono::system_clock::now();
  // Milliseconds have 13 digits until the year 2286, so the order of the names as text is their
  // order in time.
  const std::string name =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()) + "-" +
      base::uuidV4();
  store::WriteOptions opts;
  opts.contentType = "application/json";
  Kept kept{keys_.keptRecord(repo, name), {}};
  auto done = bucket_->write(ctx, kept.key, encodeKeep(rec), opts);
  if (!done) return base::Fail(done.error());
  kept.versionId = done->versionId;
  auto fail = [&](base::Error err) -> base::Result<Kept> {
    release(kept);
    return base::Fail(std::move(err));
  };
  // Then the mark: a collection that marks the repository after this look
  // lists the keep records after the write above.
  const auto giveUp = std::chrono::steady_clock::now() + opts_.wait;
  // The mark is looked at before the deadline, so even a wait of zero gets one look.
  for (;;) {
    auto busy = collecting(ctx, repo);
    if (!busy) return fail(busy.error());
    if (!*busy) break;
    if (std::chrono::steady_clock::now() >= giveUp)
      return fail(base::Errorf("a collection of " + repo.str() + " is under way; try again", base::Code::kUnavailable));
    if (!ctx.sleepFor(opts_.poll)) return fail(ctx.err());
  }
  // Then what it names: a batch that ended before the look above removed
  // what it removed before this check.
  std::vector<std::pair<std::string, std::string>> named;  // what, key
  for (const auto& c : rec.commits) named.emplace_back("commit " + c, keys_.commit(repo, c));
  for (const auto& d : rec.dirs) named.emplace_back("directory record " + d, keys_.directory(repo, d));
  // Each task writes only its own slot, so no lock is needed, and the error returned is the first
  // in the order of names, whichever stat ended first.
  std::vector<base::Error> errs(named.size());
  base::parallelFor(named.size(), 16, [&](size_t i) {
    auto meta = bucket_->stat(ctx, named[i].second);
    if (meta) return;
    errs[i] = meta.error().code() == base::Code::kNotFound
                  ? base::Errorf(named[i].first + " of " + repo.str() + " is no longer stored", base::Code::kNotFound)
                  : meta.error();
  });
  for (auto& e : errs)
    if (e) return fail(e);
  return kept;
}

}  // namespace commits
