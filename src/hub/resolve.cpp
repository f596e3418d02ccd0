// Downloads: HEAD and GET of /{repo_id}/resolve/{revision}/{path}. File
// bytes never pass through the server: a stored file is answered with a
// redirect to a presigned store URL on the public host, a file of a mirrored
// repository that is not stored yet with a redirect upstream while a
// background copy puts it into the bucket.
#include <charconv>
#include <chrono>
#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "interfaces/errors.h"
#include "service/velmo.h"
#include "utils/http.h"
#include "web/url.h"

namespace hub {

namespace {

// Presigned download URLs are valid for one hour.
constexpr std::chrono::seconds kPresignExpiry{3600};

const base::Error& errFailedGeneratingPresignedURL() {
  static const base::Error e = base::Error::New("failed generating presigned URL", base::Code::kInternal);
  return e;
}

// A file of a mirrored repository that is not in the bucket while the
// upstream hub cannot be reached: there is nothing to redirect to.
const base::Error& errUpstreamUnreachable() {
  static const base::Error e = base::Error::New(
      "file not mirrored yet and the upstream hub cannot be reached", base::Code::kUnavailable);
  return e;
}

// The size header's value as a byte count; 0 when it does not parse.
int64_t parseSize(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// 404 "not found" marked with the Hub error code the clients read.
void answerNotFound(ResponseWriter& w, std::string_view hubCode) {
  utils::WriteErrorResponse(w, utils::WithHubErrorCode(interfaces::errNotFound(), hubCode), 404);
}

// The Hub error code of an upstream refusal, passed on when it is one the
// clients know; EntryNotFound otherwise.
std::string_view upstreamNotFoundCode(const std::string& upstreamCode) {
  for (std::string_view known : {utils::kRepoNotFound, utils::kRevisionNotFound, utils::kEntryNotFound,
                                 utils::kGatedRepo})
    if (upstreamCode == known) return known;
  return utils::kEntryNotFound;
}

// Whether the bucket holds anything of a custom repository (its record or
// an upload record), to tell an unknown repository from an unknown revision.
bool customRepoExists(const App& app, const catalogue::RepoRef& repo) {
  if (app.object->Exists(app.keys.RepoInfoKey(repo.ID))) return true;
  if (app.repos->hasAnyObjectWithPrefix(app.keys.uploadInfoPrefix(repo.Type, repo.ID))) return true;
  return repo.Type == "models" && app.repos->hasAnyObjectWithPrefix(app.keys.uploadInfoPrefix("datasets", repo.ID));
}

void answerNoBody(ResponseWriter& w, const Request& r) { w.writeHeader(r.method == "HEAD" ? 200 : 302); }

// The file is in the bucket: a redirect to a presigned GET on the public host.
void answerStored(const App& app, ResponseWriter& w, const Request& r, const std::string& key,
                  const s3::ObjectInfo& info, std::string commit) {
  auto url = app.velmo->ClientPresignedGetObject(base::Context::SharedBackground(), app.velmo->Bucket(), key, kPresignExpiry, {});
  if (!url) {
    utils::WriteErrorResponse(w, base::Wrap3(errFailedGeneratingPresignedURL(), key, url.error()), 500);
    return;
  }
  if (commit.empty())
    if (auto it = info.UserMetadata.find("Commit"); it != info.UserMetadata.end()) commit = it->second;
  if (!commit.empty()) w.header().set("X-Repo-Commit", commit);
  w.header().set("X-Linked-Etag", info.ETag);
  w.header().set("X-Linked-Size", std::to_string(info.Size));
  w.header().set("Location", service::WithPublicHost(*url, app.velmo->PublicHost()));
  answerNoBody(w, r);
}

// A file of a mirrored repository that is not in the bucket: the upstream
// hub's headers, a redirect to the upstream source, and a background copy
// of the source into the bucket.
void answerFromUpstream(const App& app, ResponseWriter& w, const Request& r, const catalogue::RepoRef& repo,
                        const std::string& revision, const std::string& key) {
  const std::string fileURL = app.upstreamEndpoint + web::escapePath(r.path);
  TLOG("file URL: " + fileURL);

  auto head = app.upstreamHub->headFile(fileURL);
  if (!head) {
    // Nothing to redirect to: the upstream hub is the only source.
    const bool timedOut = httpc::isTimeoutError(head.error()) || head.error().is(base::errDeadlineExceeded());
    utils::WriteErrorResponse(w, base::WrapV(errUpstreamUnreachable(), head.error()), timedOut ? 504 : 502);
    return;
  }
  const int status = (*head)->status;
  const base::Headers& h = (*head)->headers;
  if (status >= 500) {
    utils::WriteErrorResponse(
        w, base::WrapV(errUpstreamUnreachable(), base::Errorf("upstream status " + std::to_string(status))), 502);
    return;
  }
  if (status != 200 && status != 307 && status != 308) {
    TLOG("handlerResolve: upstream answered " + std::to_string(status) + " for " + fileURL);
    answerNotFound(w, upstreamNotFoundCode(h.get("X-Error-Code")));
    return;
  }

  std::string commit = h.get("X-Repo-Commit");
  std::string etag = h.get("ETag");
  if (commit.empty() || etag.empty()) {
    // The headers of the answer before its redirects (the hub's own, where
    // a CDN answered last).
    if (auto first = app.upstreamHub->GetPreRedirectResponse(fileURL)) {
      if (commit.empty()) commit = (*first)->headers.get("X-Repo-Commit");
      if (etag.empty()) etag = (*first)->headers.get("ETag");
    }
  }
  w.header().set("X-Repo-Commit", commit);
  w.header().set("X-Linked-Etag", etag);
  std::string sentEtag = etag;
  if (sentEtag.empty())
    sentEtag = !commit.empty() ? "\"" + commit + "\"" : "\"" + std::to_string(std::time(nullptr)) + "\"";
  w.header().set("ETag", sentEtag);

  std::string source = h.get("Location");
  if (source.empty())
    source = fileURL;
  else if (source.front() == '/')
    source = app.upstreamEndpoint + source;
  w.header().set("Location", source);

  std::string sizeText = h.get("X-Linked-Size");
  if (sizeText.empty()) sizeText = h.get("Content-Length");
  w.header().set("X-Linked-Size", sizeText);

  if (!app.mirror->startDownloadAndUploadFile(key, parseSize(sizeText), source,
                                              {{"commit", commit}, {"hf-etag", sentEtag}}))
    TLOG("handlerResolve: no second copy of " + key + " started");

  if (app.object->DoesNotExist(app.keys.ResourceMetadataKey(repo.Type, repo.ID, revision)))
    app.resourceInfos->CreateResourceInfo(repo.ID, revision, repo.Type);
  answerNoBody(w, r);
}

}  // namespace

void handlerResolve(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerResolve");
  if (refuseMethod(w, r, {"HEAD", "GET"})) return;
  auto repo = parseRepoOrAnswer(app, w, r.vars["repo_id"]);
  if (!repo) return;

  std::string filename = r.vars["filename"];
  TLOG("filename: " + filename);
  const size_t slash = filename.find('/');
  const std::string requested = filename.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : filename.substr(slash + 1);
  // Nothing is asked and no key formed for a name that could leave the
  // repository's files.
  if (requested.empty()) return answerError(w, errMissingRevision(), 400);
  if (path.empty()) return answerError(w, base::Errorf("missing file path", base::Code::kInvalidArgument), 400);
  if (auto err = catalogue::validateKeyFragment(filename, "filename")) return answerError(w, err, 400);

  const bool mirrored = app.repos->classifyRepo(repo->Type, repo->ID) == catalogue::repoKindMirrored;
  std::string revision = requested;
  std::string commit;
  if (mirrored) {
    auto [resolved, ok] = app.repos->resolveBranchToCommitHash(repo->Type, repo->ID, requested);
    if (ok) revision = commit = resolved;
  } else {
    auto info = app.uploadRecords->getCustomRevisionInfo(repo->Type, repo->ID, requested);
    if (!info) {
      TLOG("handlerResolve: failed to resolve custom revision " + repo->Type + "/" + repo->ID + "@" + requested +
           ": " + info.error().text());
      if (info.error().code() != base::Code::kNotFound) return answerError(w, info.error());
      return answerNotFound(w, customRepoExists(app, *repo) ? utils::kRevisionNotFound : utils::kRepoNotFound);
    }
    revision = info->Revision;
    commit = info->CommitID;
  }
  if (revision != requested) {
    filename = revision + "/" + path;
    if (auto err = catalogue::validateKeyFragment(filename, "filename")) return answerError(w, err, 500);
  }

  const std::string key = app.keys.FileKey(repo->Type, repo->ID, filename);
  TLOG("objectKey: " + key);
  auto stat = app.velmo->ClientStatObject(base::Context::SharedBackground(), app.velmo->Bucket(), key, s3::GetObjectOptions{});
  if (stat) return answerStored(app, w, r, key, *stat, commit);

  if (app.velmo->IsErrNoSuchKey(stat.error())) {
    if (!mirrored) {
      TLOG("handlerResolve: object " + key + " missing for custom repo " + repo->Type + "/" + repo->ID);
      answerNotFound(w, utils::kEntryNotFound);
      return;
    }
    answerFromUpstream(app, w, r, *repo, revision, key);
  } else {
    utils::WriteErrorResponse(w, interfaces::errInternal(), 500);
  }
  TLOG("failed to stat object " + key + ": " + stat.error().text() + "\n");
}

}  // namespace hub
