// The repository description (model and dataset info): served from the
// stored record, proxied from the upstream hub for mirrored repositories
// (and stored), or made up for custom repositories that have none yet.
// Records are written by background tasks after the answer is decided.
#include <optional>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "entities/json.h"
#include "entities/resource_info.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/upstream_answers.h"
#include "interfaces/errors.h"
#include "upstream/hub.h"
#include "utils/http.h"
#include "web/url.h"

namespace hub {

namespace {

const base::Error& errFailedGettingObjectFromVelmo() {
  static const base::Error e = base::Error::New("failed to get object from Velmo");
  return e;
}

const base::Error& errMissingDatasetParameter() {
  static const base::Error e = base::Error::New("missing dataset query parameter", base::Code::kInvalidArgument);
  return e;
}

// The repository path of the route and the revision it may carry:
// "o/n/revision/<rev...>" or "o/n/tree/<rev>/<path...>".
struct RepoPathAndRevision {
  std::string repoPath;
  std::string revision;
};

RepoPathAndRevision splitMetadataPath(const std::string& path) {
  if (auto at = path.find("/revision/"); at != std::string::npos) {
    RepoPathAndRevision out{path.substr(0, at), path.substr(at + 10)};
    TLOG("RevIndex: " + std::to_string(at));
    TLOG("repoID without revision: " + out.repoPath);
    TLOG("Original revision: " + out.revision);
    return out;
  }
  if (auto at = path.find("/tree/"); at != std::string::npos) {
    std::string rest = path.substr(at + 6);
    RepoPathAndRevision out{path.substr(0, at), rest.substr(0, rest.find('/'))};
    TLOG("Tree pattern found - repoID: " + out.repoPath + ", revision: " + out.revision);
    return out;
  }
  return {path, ""};
}

// The stored bytes at a key; nullopt when nothing is stored there.
base::Result<std::optional<std::string>> readStored(interfaces::ServiceObject& object, const std::string& key) {
  auto stream = object.GetFileFromVelmo(key);
  if (!stream) {
    if (stream.error().code() == base::Code::kNotFound) return std::nullopt;
    return base::Fail(base::Wrap3(errFailedGettingObjectFromVelmo(), key, stream.error()));
  }
  // Upstream records of very large repositories run to a few MiB.
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*stream)->read(buf, sizeof buf);
    if (!n) {
      (*stream)->close();
      // The store reports a missing object at the first read.
      if (n.error().code() == base::Code::kNotFound) return std::nullopt;
      return base::Fail(base::Wrap3(interfaces::errInternal(), key, n.error()));
    }
    if (*n == 0) break;
    if (data.size() + *n > upstream::kMaxReplyBytes) {
      (*stream)->close();
      return base::Fail(base::Wrap3(interfaces::errInternal(), key, base::Errorf("record too large")));
    }
    data.append(buf, *n);
  }
  (*stream)->close();
  return std::optional<std::string>(std::move(data));
}

// Writes a record on a background task; a failed write only means that the
// next request fetches or makes the record again.
void storeInBackground(const App& app, std::string key, std::string bytes) {
  runInBackground("record write " + key, [object = app.object, key, bytes = std::move(bytes)] {
    base::StringReader reader(bytes);
    (void)object->UploadFileContentToVelmo(key, reader, static_cast<int64_t>(bytes.size()), {});
  });
}

// Brings a stored record's revision and sha in line with the request: the
// revision asked for, a sha from a commit-hash revision or the custom
// revision's commit, and no sha that is not a commit hash. True when changed.
bool patchRecord(entities::ResourceInfo& record, const std::string& revision,
                 const std::optional<catalogue::customRevisionInfo>& custom) {
  bool changed = false;
  if (!revision.empty() && revision != record.Revision) {
    record.Revision = revision;
    changed = true;
  }
  if (record.Sha.empty()) {
    if (catalogue::isCommitID(revision))
      record.Sha = revision;
    else if (custom && catalogue::isCommitID(custom->CommitID))
      record.Sha = custom->CommitID;
    if (!record.Sha.empty()) changed = true;
  }
  if (!record.Sha.empty() && !catalogue::isCommitID(record.Sha)) {
    record.Sha.clear();
    changed = true;
  }
  return changed;
}

