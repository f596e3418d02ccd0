#include "catalogue/repos.h"

#include <chrono>
#include <mutex>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "entities/json.h"

namespace catalogue {

namespace {

std::string cacheKey(const std::string& type, const std::string& id) { return type + "|" + id; }

// Remembered branch heads are small store calls on a request's path; a
// store in trouble must not hold the request through every retry.
constexpr auto kHeadCallTimeout = std::chrono::seconds(5);

// Branch names whose head can be remembered: safe as key segments, and not
// ending in ".json", which would make the key look like a record.
bool rememberable(const std::string& branch) {
  return !validateKeyFragment(branch, "branch") && !base::endsWith(branch, ".json");
}

// The member "id" of an upstream repository record ("" when absent or not a
// string); an error when the text is not JSON.
base::Result<std::string> upstreamID(const std::string& body) {
  auto doc = entities::unmarshal(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_object())
    if (auto it = doc->find("id"); it != doc->end() && it->is_string()) return it->get<std::string>();
  return std::string();
}

}  // namespace

bool isCommitID(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string resourceTypeFromPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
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
  for (const auto& segment : base::split(fragment, '/')) {
    if (segment.empty()) return invalid("empty segment");
    if (segment == "." || segment == "..") return invalid("\"" + segment + "\" segment");
  }
  return {};
}

Repos::Repos(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<interfaces::ServiceObject> object,
             std::shared_ptr<const upstream::Hub> hub, layout::Keys keys)
    : velmo_(std::move(velmo)), object_(std::move(object)), hub_(std::move(hub)), keys_(std::move(keys)) {}

base::Result<RepoRef> Repos::ParseRepoID(std::string_view path) {
  std::string type;
  if (base::startsWith(path, "datasets/")) {
    path.remove_prefix(9);
    type = "datasets";
  }
  if (base::startsWith(path, "models/")) {
    path.remove_prefix(7);
    type = "models";
  }
  if (type.empty()) type = "models";
  const std::string id(path);
  // Nothing is asked of the upstream hub or the store for an id that could
  // address another repository's keys.
  if (auto err = validateKeyFragment(id, "repository ID")) return base::Fail(err);

  auto canonical = canonicalizeRepoID(id, type);
  if (!canonical) {
    TLOG("Failed to canonicalize repository ID " + type + "/" + id + ": " + canonical.error().text());
    return base::Fail(base::Error::Wrapping(
        "failed to canonicalize repository ID " + type + "/" + id + ": " + canonical.error().text(),
        {canonical.error()}));
  }
  if (*canonical != id)
    if (auto err = validateKeyFragment(*canonical, "repository ID")) return base::Fail(err);

  if (type == "models" && !canonical->empty() && isDatasetRepository(*canonical)) type = "datasets";
  return RepoRef{type, *canonical};
}

base::Result<std::string> Repos::canonicalizeRepoID(const std::string& id, const std::string& type) {
  if (id.empty() || id.find('/') != std::string::npos) return id;
  auto reply = hub_->repoInfo(type, id);
  if (!reply) {
    TLOG("Failed to resolve repository " + type + "/" + id + ": " + reply.error().text());
    TLOG("This may be expected if the network is unreachable.");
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
        TLOG("Resolved repository " + id + " -> " + result + " via redirect");
        return result;
      }
    }
  } else if (status == 200 && !reply->bodyError) {
    auto newID = upstreamID(reply->body);
    if (!newID) {
      TLOG("Failed to decode repository info for " + type + "/" + id + ": " + newID.error().text());
      return base::Fail(base::Errorf("failed to decode repository info for " + type + "/" + id + ": " +
                                     newID.error().text()));
    }
    if (!newID->empty()) {
      TLOG("Resolved repository " + id + " -> " + *newID + " via API");
      return *newID;
    }
  }
  TLOG("Repository " + type + "/" + id + " not found via API (status: " + std::to_string(status) + ")");
  TLOG("This may be expected if the repository is private or does not exist.");
  return id;
}

bool Repos::isDatasetRepository(const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(datasetMu_);
    if (auto it = datasetAnswers_.find(id); it != datasetAnswers_.end() && now < it->second.until)
      return it->second.isDataset;
  }
  const bool found = hasAnyObjectWithPrefix(keys_.resourceMetadataPrefix("datasets", id)) ||
                     hasAnyObjectWithPrefix(keys_.uploadInfoPrefix("datasets", id));
  std::lock_guard lock(datasetMu_);
  // Ids come from requests: expired answers go once the map grows, so that
  // made-up ids cannot fill it.
  if (datasetAnswers_.size() >= 4096) std::erase_if(datasetAnswers_, [&](const auto& e) { return e.second.until <= now; });
  datasetAnswers_[id] = {found, now + kDatasetAnswerTTL};
  return found;
}

