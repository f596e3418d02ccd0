// Pieces every Hub handler family shares: the repository and revision of a
// route, bounded body reading, and the error values handlers answer with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/repos.h"
#include "commits/revisions.h"
#include "permissions/permissions.h"
#include "reply/reply.h"
#include "web/http.h"

namespace hub {

using web::Request;
using web::ResponseWriter;

// How long a presigned link to the store stays valid.
inline constexpr std::chrono::seconds kPresignExpiry{3600};
// A README is read up to this size: its card (front matter) sits at the top,
// the rest is never read.
inline constexpr size_t kMaxReadmeBytes = 1 << 20;

// "request body too large" (kTooLarge).
const base::Error& errRequestTooLarge();
// "repository not found" (kNotFound, marked RepoNotFound).
base::Error repoNotFound(const catalogue::RepoRef& repo);
// "revision not found" (kNotFound, marked RevisionNotFound).
base::Error revisionNotFound(const catalogue::RepoRef& repo, std::string_view revision);
// "entry not found" (kNotFound, marked EntryNotFound).
base::Error entryNotFound(const catalogue::RepoRef& repo, std::string_view revision, std::string_view path);
// "repository is mirrored" (kPermissionDenied): writes to a repository the
// upstream hub holds are refused.
base::Error mirroredIsReadOnly(const catalogue::RepoRef& repo);

// The owner of an id ("" for a single-segment id).
inline std::string_view ownerOf(std::string_view id) {
  auto slash = id.find('/');
  return slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
}

// The repository of a route's path (catalogue::Repos::ParseRepoID); an id
// that cannot be a repository's is "missing repo ID: <why>" (400).
base::Result<catalogue::RepoRef> parseRepo(catalogue::Repos& repos, std::string_view path,
                                           catalogue::IdUse use = catalogue::IdUse::kRead);

// The snapshot of a custom repository's revision; the not-found errors
// carry the Hub's codes. A snapshot named by commit id stays cached after
// its repository is deleted, so the repository's existence is checked too
// (from the record cache: a deletion on another server is seen within its
// period).
base::Result<commits::Snapshot> customSnapshot(catalogue::Repos& repos, commits::Revisions& revisions,
                                               const catalogue::RepoRef& repo, const std::string& revision);
// Whether the request's caller may read or write the repository
// (permissions::check); its visibility is read from the bucket only when the
// answer depends on it.
base::Error allowed(catalogue::Repos& repos, const Request& r, const catalogue::RepoRef& repo,
                    permissions::Right right);

// Answers 405 unless the request's method is one of `methods`; true when it
// answered.
bool refuseMethod(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> methods);

// "models" or "datasets" from a route's {type}; kInvalidArgument otherwise.
base::Result<std::string> routeType(std::string_view type);

// The revision and the path after a route's marker segment ("resolve",
// "tree", "revision"), read from the undecoded path so that a revision
// sent with its "/" escaped ("refs%2Fpr%2F1", "feature%2Fx") stays one
// revision. `segmentsBefore` is the number of path segments before the
// marker. Both are decoded; nullopt when the path does not have the shape.
struct RevisionAndRest {
  std::string revision;
  std::string rest;
};
std::optional<RevisionAndRest> revisionAfter(const Request& r, size_t segmentsBefore);

// Reads the request body whole, refusing more than `limit` bytes with
// errRequestTooLarge (the body is not read further); a body that cannot be
// read is bodyReadError.
base::Result<std::string> readBody(Request& r, size_t limit);

// A request body that could not be read, as the client's fault: 408 when
// the client stopped sending it (web::errBodyTimeout), else 400.
base::Error bodyReadError(std::string_view what, const base::Error& cause);

// Bodies of JSON requests (preupload, batch, repository and branch
// creation, deletion, paths-info) are small; this is their bound.
inline constexpr size_t kMaxJSONBody = 1 << 20;

}  // namespace hub
