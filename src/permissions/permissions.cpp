#include "permissions/permissions.h"

#include <algorithm>

#include "base/strings.h"
#include "reply/reply.h"

namespace permissions {

namespace {

BASE_DEFINE_ERROR(errReadOnlyToken, "this token may only read; writing needs a write token",
                  base::Code::kPermissionDenied)
BASE_DEFINE_ERROR(errOutsideNamespaces, "this token may not write repositories of this owner",
                  base::Code::kPermissionDenied)

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Whether the decision for a read depends on the visibility.
bool readNeedsVisibility(const web::Principal& who, const layout::RepoRef& repo) {
  return !who.authenticated() || !holdsOwner(who, ownerOf(repo.ID));
}

base::Error checkWrite(const web::Principal& who, const layout::RepoRef& repo) {
  if (!who.authenticated()) return base::errUnauthorized();
  if (who.role != "write") return base::Wrap(errReadOnlyToken(), base::Errorf(repo.str()));
  if (!holdsOwner(who, ownerOf(repo.ID)))
    return base::Wrap(errOutsideNamespaces(),
                      base::Errorf(repo.str() + " (the token is limited to " + listed(who.namespaces) + ")"));
  return {};
}

}  // namespace

std::string_view ownerOf(std::string_view id) {
  auto slash = id.find('/');
  return slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
}

bool holdsOwner(const web::Principal& who, std::string_view owner) {
  if (who.namespaces.empty()) return true;
  if (owner.empty()) return false;
  return std::find(who.namespaces.begin(), who.namespaces.end(), owner) != who.namespaces.end();
}

base::Error hidden() { return reply::withHubCode(base::errNotFound(), reply::kRepoNotFound); }

base::Error check(const web::Principal& who, const layout::RepoRef& repo, Right right, bool isPrivate) {
  if (right == Right::kWrite) return checkWrite(who, repo);
  if (isPrivate && readNeedsVisibility(who, repo)) return hidden();
  return {};
}

base::Error checkWithLookup(const web::Principal& who, const layout::RepoRef& repo, Right right,
                            const Lookups& lookups) {
  const bool needsVisibility = readNeedsVisibility(who, repo);
  if (right == Right::kRead) {
    if (!needsVisibility) return {};
    auto priv = lookups.isPrivate();
    if (!priv) return priv.error();
    return *priv ? hidden() : base::Error();
  }
  base::Error refused = checkWrite(who, repo);
  // Nothing to hide from a caller that may write, and nothing to say to one
  // without a token (no write route takes one).
  if (!refused || !who.authenticated()) return refused;
  if (needsVisibility) {
    auto priv = lookups.isPrivate();
    if (!priv) return priv.error();
    if (*priv) return hidden();
  }
  if (lookups.exists) {
    auto exists = lookups.exists();
    if (!exists) return exists.error();
    if (!*exists) return hidden();
  }
  return refused;
}

}  // namespace permissions
