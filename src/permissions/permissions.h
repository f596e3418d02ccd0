// Who may do what with a repository: the one place the hub's routes ask
// before they read or write one.
//
//   if (auto err = permissions::check(r.principal, repo, permissions::Right::kWrite, isPrivate)) return reply::error(w, err);
//
// The rules:
// - Without a token (anonymous reads, TESSARY_ANONYMOUS_READ=public) a
//   caller reads public repositories and writes nothing (401).
// - A token reads every public repository, and private ones of the owners
//   it is limited to (every owner when it has no limits).
// - A write token writes repositories of the owners it is limited to; a
//   read token writes nothing.
// A repository a caller may not read answers exactly as one that does not
// exist (404, X-Error-Code RepoNotFound), so nobody learns that it does. A
// refused write says no more: a caller that may read the repository gets
// 403; one that may not, or a repository that does not exist, the answer
// of a missing repository. (checkWithLookup looks that up; check, which
// cannot, refuses every write outside the rights with 403, whatever the
// repository.)
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "layout/keys.h"
#include "web/http.h"

namespace permissions {

enum class Right { kRead, kWrite };

// The owner of a repository id ("team" of "team/model"); "" for an id of
// one segment, which no namespace holds.
std::string_view ownerOf(std::string_view id);

// Whether a token's namespaces hold the owner: an unlimited token holds
// every owner; names compare exactly, as ids in the bucket do.
bool holdsOwner(const web::Principal& who, std::string_view owner);

// Whether `who` may exercise `right` on `repo` (private or not).
base::Error check(const web::Principal& who, const layout::RepoRef& repo, Right right, bool isPrivate);

// What checkWithLookup may have to learn of a repository; each is asked
// only when the answer depends on it, and a failure is the answer.
struct Lookups {
  // Whether the repository is private: asked for a read by a caller
  // without a token or by a token limited to other owners, and before such
  // a caller's write is refused.
  std::function<base::Result<bool>()> isPrivate;
  // Whether the repository exists: asked only before a write is refused,
  // so that a refusal tells a missing repository from an existing one only
  // to a caller that may read it. Unset: taken as existing.
  std::function<base::Result<bool>()> exists;
};

// The same where learning about the repository costs store reads.
base::Error checkWithLookup(const web::Principal& who, const layout::RepoRef& repo, Right right,
                            const Lookups& lookups);

// What a private repository hidden from the caller answers: the answer of
// a repository that does not exist.
base::Error hidden();

}  // namespace permissions
