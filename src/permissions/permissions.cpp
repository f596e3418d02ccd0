/*
 * Decides reads and writes from the caller, the repository and its visibility, keeping no state.
 * Both entry points build on the same two helpers, one for writes and one telling whether
 * visibility matters. They differ in where facts come from: one is handed the visibility, the
 * other asks callbacks, and only where the answer turns on them.
 */
#include "permissions/permissions.h"

#include <algorithm>

namespace permissions {

namespace {

// Whether the decision for a read depends on the visibility.
bool readNeedsVisibility(const Principal& who, const layout::RepoRef& repo) {
  // The token test has to come first: a caller without one may have an empty namespace list, which
  // holdsOwner takes as unlimited.
  return !who.authenticated || !holdsOwner(who, layout::ownerOf(repo.ID));
}

Decision checkWrite(const Principal& who, const layout::RepoRef& repo) {
  // The order picks the reason given: a read token limited to other owners gets kReadOnlyToken,
  // not kOutsideNamespaces.
  if (!who.authenticated) return Decision::kUnauthorized;
  if (!who.writes) return Decision::kReadOnlyToken;
  if (!holdsOwner(who, layout::ownerOf(repo.ID))) return Decision::kOutsideNamespaces;
  return Decision::kAllowed;
}

}  // namespace

bool holdsOwner(const Principal& who, std::string_view owner) {
  if (who.namespaces.empty()) return true;
  // A limited token never holds an empty owner, even if its list contains an empty string.
  if (owner.empty()) return false;
  return std::find(who.namespaces.begin(), who.namespaces.end(), owner) != who.namespaces.end();
}

Decision check(const Principal& who, const layout::RepoRef& repo, Right right, bool isPrivate) {
  if (right == Right::kWrite) return checkWrite(who, repo);
  if (isPrivate && readNeedsVisibility(who, repo)) return Decision::kHidden;
  return Decision::kAllowed;
}

base::Result<Decision> checkWithLookup(const Principal& who, const layout::RepoRef& repo, Right right,
                                       const Lookups& lookups) {
  const bool needsVisibility = readNeedsVisibility(who, repo);
  if (right == Right::kRead) {
    if (!needsVisibility) return Decision::kAllowed;
    // Called without the test that exists gets, so isPrivate must be set whenever this can be
    // reached.
    auto priv = lookups.isPrivate();
    if (!priv) return base::Fail(priv.error());
    return *priv ? Decision::kHidden : Decision::kAllowed;
  }
  const Decision refused = checkWrite(who, repo);
  // Nothing to hide from a caller that may write, and nothing to say to one
  // without a token (no write route takes one).
  if (refused == Decision::kAllowed || !who.authenticated) return refused;
  // For example, a read token limited to owner "a" that writes to a repository of "b" gets kHidden
  // if that is private, and kReadOnlyToken if it is public and exists.
  if (needsVisibility) {
    auto priv = lookups.isPrivate();
    if (!priv) return base::Fail(priv.error());
    if (*priv) return Decision::kHidden;
  }
  if (lookups.exists) {
    auto exists = lookups.exists();
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return Decision::kHidden;
  }
  return refused;
}

}  // namespace permissions
