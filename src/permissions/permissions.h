// Who may do what with a repository: the one place the hub's routes ask
// before they read or write one. It knows callers and repositories, not
// requests or answers: it decides, and the hub answers the decision
// (hub::permitted, hub::allowed).
//
//   permissions::Decision d = permissions::check(who, repo, permissions::Right::kWrite, isPrivate);
//
// The rules:
// - Without a token (anonymous reads, TESSARY_ANONYMOUS_READ=public) a
//   caller reads public repositories and writes nothing (401).
// - A token reads every public repository, and private ones of the owners
//   it is limited to (every owner when it has no limits).
// - A write token writes repositories of the owners it is limited to; a
//   read token writes nothing.
// A repository a caller may not read is hidden: it answers exactly as one
// that does not exist, so nobody learns that it does. A refused write says
// no more: a caller that may read the repository is refused; one that may
// not, or a repository that does not exist, gets it hidden.
// (checkWithLookup looks that up; check, which cannot, refuses every write
// outside the rights, whatever the repository.)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "layout/keys.h"

namespace permissions {

enum class Right { kRead, kWrite };

// The caller as the rules see it.
struct Principal {
  // False for a request without a token.
  bool authenticated = false;
  // True for a write token (role "write"); any other role only reads.
  bool writes = false;
  // The owners the token may write (and read privately); empty: any.
  std::vector<std::string> namespaces;
};

// What a caller may do with a repository.
enum class Decision {
  kAllowed,
  // Answered as a repository that does not exist.
  kHidden,
  // A write without a token.
  kUnauthorized,
  // A write with a token that only reads.
  kReadOnlyToken,
  // A write with a token limited to other owners.
  kOutsideNamespaces,
};

// Whether a token's namespaces hold the owner (layout::ownerOf of an id):
// an unlimited token holds every owner; names compare exactly, as ids in the bucket do.
bool holdsOwner(const Principal& who, std::string_view owner);

// Whether `who` may exercise `right` on `repo` (private or not).
Decision check(const Principal& who, const layout::RepoRef& repo, Right right, bool isPrivate);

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

// The same where learning about the repository costs store reads; a
// failed look-up is the error, never a decision.
base::Result<Decision> checkWithLookup(const Principal& who, const layout::RepoRef& repo, Right right,
                                       const Lookups& lookups);

}  // namespace permissions
