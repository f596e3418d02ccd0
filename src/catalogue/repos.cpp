#include "catalogue/repos.h"

#include <chrono>
#include <mutex>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/records.h"
#include "entities/json.h"
#include "store/bucket.h"

namespace catalogue {

namespace {

// The type is part of the key because a model and a dataset may share an id: "models|a/b" and
// "datasets|a/b" are separate answers.
std::string cacheKey(const std::string& type, const std::string& id) { return type + "|" + id; }

// Remembered branch heads are small store calls on a request's path; a
// store in trouble must not hold the request through every retry.
constexpr auto kHeadCallTimeout = std::chrono::seconds(5);

// Branch names whose head can be remembered: safe as key segments, and not
// ending in ".json", which would make the key look like a record.
bool rememberable(const std::string& branch) {
  // validateKeyFragment returns an error that tests true when the name is invalid, hence the
  // negation.
  return !validateKeyFragment(branch, "branch") && !base::endsWith(branch, ".json");
}

// The member "id" of an upstream repository record ("" when absent or not a
// string); an error when the text is not JSON.
base::Result<std::string> upstreamID(const std::string& body) {
  auto doc = entities::unmarshal(body);
  if (!doc) return base::Fail(doc.error());
  // Valid JSON without a usable id is no error: the caller gets "" and keeps the id it asked with.
  if (doc->is_object())
    if (auto it = doc->find("id"); it != doc->end() && it->is_string()) return it->get<std::string>();
  return std::string();
}

}  // namespace

// Upper and lower case digits both count. A branch whose name is 40 hex digits is therefore taken
// for a commit.
bool isCommitID(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string resourceTypeFromPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The type is looked for in the second segment: "/api/datasets/a/b" gives "datasets", while
  // "/datasets/a/b" has "a" there and gives "".
  auto segments = base::split(path, '/');
  if (segments.size() >= 2 && (segments[1] == "datasets" || segments[1] == "models")) return segments[1];
  return "";
}

base::Error validateKeyFragment(std::string_view fragment, std::string_view what) {
  auto invalid = [&](std::string_view why) {
    return base::Errorf("invalid " + std::string(what) + " " + base::quote(fragment) + ": " + std::string(why),
                        base::Code::kInvalidArgument);
  };
  if (fragment.empty()) return invalid("empty");
  for (char c : fragment)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return invalid("control character");
  // Segment by segment in place (asked for every path of every request).
  for (size_t start = 0;;) {
    const size_t slash = fragment.find('/', start);
    const std::string_view segment =
        fragment.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) return invalid("empty segment");
    if (segment == "." || segment == "..") return invalid("\"" + std::string(segment) + "\" segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Largely Git's own rules for ref names, so a revision accepted here can be a branch name; a full
// commit hash passes too. "feature/x" is accepted, while "feature/.x", "a..b" and "v1.lock" are
// refused.
base::Error validateRevision(std::string_view revision) {
  auto invalid = [&](std::string_view why) {
    return base::Errorf("invalid revision " + base::quote(revision) + ": " + std::string(why),
                        base::Code::kInvalidArgument);
  };
  if (revision.empty()) return invalid("empty");
  if (revision.size() > 255) return invalid("longer than 255 bytes");
  for (char c : revision) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return invalid("control character or blank");
    if (std::string_view("~^:?*[\\").find(c) != std::string_view::npos)
      return invalid(std::string("character '") + c + "'");
  }
  if (revision.find("..") != std::string_view::npos) return invalid("\"..\"");
  if (revision.find("@{") != std::string_view::npos) return invalid("\"@{\"");
  // back() needs a non-empty string, which the first check of the function ensures.
  if (revision.back() == '/' || revision.back() == '.' || revision.ends_with(".lock"))
    return invalid("bad ending");
  for (const auto& segment : base::split(revision, '/'))
    if (segment.empty() || segment.front() == '.') return invalid("empty segment or one that starts with \".\"");
  return {};
}

bool MirrorPolicy::allows(std::string_view id) const {
  if (!enabled) return false;
  if (owners.empty()) return true;
  const std::string_view owner = layout::ownerOf(id);
  if (owner.empty()) return false;
  for (const auto& o : owners)
    if (o == owner) return true;
  return false;
}

Repos::Repos(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<const upstream::Hub> hub, layout::Keys keys,
             MirrorPolicy policy, std::chrono::milliseconds freshFor)
    : bucket_(std::move(bucket)),
      hub_(std::move(hub)),
      keys_(std::move(keys)),
      policy_(std::move(policy)),
      freshFor_(freshFor),
      records_(kMaxCachedAnswers * 512, kMaxCachedAnswers),
      mirroredBranches_(kMaxCachedAnswers * 256, kMaxCachedAnswers) {}

base::Result<Repos::SharedRecord> Repos::sharedRecord(const RepoRef& repo) {
  const std::string key = cacheKey(repo.Type, repo.ID);
  // One caller reads an expired record, the others meanwhile get the last.
  auto cached = records_.lookup(key);
  if (auto hit = cached.answer()) return hit;
  // Records are small; a larger object is not one.
  auto stored = readStoredRecord(*bucket_, keys_, repo, 1 << 20);
  if (!stored) return base::Fail(stored.error());
  std::optional<RepoRecord> record;
  if (*stored) record = std::move((*stored)->record);
  auto shared = std::make_shared<const std::optional<RepoRecord>>(std::move(record));
  if (freshFor_.count() > 0) records_.put(key, shared, 512, std::chrono::steady_clock::now() + freshFor_);
  return shared;
}

base::Result<std::optional<RepoRecord>> Repos::recordOf(const RepoRef& repo) {
  auto record = sharedRecord(repo);
  if (!record) return base::Fail(record.error());
  return **record;
}

base::Result<std::optional<RepoRecord>> Repos::repositoryRecord(const RepoRef& repo) {
  auto record = sharedRecord(repo);
  if (!record) return base::Fail(record.error());
  if (**record && !(**record)->isRepository()) return std::optional<RepoRecord>();
  return **record;
}

base::Result<std::string> Repos::movedTo(const RepoRef& repo) {
  auto record = sharedRecord(repo);
  if (!record) return base::Fail(record.error());
  return **record ? (**record)->movedTo : std::string();
}

void Repos::forgetRecord(const RepoRef& repo) { records_.erase(cacheKey(repo.Type, repo.ID)); }

std::vector<base::CacheStats> Repos::cacheStats() const {
  return {records_.stats("repository_records"), mirroredBranches_.stats("mirrored_branches")};
}

base::Result<RepoRef> Repos::ParseRepoID(std::string_view path, IdUse use) {
  std::string type;
  if (base::startsWith(path, "datasets/")) {
    path.remove_prefix(9);
    type = "datasets";
  }
  if (base::startsWith(path, "models/")) {
    path.remove_prefix(7);
    type = "models";
  }
  const bool typed = !type.empty();
  if (type.empty()) type = "models";
  const std::string id(path);
  // Nothing is asked of the upstream hub or the store for an id that could
  // address another repository's keys.
  if (auto err = validateKeyFragment(id, "repository ID")) return base::Fail(err);
  const size_t segments = base::split(id, '/').size();
  if (segments > 2)
    return base::Fail(base::Errorf("invalid repository ID " + base::quote(id) + ": more than owner/name",
                                   base::Code::kInvalidArgument));
  if (use == IdUse::kWrite && segments != 2)
    return base::Fail(base::Errorf("invalid repository ID " + base::quote(id) + ": want owner/name",
                                   base::Code::kInvalidArgument));

  std::string canonical = id;
  if (segments == 1) {
    auto completed = canonicalizeRepoID(id, type);
    if (!completed) {
      TLOG("Failed to canonicalize repository ID " + type + "/" + id + ": " + completed.error().text());
      return base::Fail(base::Error::Wrapping(
          "failed to canonicalize repository ID " + type + "/" + id + ": " + completed.error().text(),
          {completed.error()}));
    }
    if (*completed != id) {
      if (auto err = validateKeyFragment(*completed, "repository ID")) return base::Fail(err);
      if (base::split(*completed, '/').size() != 2)
        return base::Fail(base::Errorf("upstream id " + base::quote(*completed) + " is not owner/name",
                                       base::Code::kBadGateway));
    }
    canonical = std::move(*completed);
  }

  // A path without its type names the model of the id, as on the Hub. Only
  // an id whose records name no type (those of earlier versions, or none)
  // is looked for among the dataset objects of earlier versions, which
  // were reached this way.
  if (!typed) {
    for (const char* t : {"models", "datasets"}) {
      auto record = sharedRecord(RepoRef{t, canonical});
      if (!record) return base::Fail(record.error());
      if (**record && !(**record)->type.empty()) return RepoRef{"models", canonical};
    }
    auto dataset = isDatasetRepository(canonical);
    if (!dataset) return base::Fail(dataset.error());
    if (*dataset) type = "datasets";
  }
  return RepoRef{type, canonical};
}

base::Result<std::string> Repos::canonicalizeRepoID(const std::string& id, const std::string& type) {
  if (id.empty() || id.find('/') != std::string::npos) return id;
  if (!policy_.allows(id)) return id;
  // A one-segment id this server holds is never named upstream.
  if (auto record = sharedRecord(RepoRef{type, id}); !record || **record) return id;
  auto reply = hub_->repoInfo(type, id);
  if (!reply) {
    TLOG("Failed to resolve repository " + type + "/" + id + ": " + reply.error().text());
    return id;
  }
  const int status = reply->status;
  if (status == 307 || status == 308) {
    std::string location = reply->headers.get("Location");
    if (!location.empty()) {
      const std::string apiPrefix = "/api/" + type + "/";
      if (base::startsWith(location, apiPrefix)) location = location.substr(apiPrefix.size());
      auto segments = base::split(location, '/');
      if (segments.size() >= 2) {
        std::string result = segments[0] + "/" + segments[1];
        TLOG_DEBUG("Resolved repository " + id + " -> " + result + " via redirect");
        return result;
      }
    }
  } else if (status == 200 && !reply->bodyError) {
    auto newID = upstreamID(reply->body);
    if (!newID)
      return base::Fail(base::Errorf("failed to decode repository info for " + type + "/" + id + ": " +
                                         newID.error().text(),
                                     base::Code::kBadGateway));
    if (!newID->empty()) {
      TLOG_DEBUG("Resolved repository " + id + " -> " + *newID + " via API");
      return *newID;
    }
  }
  TLOG_DEBUG("Repository " + type + "/" + id + " not found upstream (status " + std::to_string(status) + ")");
  return id;
}

base::Result<bool> Repos::isDatasetRepository(const std::string& id) {
  // A caller that finds no answer at all asks at once: failures are not
  // kept, so there may be nothing to wait for.
  auto cached = datasetAnswers_.lookup(id, false);
  if (auto hit = cached.answer()) return *hit;
  const RepoRef dataset{"datasets", id};
  auto found = hasAnyObjectWithPrefix(keys_.resourceInfoPrefix(dataset));
  if (found && !*found) found = hasAnyObjectWithPrefix(keys_.uploadRecordPrefix(dataset));
  if (found && !*found) found = hasAnyObjectWithPrefix(keys_.repoPrefix(dataset));
  if (!found) return base::Fail(found.error());
  datasetAnswers_.put(id, std::make_shared<const bool>(*found), 64,
                      std::chrono::steady_clock::now() + kDatasetAnswerTTL);
  return *found;
}

base::Result<bool> Repos::hasAnyRecord(const RepoRef& repo) {
  auto record = sharedRecord(repo);
  if (!record) return base::Fail(record.error());
  return **record && (**record)->isRepository();
}

base::Result<bool> Repos::isPrivate(const RepoRef& repo) {
  auto record = sharedRecord(repo);
  if (!record) return base::Fail(record.error());
  if (**record) return (**record)->isPrivate || !(**record)->isRepository();
  // No record: a mirrored repository is public; anything else is no
  // repository at all, and what is left of one (a branch head a commit put
  // back while the repository was deleted) never opens to more readers.
  auto kind = classifyRepo(repo);
  if (!kind) return base::Fail(kind.error());
  return *kind != repoKind::kMirrored;
}

base::Result<bool> Repos::hasAnyObjectWithPrefix(const std::string& prefix) {
  // An empty prefix would match every object in the bucket.
  if (prefix.empty()) return false;
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  auto listing = bucket_->list(ctx, store::ListOptions{prefix, true, {}});
  auto first = listing->next();
  // One entry is enough, so the listing is cancelled instead of read to its end; this must come
  // after next(), which runs under the same context.
  ctx.cancel();
  if (!first) return base::Fail(first.error());
  return first->has_value();
}

base::Result<repoKind> Repos::classifyRepo(const RepoRef& repo) {
  const std::string& type = repo.Type;
  const std::string& id = repo.ID;
  if (id.empty()) return repoKind::kCustom;
  // The record first (reused for freshFor): a repository created or
  // deleted on another server is seen within that period.
  auto record = sharedRecord(repo);
  // The store cannot say whether this server holds the id: asking
  // upstream could name a private repository there.
  if (!record) return base::Fail(record.error());
  // A record of a moved repository keeps its old id here too.
  if (**record) return repoKind::kCustom;
  const std::string key = cacheKey(type, id);
  // A caller that finds no answer at all asks at once: the fall-back of an
  // outage is not kept, so there may be nothing to wait for.
  auto cached = kinds_.lookup(key, false);
  if (auto hit = cached.answer()) return *hit;
  auto remember = [&](repoKind kind) {
    kinds_.put(key, std::make_shared<const repoKind>(kind), 128, std::chrono::steady_clock::now() + kKindTTL);
    return kind;
  };

  // An id that may not be mirrored is never named upstream.
  if (!policy_.allows(id)) return remember(repoKind::kCustom);

  // While upstream cannot be reached, remembered branch heads say the
  // repository was mirrored (they are written only for mirrored ones): a
  // definite answer, cached like the others. The fall-back to custom is not
  // cached: a short outage must not turn a mirrored repository into a
  // custom one until the process restarts.
  auto unreachable = [&](const std::string& cause) -> base::Result<repoKind> {
    auto heads = hasAnyObjectWithPrefix(keys_.mirrorHeadsPrefix(repo));
    if (!heads) return base::Fail(heads.error());
    if (*heads) {
      TLOG("Failed to classify repo " + repo.str() + ": " + cause +
           " (branch heads remembered in the bucket: mirrored)");
      return remember(repoKind::kMirrored);
    }
    TLOG("Failed to classify repo " + repo.str() + ": " + cause + " (assuming custom)");
    return repoKind::kCustom;
  };

  auto reply = hub_->repoInfo(type, id);
  if (!reply) return unreachable(reply.error().text());
  switch (reply->status) {
    case 200:
    case 302:
    case 307:
    case 308:
      return remember(repoKind::kMirrored);
    case 401:
    case 403:
      if (reply->bodyError) {
        TLOG("Failed to read classification response for " + repo.str() + ": " + reply->bodyError.text());
        return remember(repoKind::kMirrored);
      }
      if (base::toLower(reply->body).find("invalid username or password") != std::string::npos) {
        TLOG_DEBUG("Classifying " + repo.str() + " as custom due to invalid-credentials response");
        return remember(repoKind::kCustom);
      }
      return remember(repoKind::kMirrored);
    default:
      break;
  }
  if (reply->status >= 500) return unreachable("upstream status " + std::to_string(reply->status));
  return remember(repoKind::kCustom);
}

void Repos::forgetRepoKind(const RepoRef& repo) {
  records_.erase(cacheKey(repo.Type, repo.ID));
  kinds_.erase(cacheKey(repo.Type, repo.ID));
  datasetAnswers_.erase(repo.ID);
}

std::pair<std::string, bool> Repos::resolveBranchToCommitHash(const RepoRef& repo, const std::string& revision) {
  if (revision.empty()) return {revision, false};
  if (isCommitID(revision)) return {revision, true};
  // A store failure classifying it: the revision as it is (the route's
  // own reads of the store answer the failure).
  if (auto kind = classifyRepo(repo); !kind || *kind != repoKind::kMirrored) return {revision, false};
  const std::string branchKey = cacheKey(repo.Type, repo.ID) + "|" + revision;
  // One caller asks upstream when the answer expired, the others meanwhile
  // get the last one.
  auto cached = mirroredBranches_.lookup(branchKey);
  if (auto hit = cached.answer()) return {*hit, true};

  auto reply = hub_->revisionInfo(repo.Type, repo.ID, revision);
  if (!reply || reply->bodyError) {
    const base::Error& err = reply ? reply->bodyError : reply.error();
    if (auto head = offlineHead(repo, revision, err.text()); head.second) return head;
    TLOG("Failed to fetch revision info for " + repo.str() + "/" + revision + ": " + err.text() +
         " (using revision as-is)");
    return {revision, false};
  }
  if (reply->status >= 500)
    if (auto head = offlineHead(repo, revision, "upstream status " + std::to_string(reply->status)); head.second)
      return head;
  if (reply->status != 200) {
    TLOG_DEBUG("Revision " + revision + " not found for " + repo.str() + ", status: " +
               std::to_string(reply->status) + " (using revision as-is)");
    return {revision, false};
  }
  auto doc = entities::unmarshal(reply->body);
  if (!doc) {
    TLOG("Failed to decode revision info for " + repo.str() + "/" + revision + ": " + doc.error().text() +
         " (using revision as-is)");
    return {revision, false};
  }
  std::string sha;
  if (doc->is_object())
    if (auto it = doc->find("sha"); it != doc->end() && it->is_string()) sha = it->get<std::string>();
  if (isCommitID(sha)) {
    TLOG_DEBUG("Resolved revision " + revision + " to commit hash " + sha + " for " + repo.str());
    rememberHead(repo, revision, sha);
    if (freshFor_.count() > 0)
      mirroredBranches_.put(branchKey, std::make_shared<const std::string>(sha), branchKey.size() + 64,
                            std::chrono::steady_clock::now() + freshFor_);
    return {sha, true};
  }
  TLOG("Invalid SHA " + base::quote(sha) + " returned for " + repo.str() + "/" + revision +
       " (using revision as-is)");
  return {revision, false};
}

// Called only with a commit that was just written to or read from the bucket, so emptying the map
// loses nothing that cannot be read again.
void Repos::noteHead(const std::string& known, const std::string& commit) {
  std::lock_guard lock(headsMu_);
  // Replacing a known entry does not grow the map, so only a new key can trigger the clearing.
  if (heads_.size() >= kMaxCachedAnswers && !heads_.contains(known)) heads_.clear();
  heads_[known] = commit;
}

void Repos::rememberHead(const RepoRef& repo, const std::string& branch, const std::string& commit) {
  if (!rememberable(branch)) return;
  const std::string known = repo.Type + "|" + repo.ID + "|" + branch;
  {
    std::lock_guard lock(headsMu_);
    // An unmoved branch is not written again: a hundred resolutions of "main" at one commit cost
    // one write while the entry stays in memory.
    if (auto it = heads_.find(known); it != heads_.end() && it->second == commit) return;
  }
  auto ctx = base::Context::WithTimeout(base::Context::SharedBackground(), kHeadCallTimeout);
  auto put = bucket_->write(ctx, keys_.mirrorHead(repo, branch), commit);
  if (!put) {
    TLOG("Failed to remember commit " + commit + " of " + repo.str() + "@" + branch + ": " + put.error().text());
    return;
  }
  TLOG_DEBUG("Remembered commit " + commit + " of " + repo.str() + "@" + branch);
  // Only after the write succeeded; noted earlier, a failed write would be taken for done and not
  // tried again.
  noteHead(known, commit);
}

std::string Repos::rememberedHead(const RepoRef& repo, const std::string& branch) {
  const std::string known = repo.Type + "|" + repo.ID + "|" + branch;
  // The bucket first: another server on it may have seen a newer commit.
  auto ctx = base::Context::WithTimeout(base::Context::SharedBackground(), kHeadCallTimeout);
  // A stored head is 40 digits, perhaps with white space around them, so 128 bytes are ample.
  auto stored = bucket_->read(ctx, keys_.mirrorHead(repo, branch), 128);
  if (stored) {
    std::string commit = base::trimSpace(stored->bytes);
    // Text that is not a commit is passed over, and the memory below answers instead, as it does
    // for a missing object or a failing store.
    if (isCommitID(commit)) {
      noteHead(known, commit);
      return commit;
    }
  } else if (stored.error().code() != base::Code::kNotFound) {
    TLOG("Failed to read the remembered commit of " + repo.str() + "@" + branch + ": " + stored.error().text());
  }
  std::lock_guard lock(headsMu_);
  auto it = heads_.find(known);
  return it == heads_.end() ? std::string() : it->second;
}

std::pair<std::string, bool> Repos::offlineHead(const RepoRef& repo, const std::string& revision,
                                                const std::string& cause) {
  // Such names were not written by rememberHead, so there is nothing to look up and no store call
  // is made.
  if (!rememberable(revision)) return {revision, false};
  std::string commit = rememberedHead(repo, revision);
  if (commit.empty()) return {revision, false};
  TLOG("Upstream hub unreachable for " + repo.str() + "/" + revision + " (" + cause +
       "); using the last resolved commit " + commit);
  return {commit, true};
}

}  // namespace catalogue