// Serves a stored record, patched (and rewritten) where it needs it;
// unchanged records go out byte for byte.
void answerStored(const App& app, ResponseWriter& w, const std::string& type, const std::string& id,
                  const std::string& revision, const std::optional<catalogue::customRevisionInfo>& custom,
                  std::string bytes) {
  if (!bytes.empty() && bytes.front() == '{') {
    if (auto record = entities::decodeResourceInfo(bytes); record && patchRecord(*record, revision, custom)) {
      if (auto encoded = entities::encode(*record)) {
        bytes = std::move(*encoded);
        storeInBackground(app, app.keys.ResourceMetadataKey(type, id, revision), bytes);
      }
    }
  }
  answerJSONBytes(w, 200, bytes);
}

// Proxies the upstream hub's description, with "revision" set to the
// revision asked for (resolved), and stores the answer as the record.
void answerFromUpstream(const App& app, ResponseWriter& w, Request& r, const std::string& url,
                        const std::string& revision, const std::string& recordKey) {
  TLOG("Fetching metadata from HFHub and adding revision field: " + url);
  auto resp = app.upstreamHub->GetFileFromHFHub(r.headers, url);
  if (!resp) {
    answerError(w, base::Error::Wrapping("failed to fetch metadata from HFHub (" + url + "): " + resp.error().text(),
                                         {resp.error()}),
                500);
    return;
  }
  auto body = readUpstreamBody(**resp);
  if (!body) {
    answerError(w, base::Error::Wrapping("failed to read HFHub response: " + body.error().text(), {body.error()}), 500);
    return;
  }
  if ((*resp)->status != 200) {
    answerUpstreamStatus(w, **resp, base::Errorf("HFHub returned error: " + *body),
                         revision.empty() ? utils::kRepoNotFound : utils::kRevisionNotFound);
    return;
  }
  if (!revision.empty() && !body->empty() && body->front() == '{') {
    auto patched = entities::setTopLevelMember(*body, "revision", revision);
    if (!patched) {
      answerError(w, base::Error::Wrapping("failed to add revision field: " + patched.error().text(), {patched.error()}),
                  500);
      return;
    }
    *body = std::move(*patched);
  }
  storeInBackground(app, recordKey, *body);
  answerJSONBytes(w, 200, *body);
}

// The record of a custom revision that has none stored yet (a repository
// created but not committed to, or a commit whose record is still being
// written): id, revision and, when known, the commit.
void answerBasicRecord(const App& app, ResponseWriter& w, const std::string& type, const std::string& id,
                       const std::string& revision, const std::optional<catalogue::customRevisionInfo>& custom) {
  entities::ResourceInfo record;
  record.ID = id;
  record.Revision = !revision.empty() ? revision : custom ? custom->Revision : std::string(catalogue::kDefaultBranch);
  if (catalogue::isCommitID(revision))
    record.Sha = revision;
  else if (custom && catalogue::isCommitID(custom->CommitID))
    record.Sha = custom->CommitID;
  auto bytes = entities::encode(record);
  if (!bytes) {
    answerError(w, base::Error::Wrapping("failed to marshal basic info: " + bytes.error().text(), {bytes.error()}),
                500);
    return;
  }
  storeInBackground(app, app.keys.ResourceMetadataKey(type, id, record.Revision), *bytes);
  answerJSONBytes(w, 200, *bytes);
}

void forwardToMetadata(const App& app, ResponseWriter& w, Request& r, const char* name, const char* type) {
  TLOG(name);
  if (refuseMethod(w, r, {"GET"})) return;
  std::string repoPath = r.vars["repo_id"];
  r.vars = {{"type", type}, {"repo_id", std::move(repoPath)}};
  handlerMetadata(app, w, r);
}

}  // namespace

