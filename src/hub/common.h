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
// A presigned link keeps working after its repository goes private or is
// deleted, until it expires: links to the files of a private repository are
// short (TESSARY_PRIVATE_LINK_MINUTES, 5 minutes by default), those of a
// public one last kPresignExpiry.
struct LinkExpiry {
  std::chrono::seconds publicRepos = kPresignExpiry;
  std::chrono::seconds privateRepos{300};
};
// The validity of links to a repository's files; a visibility that cannot
// be read counts as private (the link is short, and still works).
std::chrono::seconds linkExpiryFor(catalogue::Repos& repos, const catalogue::RepoRef& repo, const LinkExpiry& expiry);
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
using layout::ownerOf;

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
// Whether the bucket holds the custom repository (Repos::hasAnyRecord),
// except that a repository record naming the id's other type makes this
// type absent: a models path of a dataset's id answers as a missing model,
// whether that dataset is private or not.
base::Result<bool> hasRepo(catalogue::Repos& repos, const catalogue::RepoRef& repo);

// The request's caller as permissions sees it.
permissions::Principal principalOf(const web::Principal& who);
// The answer of a decision about `who` and `repo`: none when allowed; a
// hidden repository answers exactly as a missing one (404, RepoNotFound,
// a text that names nothing); a write without a token is 401; a token
// that only reads, or is limited to other owners, is 403 and says so
// without naming the token.
base::Error answerOf(permissions::Decision decision, const permissions::Principal& who,
                     const catalogue::RepoRef& repo);
// permissions::check answered.
base::Error permitted(const web::Principal& who, const catalogue::RepoRef& repo, permissions::Right right,
                      bool isPrivate);

// Whether the request's caller may read or write the repository
// (permissions::checkWithLookup): its visibility, and for a refused write
// whether it exists (mirrored, or held by the bucket), are read only when
// the answer depends on them.
base::Error allowed(catalogue::Repos& repos, const web::Principal& who, const catalogue::RepoRef& repo,
                    permissions::Right right);
inline base::Error allowed(catalogue::Repos& repos, const Request& r, const catalogue::RepoRef& repo,
                           permissions::Right right) {
  return allowed(repos, r.principal, repo, right);
}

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
// The revision of a route that ends with one (commit, preupload, branch,
// tag, paths-info, commits): all of the path after the marker, decoded, so
// that "feat/x" and "feat%2Fx" both name feat/x and no name is ever cut
// short at a "/". nullopt when the path does not have the shape.
std::optional<std::string> wholeRevisionAfter(const Request& r, size_t segmentsBefore);

// Whether a request asks for a pull request ("create_pr" set to anything
// but "", "0" or "false", as the clients send it to preupload, commit and
// the Xet write token): the change then goes to a new pull request onto the
// branch, never onto the branch itself.
bool asksForPullRequest(const Request& r);

// Reads the request body whole, refusing more than `limit` bytes with
// errRequestTooLarge (the body is not read further); a body that cannot be
// read is bodyReadError.
// The client's address of a request's remote address, without its port
// ("[ip6]" stays bracketed).
std::string clientAddress(const std::string& remoteAddr);

base::Result<std::string> readBody(Request& r, size_t limit);

// A request body that could not be read, as the client's fault: 408 when
// the client stopped sending it (web::errBodyTimeout), else 400.
base::Error bodyReadError(std::string_view what, const base::Error& cause);

// Bodies of JSON requests (preupload, batch, repository and branch
// creation, deletion, paths-info) are small; this is their bound.
inline constexpr size_t kMaxJSONBody = 1 << 20;

}  // namespace hub