bool Repos::hasAnyRecord(const std::string& type, const std::string& id) {
  if (object_->Exists(keys_.RepoInfoKey(id))) return true;
  auto hasRecordsOf = [&](const std::string& t) {
    return hasAnyObjectWithPrefix(keys_.uploadInfoPrefix(t, id)) ||
           hasAnyObjectWithPrefix(keys_.resourceMetadataPrefix(t, id));
  };
  return hasRecordsOf(type) || (type == "models" && hasRecordsOf("datasets"));
}

bool Repos::hasAnyObjectWithPrefix(const std::string& prefix) {
  const std::string bucket = velmo_->Bucket();
  if (prefix.empty() || bucket.empty()) return false;
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  s3::ListObjectsOptions opts;
  opts.Prefix = prefix;
  opts.Recursive = true;
  auto lister = velmo_->ClientListObjects(ctx, bucket, opts);
  bool found = false;
  while (auto entry = lister->next()) {
    if (entry->Err) continue;
    found = true;
    break;
  }
  ctx.cancel();
  return found;
}

repoKind Repos::classifyRepo(const std::string& type, const std::string& id) {
  if (id.empty()) return repoKindCustom;
  const std::string key = cacheKey(type, id);
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(cacheMu_);
    if (auto it = repoKindCache_.find(key); it != repoKindCache_.end() && now < it->second.until)
      return it->second.kind;
  }
  auto remember = [&](repoKind kind) {
    std::unique_lock lock(cacheMu_);
    // Ids come from requests: expired answers go once the map grows.
    if (repoKindCache_.size() >= 4096)
      std::erase_if(repoKindCache_, [&](const auto& e) { return e.second.until <= now; });
    repoKindCache_[key] = {kind, now + kKindTTL};
    return kind;
  };

  if (object_->Exists(keys_.RepoInfoKey(id))) return remember(repoKindCustom);

  // While upstream cannot be reached, remembered branch heads say the
  // repository was mirrored (they are written only for mirrored ones): a
  // definite answer, cached like the others. The fall-back to custom is not
  // cached: a short outage must not turn a mirrored repository into a
  // custom one until the process restarts.
  auto unreachable = [&](const std::string& cause) {
    if (hasAnyObjectWithPrefix(keys_.mirrorHeadsPrefix(type, id))) {
      TLOG("Failed to classify repo " + type + "/" + id + ": " + cause +
           " (branch heads remembered in the bucket: mirrored)");
      return remember(repoKindMirrored);
    }
    TLOG("Failed to classify repo " + type + "/" + id + ": " + cause + " (assuming custom)");
    return repoKindCustom;
  };

  auto reply = hub_->repoInfo(type, id);
  if (!reply) return unreachable(reply.error().text());
  switch (reply->status) {
    case 200:
    case 302:
    case 307:
    case 308:
      return remember(repoKindMirrored);
    case 401:
    case 403:
      if (reply->bodyError) {
        TLOG("Failed to read classification response for " + type + "/" + id + ": " + reply->bodyError.text());
        return remember(repoKindMirrored);
      }
      if (base::toLower(reply->body).find("invalid username or password") != std::string::npos) {
        TLOG("Classifying " + type + "/" + id + " as custom due to invalid-credentials response");
        return remember(repoKindCustom);
      }
      return remember(repoKindMirrored);
    default:
      break;
  }
  if (reply->status >= 500) return unreachable("upstream status " + std::to_string(reply->status));
  return remember(repoKindCustom);
}

void Repos::forgetRepoKind(const std::string& type, const std::string& id) {
  {
    std::unique_lock lock(cacheMu_);
    repoKindCache_.erase(cacheKey(type, id));
  }
  std::lock_guard lock(datasetMu_);
  datasetAnswers_.erase(id);
}

