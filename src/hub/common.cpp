/*
 * Gives the hub's request handlers their common ground: refusals in the form clients expect,
 * permission checks, revisions read from undecoded paths, and bounded body reading. Most helpers
 * hand back an error or a value for the handler to answer with; refuseMethod writes the response
 * itself. Permission checks turn the web principal into a permissions one, get a decision and
 * translate it through answerOf, where an empty error means allowed. Path helpers share
 * rawAfterMarker, which finds the place to cut before anything is decoded.
 */
#include "hub/common.h"

#include "hub/gated.h"

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"

namespace hub {

// Callers recognise these with is(), not by their text, so a helper that adds detail wraps them.
BASE_DEFINE_ERROR(errRequestTooLarge, "request body too large", base::Code::kTooLarge)
BASE_DEFINE_ERROR(errMissingRepoID, "missing repo ID", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errReadOnlyToken, "this token may only read; writing needs a write token",
                  base::Code::kPermissionDenied)
BASE_DEFINE_ERROR(errOutsideNamespaces, "this token may not write repositories of this owner",
                  base::Code::kPermissionDenied)

base::Result<catalogue::RepoRef> parseRepo(catalogue::Repos& repos, std::string_view path, catalogue::IdUse use) {
  auto repo = repos.ParseRepoID(path, use);
  // Only an invalid id is wrapped as a missing repo ID; other failures, such as one of the lookup
  // itself, keep their own code.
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

base::Result<bool> hasRepo(catalogue::Repos& repos, const catalogue::RepoRef& repo) { return repos.hasAnyRecord(repo); }

permissions::Principal principalOf(const web::Principal& who) {
  // The role must be exactly "write"; another role, or none, counts as not writing.
  return {who.authenticated(), who.role == "write", who.namespaces};
}

base::Error answerOf(permissions::Decision decision, const permissions::Principal& who,
                     const catalogue::RepoRef& repo) {
  switch (decision) {
    case permissions::Decision::kAllowed:
      return {};
    case permissions::Decision::kHidden:
      // The same error and hub code as repoNotFound gives, so a caller cannot tell a hidden
      // repository from one that does not exist.
      return reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
    case permissions::Decision::kUnauthorized:
      return base::errUnauthorized();
    case permissions::Decision::kReadOnlyToken:
      return base::Wrap(errReadOnlyToken(), base::Errorf(repo.str()));
    case permissions::Decision::kOutsideNamespaces: {
      std::string listed;
      for (const auto& n : who.namespaces) listed += (listed.empty() ? "" : ", ") + n;
      return base::Wrap(errOutsideNamespaces(),
                        base::Errorf(repo.str() + " (the token is limited to " + listed + ")"));
    }
  }
  // Reached only by a value outside the cases above: it is refused, not let through.
  return base::errUnauthorized();
}

base::Error permitted(const web::Principal& who, const catalogue::RepoRef& repo, permissions::Right right,
                      bool isPrivate) {
  // For a caller that already knows whether the repository is private. It makes no lookups and
  // does not ask the gated check that allowed() adds.
  const auto principal = principalOf(who);
  return answerOf(permissions::check(principal, repo, right, isPrivate), principal, repo);
}

base::Error allowed(catalogue::Repos& repos, const web::Principal& who, const catalogue::RepoRef& repo,
                    permissions::Right right) {
  // Passed as functions, so the records are read only if the check calls them. They capture by
  // reference and must not outlive this call.
  permissions::Lookups lookups;
  lookups.isPrivate = [&] { return repos.isPrivate(repo); };
  lookups.exists = [&]() -> base::Result<bool> {
    auto kind = repos.classifyRepo(repo);
    if (!kind) return base::Fail(kind.error());
    // A mirrored repository counts as existing even without a record here.
    if (*kind == catalogue::repoKind::kMirrored) return true;
    return hasRepo(repos, repo);
  };
  const auto principal = principalOf(who);
  auto decision = permissions::checkWithLookup(principal, repo, right, lookups);
  // A lookup that fails ends in its error, never in permission.
  if (!decision) return decision.error();
  if (auto err = answerOf(*decision, principal, repo)) return err;
  // Gated and private upstream repositories: read by whom the operator says.
  if (right == permissions::Right::kRead)
    if (GatedRepos* gated = installedGatedRepos()) {
      // Runs after the general check has passed, so it can only narrow access. The kind is looked
      // up again because the function above may not have been called.
      auto kind = repos.classifyRepo(repo);
      if (!kind) return kind.error();
      if (*kind == catalogue::repoKind::kMirrored) return gated->check(who, repo);
    }
  return {};
}

std::chrono::seconds linkExpiryFor(catalogue::Repos& repos, const catalogue::RepoRef& repo, const LinkExpiry& expiry) {
  auto isPrivate = repos.isPrivate(repo);
  // When the lookup fails the repository is treated as private and its links get the private
  // expiry.
  return !isPrivate || *isPrivate ? expiry.privateRepos : expiry.publicRepos;
}

// True means the refusal has been sent and the handler must return without answering again.
// Methods are compared exactly, case included.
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

namespace {

// The escaped "/" in a raw segment.
size_t escapedSlashes(std::string_view segment) {
  size_t n = 0;
  // The bound on at + 2 keeps a cut-off escape at the end from being read past. "%252F" counts as
  // none: decoded once it is the text "%2F", not a slash.
  for (size_t at = segment.find('%'); at != std::string_view::npos && at + 2 < segment.size();
       at = segment.find('%', at + 1))
    if (segment[at + 1] == '2' && (segment[at + 2] == 'F' || segment[at + 2] == 'f')) ++n;
  return n;
}

// The undecoded path after the segments before the marker and the marker
// itself. The route matched the decoded path, where a "/" sent escaped in
// the repository id ("acme%2Fdemo") parts segments too, so segments are
// counted as decoded. The marker must be a raw segment of its own: one
// reached through an escaped "/", or a raw segment reaching past it, leaves
// no place to part the path (nullopt), so no name is ever read from the
// wrong place.
std::optional<std::string_view> rawAfterMarker(const Request& r, size_t segmentsBefore) {
  // Without a raw path the decoded one is used. The view returned points into the request and is
  // valid only as long as that is.
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  size_t decoded = 0;
  size_t lastEscapes = 0;
  // For "/api/models/acme%2Fdemo/revision/main" with 4 segments before the marker, the count goes
  // 1, 2, 4, then 5 at "revision", which leaves "main".
  while (decoded <= segmentsBefore) {
    const size_t slash = raw.find('/');
    // A path that ends at the marker or earlier has nothing after it to return.
    if (slash == std::string_view::npos) return std::nullopt;
    lastEscapes = escapedSlashes(raw.substr(0, slash));
    decoded += 1 + lastEscapes;
    raw.remove_prefix(slash + 1);
  }
  // With "demo%2Frevision" as one raw segment the count also reaches 5, but the marker is then not
  // a segment of its own; lastEscapes catches that.
  if (decoded != segmentsBefore + 1 || lastEscapes != 0) return std::nullopt;
  return raw;
}

}  // namespace

// Takes all that follows the marker as the revision, so "refs/pr/1" and "refs%2Fpr%2F1" give the
// same result. A bad escape gives nullopt.
std::optional<std::string> wholeRevisionAfter(const Request& r, size_t segmentsBefore) {
  auto raw = rawAfterMarker(r, segmentsBefore);
  if (!raw) return std::nullopt;
  std::string revision;
  if (!base::percentDecode(*raw, revision)) return std::nullopt;
  return revision;
}

// Parts at the first raw slash and decodes afterwards, so a revision with slashes must arrive
// escaped: "refs%2Fpr%2F1/dir/a.txt" gives "refs/pr/1" and "dir/a.txt". Without a slash the rest
// stays empty.
std::optional<RevisionAndRest> revisionAfter(const Request& r, size_t segmentsBefore) {
  auto after = rawAfterMarker(r, segmentsBefore);
  if (!after) return std::nullopt;
  std::string_view raw = *after;
  const size_t slash = raw.find('/');
  RevisionAndRest out;
  if (!base::percentDecode(raw.substr(0, slash), out.revision)) return std::nullopt;
  if (slash != std::string_view::npos && !base::percentDecode(raw.substr(slash + 1), out.rest)) return std::nullopt;
  return out;
}

std::string clientAddress(const std::string& remoteAddr) {
  const size_t colon = remoteAddr.rfind(':');
  // "host:5000" becomes "host". A "]" after the last colon means that colon belongs to a bracketed
  // IPv6 address without a port, which is returned whole.
  if (colon == std::string::npos || remoteAddr.find(']', colon) != std::string::npos) return remoteAddr;
  return remoteAddr.substr(0, colon);
}

base::Result<std::string> readBody(Request& r, size_t limit) {
  // Refuses by the declared length before a byte is read. The cast keeps the comparison signed, so
  // a negative length is not taken for a huge one; the bounded read below covers bodies whose
  // length was not declared.
  if (r.contentLength > static_cast<long long>(limit)) return base::Fail(errRequestTooLarge());
  auto body = base::readAtMost(*r.body, limit);
  if (body) return body;
  // Translated so that both ways of being too large give callers the same error.
  if (body.error().is(base::errTooLarge())) return base::Fail(errRequestTooLarge());
  return base::Fail(bodyReadError("cannot read the request body", body.error()));
}

base::Error bodyReadError(std::string_view what, const base::Error& cause) {
  // A client that was too slow gets a timeout code; other read failures count as a bad request.
  // The cause survives only as text, so is() no longer finds it in the result.
  const base::Code code = cause.is(web::errBodyTimeout()) ? base::Code::kRequestTimeout : base::Code::kInvalidArgument;
  return base::Errorf(std::string(what) + ": " + cause.text(), code);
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
  // Only a missing revision becomes a not-found answer; other failures pass unchanged, so a
  // storage error is not reported as a missing revision.
  if (!snap.error().is(commits::errRevisionNotFound())) return base::Fail(snap.error());
  return base::Fail(revisionNotFound(repo, revision));
}

bool asksForPullRequest(const Request& r) {
  // Every value counts: a repeated parameter may be read by its last.
  for (const auto& value : r.queryAll("create_pr")) {
    const std::string asked = base::trimSpace(value);
    // "1", "true" and "yes" ask for one; an empty value, "0" and "False" do not.
    if (!asked.empty() && asked != "0" && !base::equalsIgnoreCase(asked, "false")) return true;
  }
  return false;
}

}  // namespace hub
