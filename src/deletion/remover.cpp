#include "deletion/remover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "base/log.h"
#include "base/parallel.h"
#include "interfaces/errors.h"
#include "object/object.h"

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

// Runs fn(i) for every i in [0, n), `workers` at a time; the failure of the
// lowest i, so that the answer is the one a sequential walk would give.
base::Error firstFailure(size_t n, size_t workers, const std::function<base::Error(size_t)>& fn) {
  std::mutex mu;
  size_t firstIndex = n;
  base::Error first;
  base::parallelFor(n, workers, [&](size_t i) {
    base::Error err = fn(i);
    if (!err) return;
    std::lock_guard lock(mu);
    if (i < firstIndex) {
      firstIndex = i;
      first = err;
    }
  });
  return first;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Remover::Remover(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<interfaces::ServiceObject> object,
                 std::shared_ptr<catalogue::Repos> repos, Options opts)
    : velmo_(std::move(velmo)), object_(std::move(object)), repos_(std::move(repos)), opts_(opts) {}

base::Error Remover::deleteRepository(const std::string& type, const std::string& id) {
  if (type.empty() || id.empty()) return interfaces::errMissingRepoID();
  if (!repositoryExists(type, id)) return interfaces::errNotFound();

  const auto started = std::chrono::steady_clock::now();
  const layout::Keys& keys = repos_->keys();
  const std::vector<std::string> prefixes = {keys.filesPrefix(type, id), keys.resourceMetadataPrefix(type, id),
                                             keys.uploadInfoPrefix(type, id)};
  object::MarkPrefixesDeleting(prefixes);

  auto removed = deletePrefixes(prefixes);
  if (!removed) return base::WrapV(errFailedDeletingRepository(), removed.error());
  // A background copy that had passed its last look at the marks before
  // they were set may land while the pass runs; a second pass (one listing
  // per prefix when nothing landed) removes what did.
  auto late = deletePrefixes(prefixes);
  if (!late) return base::WrapV(errFailedDeletingRepository(), late.error());
  if (*late > 0) TLOG("deleteRepository: " + std::to_string(*late) + " objects written during the deletion removed");

  // A record left behind would keep the repository looking present (the
  // repository record makes it custom): a failure here fails the deletion,
  // and a repeat finds what is left.
  std::vector<std::string> singles = {keys.RepoInfoKey(id), keys.RepoMetadataKey(type, id)};
  if (type == "datasets") singles.push_back(keys.DatasetInfoKey(id));
  for (const auto& key : singles)
    if (auto err = deleteObjectIfExists(key)) return base::WrapV(errFailedDeletingRepository(), err);

  repos_->forgetRepoKind(type, id);
  pruneAncestors({keys.repoInfoLevel(id), prefixes[0], prefixes[1], prefixes[2]});
  object::SchedulePrefixesCleanupAfter(prefixes, opts_.marksLinger);
  TLOG("deleteRepository: " + type + "/" + id + ": " + std::to_string(*removed + *late) +
       " object versions and delete markers removed in " + seconds(std::chrono::steady_clock::now() - started));
  return {};
}

bool Remover::repositoryExists(const std::string& type, const std::string& id) {
  const layout::Keys& keys = repos_->keys();
  if (object_->Exists(keys.RepoInfoKey(id))) return true;
  if (repos_->hasAnyObjectWithPrefix(keys.resourceMetadataPrefix(type, id))) return true;
  if (repos_->hasAnyObjectWithPrefix(keys.uploadInfoPrefix(type, id))) return true;
  if (repos_->hasAnyObjectWithPrefix(keys.filesPrefix(type, id))) return true;
  if (type == "datasets" && object_->Exists(keys.DatasetInfoKey(id))) return true;
  // Removed by a deletion too, so a repeat must still find it.
  return object_->Exists(keys.RepoMetadataKey(type, id));
}

base::Result<size_t> Remover::deletePrefixes(const std::vector<std::string>& prefixes) {
  const std::string bucket = velmo_->Bucket();
  const auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  CancelOnExit cancel{ctx};
  size_t removed = 0;
  std::vector<s3::ObjectToRemove> batch;
  auto flush = [&]() -> base::Error {
    if (batch.empty()) return {};
    if (auto err = removeVersions(ctx, batch, "deletePrefixes")) return err;
    removed += batch.size();
    batch.clear();
    return {};
  };
  for (const auto& prefix : prefixes) {
    if (prefix.empty()) continue;
    s3::ListObjectsOptions opts;
    opts.Prefix = prefix;
    opts.Recursive = true;
    opts.WithVersions = true;
    auto lister = velmo_->ClientListObjects(ctx, bucket, opts);
    while (auto entry = lister->next()) {
      if (entry->Err) {
        TLOG("deletePrefixes: error listing object " + entry->Key + ": " + entry->Err.text());
        return base::Fail(entry->Err);
      }
      batch.push_back({entry->Key, entry->VersionID});
      // A listing page holds up to 1,000 entries: each page is removed
      // before the next is asked for.
      if (batch.size() == s3::kMaxRemoveObjects)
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
  const std::string bucket = velmo_->Bucket();
  if (bucket.empty() || key.empty()) return {};
  // One level only: the key's own versions come first, and the subtrees of
  // longer keys beside it (models/o/n2/... next to models/o/n) are not
  // walked.
  s3::ListObjectsOptions opts;
  opts.Prefix = key;
  opts.Recursive = false;
  opts.WithVersions = true;
  base::Error last;
  std::vector<s3::ObjectToRemove> exact;
  auto lister = velmo_->ClientListObjects(base::Context::SharedBackground(), bucket, opts);
  while (auto entry = lister->next()) {
    if (entry->Err) {
      last = entry->Err;
      continue;
    }
    if (entry->Key == key) exact.push_back({entry->Key, entry->VersionID});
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
  const std::string bucket = velmo_->Bucket();
  if (bucket.empty()) return false;
  const std::string below = level + "/";
  const auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  CancelOnExit cancel{ctx};
  s3::ListObjectsOptions opts;
  opts.Prefix = below;
  opts.Recursive = false;
  auto lister = velmo_->ClientListObjects(ctx, bucket, opts);
  while (auto entry = lister->next()) {
    // A level that cannot be listed is left as it is.
    if (entry->Err) return true;
    if (entry->Key != below) return true;
  }
  return false;
}

base::Error Remover::removeVersions(const base::Context& ctx, const std::vector<s3::ObjectToRemove>& versions,
                                    const char* caller) {
  switch (opts_.removal) {
    case Removal::kSequential:
      for (const auto& v : versions)
        if (auto err = removeOne(ctx, v, caller)) return err;
      return {};
    case Removal::kParallel:
      return firstFailure(versions.size(), opts_.workers,
                          [&](size_t i) { return removeOne(ctx, versions[i], caller); });
    case Removal::kBatch: {
      // The versions split into up to `workers` requests sent at the same
      // time: the store works through the objects of one request one after
      // another, and a request of 1,000 may outlast the store timeout.
      const size_t workers = std::max<size_t>(opts_.workers, 1);
      const size_t per = std::clamp<size_t>((versions.size() + workers - 1) / workers, 1, s3::kMaxRemoveObjects);
      const size_t parts = (versions.size() + per - 1) / per;
      return firstFailure(parts, workers, [&](size_t p) {
        const auto from = versions.begin() + static_cast<std::ptrdiff_t>(p * per);
        const auto to = versions.begin() + static_cast<std::ptrdiff_t>(std::min(versions.size(), (p + 1) * per));
        return removePart(ctx, std::vector<s3::ObjectToRemove>(from, to), caller);
      });
    }
  }
  return {};
}

base::Error Remover::removePart(const base::Context& ctx, const std::vector<s3::ObjectToRemove>& part,
                                const char* caller) {
  auto failed = velmo_->ClientRemoveObjects(ctx, velmo_->Bucket(), part);
  if (!failed) {
    TLOG(std::string(caller) + ": failed deleting " + std::to_string(part.size()) + " objects from " +
         part.front().Key + ": " + failed.error().text());
    return failed.error();
  }
  for (const auto& f : *failed) {
    if (gone(f.Err)) continue;
    TLOG(std::string(caller) + ": failed deleting " + f.Key + ": " + f.Err.text());
    return f.Err;
  }
  return {};
}

base::Error Remover::removeOne(const base::Context& ctx, const s3::ObjectToRemove& v, const char* caller) {
  s3::RemoveObjectOptions opts;
  opts.VersionID = v.VersionID;
  auto err = velmo_->ClientRemoveObject(ctx, velmo_->Bucket(), v.Key, opts);
  if (!err || gone(err)) return {};
  TLOG(std::string(caller) + ": failed deleting " + v.Key + ": " + err.text());
  return err;
}

bool Remover::gone(const base::Error& err) const {
  if (velmo_->IsErrNoSuchKey(err)) return true;
  const s3::ErrorResponse* rec = s3::asErrorResponse(err);
  return rec != nullptr && rec->Code == "NoSuchVersion";
}

}  // namespace deletion