void handlerMetadata(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerMetadata");
  if (refuseMethod(w, r, {"GET"})) return;
  const std::string type = r.vars["type"];
  const std::string path = r.vars["repo_id"];
  TLOG("handlerMetadata for " + type + "/" + path + "\n");
  TLOG("repoID: " + path);
  TLOG("Resource Type: " + type);

  auto [repoPath, revision] = splitMetadataPath(path);
  auto repo = parseRepoOrAnswer(app, w, type + "/" + repoPath);
  if (!repo) return;
  const std::string id = repo->ID;
  TLOG("handlerMetadata canonicalized repo ID: " + id);
  if (!revision.empty()) {
    if (auto err = catalogue::validateKeyFragment(revision, "revision")) {
      answerError(w, err, 400);
      return;
    }
  }

  const bool mirrored = app.repos->classifyRepo(type, id) == catalogue::repoKindMirrored;
  std::optional<catalogue::customRevisionInfo> custom;
  if (mirrored) {
    if (!revision.empty())
      if (auto [hash, ok] = app.repos->resolveBranchToCommitHash(type, id, revision); ok) revision = hash;
  } else {
    // The Hub's clients ask for HEAD when they name no revision.
    if (revision == "HEAD") revision = std::string(catalogue::kDefaultBranch);
    auto found = app.uploadRecords->getCustomRevisionInfo(type, id, revision);
    if (found) {
      custom = std::move(*found);
    } else if (!found.error().is(interfaces::errNotFound())) {
      TLOG("handlerMetadata: failed to resolve custom revision " + type + "/" + id + "@" + revision + ": " +
           found.error().text());
    }
    TLOG("handlerMetadata treating " + type + "/" + id + " as custom (revision=" + revision + ")");
  }

  const std::string recordKey = app.keys.ResourceMetadataKey(type, id, revision);
  std::string upstreamURL = app.upstreamHub->baseURL() + "/api/" + type + "/" + id;
  if (!revision.empty()) upstreamURL += "/revision/" + web::escapePath(revision);

  auto stored = readStored(*app.object, recordKey);
  std::string key = recordKey;
  if (stored && !*stored && !revision.empty()) {
    const std::string uploadKey = app.keys.UploadInfoMetadataKey(id, revision, type);
    auto fromUpload = readStored(*app.object, uploadKey);
    if (!fromUpload || *fromUpload) {
      TLOG("Resource metadata not found, reading from upload info key: " + uploadKey);
      key = uploadKey;
      stored = std::move(fromUpload);
    }
  }
  TLOG("Object Key: " + key);
  TLOG("HuggingFace URL: " + upstreamURL);
  if (!stored) {
    answerError(w, stored.error(), 500);
    return;
  }
  if (*stored) {
    answerStored(app, w, type, id, revision, custom, std::move(**stored));
    return;
  }
  if (mirrored) {
    answerFromUpstream(app, w, r, upstreamURL, revision, recordKey);
    return;
  }
  // A custom repository without a stored record. Only a repository that
  // exists here gets a record made up: an id nobody created, or a revision
  // the repository does not have, is not found (and nothing is written).
  if (!custom) {
    if (!app.repos->hasAnyRecord(type, id)) {
      answerError(w,
                  utils::WithHubErrorCode(base::Error::Wrapping("repository " + type + "/" + id + " not found",
                                                                {interfaces::errNotFound()}),
                                          utils::kRepoNotFound),
                  404);
      return;
    }
    if (!revision.empty() && revision != catalogue::kDefaultBranch) {
      answerError(w,
                  utils::WithHubErrorCode(
                      base::Error::Wrapping("revision " + revision + " of " + type + "/" + id + " not found",
                                            {interfaces::errNotFound()}),
                      utils::kRevisionNotFound),
                  404);
      return;
    }
  }
  answerBasicRecord(app, w, type, id, revision, custom);
}

void handlerModelRepoInfo(const App& app, ResponseWriter& w, Request& r) {
  forwardToMetadata(app, w, r, "handlerModelRepoInfo", "models");
}

void handlerDatasetRepoInfo(const App& app, ResponseWriter& w, Request& r) {
  forwardToMetadata(app, w, r, "handlerDatasetRepoInfo", "datasets");
}

void handlerDatasetInfo(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerDatasetInfo");
  if (refuseMethod(w, r, {"GET"})) return;
  std::string dataset = r.query("dataset");
  if (base::trimSpace(dataset).empty()) {
    answerError(w, errMissingDatasetParameter(), 400);
    return;
  }
  r.vars = {{"type", "datasets"}, {"repo_id", std::move(dataset)}};
  handlerMetadata(app, w, r);
}

}  // namespace hub
