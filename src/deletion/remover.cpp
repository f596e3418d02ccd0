#include "deletion/remover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/parallel.h"
#include "catalogue/records.h"

namespace deletion {

const base::Error& errFailedDeletingRepository() {
  static const base::Error e = base::Error::New("failed deleting repository", base::Code::kInternal);
  return e;
}

namespace {

// Cancels a context when the scope ends, so that a listing abandoned on an
// early return sends no further requests.
struct CancelOnExit {
  const base::Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Remover::Remover(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<catalogue::Repos> repos,
                 std::shared_ptr<store::DeletionMarks> marks, Options opts, std::shared_ptr<cas::Store> xet)
    : bucket_(std::move(bucket)), repos_(std::move(repos)), marks_(std::move(marks)), opts_(opts), xet_(std::move(xet)) {}

base::Error Remover::deleteRepository(const layout::RepoRef& repo) {
  const std::string& type = repo.Type;
  const std::string& id = repo.ID;
  if (type.empty() || id.empty()) return base::Errorf("missing repository", base::Code::kInvalidArgument);
  auto exists = repositoryExists(repo);
  if (!exists) return base::Wrap(errFailedDeletingRepository(), exists.error());
  if (!*exists) return base::errNotFound();

  const auto started = std::chrono::steady_clock::now();
  const layout::Keys& keys = repos_->keys();
  const std::vector<std::string> prefixes = prefixesOf(repo);
  // The marks go some time after a deletion that finished; one that failed
  // keeps them (its repeat finishes the job).
  marks_->mark(prefixes);

  // Before the prefixes: the repository's markers of the xorbs it uses are
  // below its prefix, and a failure here leaves them for a repeat.
  if (xet_)
    if (auto released = xet_->releaseRepository(repo); !released)
      return base::Wrap(errFailedDeletingRepository(), released.error());

  auto removed = deletePrefixes(prefixes);
  if (!removed) return base::Wrap(errFailedDeletingRepository(), removed.error());
  // A background copy that had passed its last look at the marks before
  // they were set may land while the pass runs; a second pass (one listing
  // per prefix when nothing landed) removes what did.
  auto late = deletePrefixes(prefixes);
  if (!late) return base::Wrap(errFailedDeletingRepository(), late.error());
  if (*late > 0) TLOG("deleteRepository: " + std::to_string(*late) + " objects written during the deletion removed");

  // A record left behind would keep the repository looking present (the
  // repository record makes it custom): a failure here fails the deletion,
  // and a repeat finds what is left.
  // The repository record names its type: the record of the other type's
  // repository of the id stays.
  auto holds = recordHolds(repo);
  if (!holds) return base::Wrap(errFailedDeletingRepository(), holds.error());
  std::vector<std::string> singles = {keys.repoMetadata(repo), keys.repoRecord(repo)};
  if (*holds) singles.push_back(keys.legacyRepoRecord(id));
  if (type == "datasets") singles.push_back(keys.datasetInfo(id));
  for (const auto& key : singles)
    if (auto err = deleteObjectIfExists(key)) {
      if (opts_.recordsRemoved) opts_.recordsRemoved(repo);
      return base::Wrap(errFailedDeletingRepository(), err);
    }
  if (opts_.recordsRemoved) opts_.recordsRemoved(repo);

  repos_->forgetRepoKind(repo);
  pruneAncestors({keys.repoRecordLevel(repo), keys.legacyRepoRecordLevel(id), prefixes[0], prefixes[1], prefixes[2], prefixes[3], prefixes[4]});
  marks_->release(prefixes, opts_.marksLinger);
  TLOG("deleteRepository: " + repo.str() + ": " + std::to_string(*removed + *late) +
       " object versions and delete markers removed in " + seconds(std::chrono::steady_clock::now() - started));
  return {};
}

std::vector<std::string> Remover::prefixesOf(const layout::RepoRef& repo) const {
  const layout::Keys& keys = repos_->keys();
  return {keys.filesPrefix(repo), keys.resourceInfoPrefix(repo), keys.uploadRecordPrefix(repo), keys.repoPrefix(repo),
          keys.incomingPrefix(repo)};
}

base::Error Remover::deleteStorage(const layout::RepoRef& repo) {
  if (repo.Type.empty() || repo.ID.empty()) return base::Errorf("missing repository", base::Code::kInvalidArgument);
  const layout::Keys& keys = repos_->keys();
  const std::vector<std::string> prefixes = {keys.repoPrefix(repo), keys.incomingPrefix(repo)};
  marks_->mark(prefixes);
  if (xet_)
    if (auto released = xet_->releaseRepository(repo); !released)
      return base::Wrap(errFailedDeletingRepository(), released.error());
  for (int pass = 0; pass < 2; ++pass)
    if (auto removed = deletePrefixes(prefixes); !removed)
      return base::Wrap(errFailedDeletingRepository(), removed.error());
  pruneAncestors(prefixes);
  marks_->release(prefixes, opts_.marksLinger);
  return {};
}

base::Result<bool> Remover::repositoryExists(const layout::RepoRef& repo) {
  const layout::Keys& keys = repos_->keys();
  auto present = [&](const std::string& key) -> base::Result<bool> {
    auto meta = bucket_->stat(base::Context::SharedBackground(), key);
    if (meta) return true;
    if (meta.error().code() == base::Code::kNotFound) return false;
    return base::Fail(meta.error());
  };
  std::vector<std::function<base::Result<bool>()>> probes = {
      [&] { return present(keys.repoRecord(repo)); },
      [&] { return recordHolds(repo); },
      [&] { return repos_->hasAnyObjectWithPrefix(keys.repoPrefix(repo)); },
      [&] { return repos_->hasAnyObjectWithPrefix(keys.resourceInfoPrefix(repo)); },
      [&] { return repos_->hasAnyObjectWithPrefix(keys.uploadRecordPrefix(repo)); },
      [&] { return repos_->hasAnyObjectWithPrefix(keys.filesPrefix(repo)); },
      // Removed by a deletion too, so a repeat must still find them.
      [&] { return repo.Type == "datasets" ? present(keys.datasetInfo(repo.ID)) : base::Result<bool>(false); },
      [&] { return present(keys.repoMetadata(repo)); },
  };
  for (const auto& probe : probes) {
    auto found = probe();
    if (!found || *found) return found;
  }
  return false;
}

base::Result<bool> Remover::recordHolds(const layout::RepoRef& repo) {
  auto blob = bucket_->read(base::Context::SharedBackground(), repos_->keys().legacyRepoRecord(repo.ID), 64 << 10);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return false;
    return base::Fail(blob.error());
  }
  auto record = catalogue::decodeRecord(blob->bytes);
  // A record that does not decode is this repository's to remove.
  return !record || record->holds(repo.Type);
}

base::Result<size_t> Remover::deletePrefixes(const std::vector<std::string>& prefixes) {
  const auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  CancelOnExit cancel{ctx};
  size_t removed = 0;
  std::vector<store::Version> batch;
  auto flush = [&]() -> base::Error {
    if (batch.empty()) return {};
    if (auto err = removeVersions(ctx, batch, "deletePrefixes")) return err;
    removed += batch.size();
    batch.clear();
    return {};
  };
  for (const auto& prefix : prefixes) {
    if (prefix.empty()) continue;
    auto listing = bucket_->listVersions(ctx, prefix);
    for (;;) {
      auto entry = listing->next();
      if (!entry) {
        TLOG("deletePrefixes: error listing " + prefix + ": " + entry.error().text());
        return base::Fail(entry.error());
      }
      if (!*entry) break;
      batch.push_back(std::move(**entry));
      // A listing page holds up to 1,000 entries: each page is removed
      // before the next is asked for.
      if (batch.size() == store::Bucket::kMaxBatchRemoval)
        if (auto err = flush()) return base::Fail(err);
    }
    if (auto err = flush()) return base::Fail(err);
  }
  return removed;
}

base::Error Remover::deleteObjectIfExists(const std::string& key) {
  if (key.empty()) return {};
  auto err = removeAllVersions(key);
  if (err) TLOG("deleteObjectIfExists: failed to delete versions for " + key + ": " + err.text());
  return err;
}

base::Error Remover::removeAllVersions(const std::string& key) {
  if (key.empty()) return {};
  // The versions listing walks every key that begins with `key` (it has no
  // delimiter); the key's own versions come first, so the walk stops at
  // the first longer key (models/o/n2/... next to models/o/n).
  const auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  CancelOnExit cancel{ctx};
  base::Error last;
  std::vector<store::Version> exact;
  auto listing = bucket_->listVersions(ctx, key);
  for (;;) {
    auto entry = listing->next();
    if (!entry) {
      last = entry.error();
      break;
    }
    if (!*entry || (*entry)->key != key) break;
    exact.push_back(std::move(**entry));
  }
  if (!exact.empty())
    if (auto err = removeVersions(base::Context::SharedBackground(), exact, "removeAllVersions")) last = err;
  return last;
}

void Remover::pruneAncestors(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    std::string level = key;
    if (!level.empty() && level.back() == '/') level.pop_back();
    while (!level.empty()) {
      // Tested before anything is removed: a level that still holds other
      // repositories keeps its placeholder.
      if (levelHoldsContent(level)) break;
      for (const std::string& candidate : {level, level + "/"}) {
        if (auto err = removeAllVersions(candidate)) {
          TLOG("pruneAncestors: failed deleting placeholder " + candidate + ": " + err.text());
          break;
        }
      }
      const auto slash = level.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      level.resize(slash);
    }
  }
}

bool Remover::levelHoldsContent(const std::string& level) {
  const std::string below = level + "/";
  const auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  CancelOnExit cancel{ctx};
  auto listing = bucket_->list(ctx, store::ListOptions{below, false, {}});
  for (;;) {
    auto entry = listing->next();
    // A level that cannot be listed is left as it is.
    if (!entry) return true;
    if (!*entry) return false;
    if ((*entry)->key != below) return true;
  }
}

base::Error Remover::removeVersions(const base::Context& ctx, const std::vector<store::Version>& versions,
                                    const char* caller) {
  switch (opts_.removal) {
    case Removal::kSequential:
      for (const auto& v : versions)
        if (auto err = removeOne(ctx, v, caller)) return err;
      return {};
    case Removal::kParallel:
      return base::firstFailure(versions.size(), opts_.workers,
                          [&](size_t i) { return removeOne(ctx, versions[i], caller); });
    case Removal::kBatch: {
      // The versions split into up to `workers` requests sent at the same
      // time: the store works through the objects of one request one after
      // another, and a request of 1,000 may outlast the store timeout.
      const size_t workers = std::max<size_t>(opts_.workers, 1);
      const size_t per =
          std::clamp<size_t>((versions.size() + workers - 1) / workers, 1, store::Bucket::kMaxBatchRemoval);
      const size_t parts = (versions.size() + per - 1) / per;
      return base::firstFailure(parts, workers, [&](size_t p) {
        const auto from = versions.begin() + static_cast<std::ptrdiff_t>(p * per);
        const auto to = versions.begin() + static_cast<std::ptrdiff_t>(std::min(versions.size(), (p + 1) * per));
        return removePart(ctx, std::vector<store::Version>(from, to), caller);
      });
    }
  }
  return {};
}

base::Error Remover::removePart(const base::Context& ctx, const std::vector<store::Version>& part,
                                const char* caller) {
  auto failed = bucket_->removeVersions(ctx, part);
  if (!failed) {
    TLOG(std::string(caller) + ": failed deleting " + std::to_string(part.size()) + " objects from " +
         part.front().key + ": " + failed.error().text());
    return failed.error();
  }
  for (const auto& [version, err] : *failed) {
    TLOG(std::string(caller) + ": failed deleting " + version.key + ": " + err.text());
    return err;
  }
  return {};
}

base::Error Remover::removeOne(const base::Context& ctx, const store::Version& v, const char* caller) {
  auto err = bucket_->removeVersion(ctx, v);
  if (!err) return {};
  TLOG(std::string(caller) + ": failed deleting " + v.key + ": " + err.text());
  return err;
}

}  // namespace deletion
