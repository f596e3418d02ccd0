#include "hub/common.h"

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"

namespace hub {

BASE_DEFINE_ERROR(errRequestTooLarge, "request body too large", base::Code::kTooLarge)
BASE_DEFINE_ERROR(errMissingRepoID, "missing repo ID", base::Code::kInvalidArgument)

base::Result<catalogue::RepoRef> parseRepo(catalogue::Repos& repos, std::string_view path, catalogue::IdUse use) {
  auto repo = repos.ParseRepoID(path, use);
  if (repo || repo.error().code() != base::Code::kInvalidArgument) return repo;
  return base::Fail(base::WrapV(errMissingRepoID(), repo.error()));
}

// The answer's text is "not found" with the Hub's code beside it (what
// the clients read); what was not found goes to the log.
base::Error notFound(std::string_view hubCode, const std::string& what) {
  TLOG_DEBUG(what + " not found");
  return reply::withHubCode(base::errNotFound(), hubCode);
}

base::Error repoNotFound(const catalogue::RepoRef& repo) {
  return notFound(reply::kRepoNotFound, "repository " + repo.str());
}

base::Error revisionNotFound(const catalogue::RepoRef& repo, std::string_view revision) {
  return notFound(reply::kRevisionNotFound, "revision " + base::quote(revision) + " of " + repo.str());
}

base::Error entryNotFound(const catalogue::RepoRef& repo, std::string_view revision, std::string_view path) {
  return notFound(reply::kEntryNotFound, "entry " + base::quote(path) + " of " + repo.str() + "@" + std::string(revision));
}

base::Error mirroredIsReadOnly(const catalogue::RepoRef& repo) {
  return base::Errorf("repository " + repo.str() + " is mirrored from the upstream hub and read-only here",
                      base::Code::kPermissionDenied);
}

base::Error allowed(catalogue::Repos& repos, const Request& r, const catalogue::RepoRef& repo,
                    permissions::Right right) {
  return permissions::checkWithLookup(r.principal, repo, right, [&] { return repos.isPrivate(repo); });
}

bool refuseMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods) {
  for (auto m : methods)
    if (r.method == m) return false;
  reply::error(w, base::errMethodNotAllowed());
  return true;
}

base::Result<std::string> routeType(std::string_view type) {
  if (type == "models" || type == "datasets") return std::string(type);
  return base::Fail(base::Errorf("invalid repository type " + base::quote(type) + ": expected models or datasets",
                                 base::Code::kInvalidArgument));
}

std::optional<RevisionAndRest> revisionAfter(const Request& r, size_t segmentsBefore) {
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  // Skips the segments before the marker and the marker itself.
  for (size_t i = 0; i <= segmentsBefore; ++i) {
    const size_t slash = raw.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    raw.remove_prefix(slash + 1);
  }
  const size_t slash = raw.find('/');
  RevisionAndRest out;
  if (!base::percentDecode(raw.substr(0, slash), out.revision)) return std::nullopt;
  if (slash != std::string_view::npos && !base::percentDecode(raw.substr(slash + 1), out.rest)) return std::nullopt;
  return out;
}

base::Result<std::string> readBody(Request& r, size_t limit) {
  if (r.contentLength > static_cast<long long>(limit)) return base::Fail(errRequestTooLarge());
  auto body = base::readAtMost(*r.body, limit);
  if (body) return body;
  if (body.error().is(base::errTooLarge())) return base::Fail(errRequestTooLarge());
  return base::Fail(base::Errorf("cannot read the request body: " + body.error().text(),
                                 base::Code::kInvalidArgument));
}

base::Result<commits::Snapshot> customSnapshot(catalogue::Repos& repos, commits::Revisions& revisions,
                                               const catalogue::RepoRef& repo, const std::string& revision) {
  // The record first: a branch head, commit or file without it (put back
  // by a commit that raced a deletion, or cached after one) is no
  // repository.
  auto exists = repos.hasAnyRecord(repo);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(repoNotFound(repo));
  auto snap = revisions.snapshot(repo, revision);
  if (snap) return snap;
  if (!snap.error().is(commits::errRevisionNotFound())) return base::Fail(snap.error());
  return base::Fail(revisionNotFound(repo, revision));
}

}  // namespace hub