std::pair<std::string, bool> Repos::resolveBranchToCommitHash(const std::string& type, const std::string& id,
                                                              const std::string& revision) {
  if (revision.empty()) return {revision, false};
  if (isCommitID(revision)) return {revision, true};
  if (classifyRepo(type, id) != repoKindMirrored) return {revision, false};

  auto reply = hub_->revisionInfo(type, id, revision);
  if (!reply || reply->bodyError) {
    const base::Error& err = reply ? reply->bodyError : reply.error();
    if (auto head = offlineHead(type, id, revision, err.text()); head.second) return head;
    TLOG("Failed to fetch revision info for " + type + "/" + id + "/" + revision + ": " + err.text() +
         " (using revision as-is)");
    return {revision, false};
  }
  if (reply->status >= 500)
    if (auto head = offlineHead(type, id, revision, "upstream status " + std::to_string(reply->status)); head.second)
      return head;
  if (reply->status != 200) {
    TLOG("Revision " + revision + " not found for " + type + "/" + id + ", status: " + std::to_string(reply->status) +
         " (using revision as-is)");
    return {revision, false};
  }
  auto doc = entities::unmarshal(reply->body);
  if (!doc) {
    TLOG("Failed to decode revision info for " + type + "/" + id + "/" + revision + ": " + doc.error().text() +
         " (using revision as-is)");
    return {revision, false};
  }
  std::string sha;
  if (doc->is_object())
    if (auto it = doc->find("sha"); it != doc->end() && it->is_string()) sha = it->get<std::string>();
  if (isCommitID(sha)) {
    TLOG("Resolved revision " + revision + " to commit hash " + sha + " for " + type + "/" + id);
    rememberHead(type, id, revision, sha);
    return {sha, true};
  }
  TLOG("Invalid SHA " + base::quote(sha) + " returned for " + type + "/" + id + "/" + revision +
       " (using revision as-is)");
  return {revision, false};
}

void Repos::rememberHead(const std::string& type, const std::string& id, const std::string& branch,
                         const std::string& commit) {
  if (!rememberable(branch)) return;
  const std::string known = type + "|" + id + "|" + branch;
  {
    std::lock_guard lock(headsMu_);
    if (auto it = heads_.find(known); it != heads_.end() && it->second == commit) return;
  }
  const std::string key = keys_.MirrorHeadKey(type, id, branch);
  base::StringReader body(commit);
  auto ctx = base::Context::WithTimeout(base::Context::SharedBackground(), kHeadCallTimeout);
  auto put = velmo_->ClientPutObject(ctx, velmo_->Bucket(), key, body, static_cast<int64_t>(commit.size()),
                                     s3::PutObjectOptions{});
  if (!put) {
    TLOG("Failed to remember commit " + commit + " of " + type + "/" + id + "@" + branch + ": " + put.error().text());
    return;
  }
  TLOG("Remembered commit " + commit + " of " + type + "/" + id + "@" + branch);
  std::lock_guard lock(headsMu_);
  heads_[known] = commit;
}

std::string Repos::rememberedHead(const std::string& type, const std::string& id, const std::string& branch) {
  const std::string known = type + "|" + id + "|" + branch;
  // The bucket first: another server on it may have seen a newer commit.
  auto ctx = base::Context::WithTimeout(base::Context::SharedBackground(), kHeadCallTimeout);
  auto obj = velmo_->ClientGetObject(ctx, velmo_->Bucket(), keys_.MirrorHeadKey(type, id, branch), {});
  if (obj) {
    char buf[128];
    auto n = base::readFull(**obj, buf, sizeof buf);
    (*obj)->close();
    if (n) {
      std::string commit = base::trimSpace(std::string_view(buf, *n));
      if (isCommitID(commit)) {
        std::lock_guard lock(headsMu_);
        heads_[known] = commit;
        return commit;
      }
    } else if (n.error().code() != base::Code::kNotFound) {
      TLOG("Failed to read the remembered commit of " + type + "/" + id + "@" + branch + ": " + n.error().text());
    }
  }
  std::lock_guard lock(headsMu_);
  auto it = heads_.find(known);
  return it == heads_.end() ? std::string() : it->second;
}

std::pair<std::string, bool> Repos::offlineHead(const std::string& type, const std::string& id,
                                                const std::string& revision, const std::string& cause) {
  if (!rememberable(revision)) return {revision, false};
  std::string commit = rememberedHead(type, id, revision);
  if (commit.empty()) return {revision, false};
  TLOG("Upstream hub unreachable for " + type + "/" + id + "/" + revision + " (" + cause +
       "); using the last resolved commit " + commit);
  return {commit, true};
}

}  // namespace catalogue
