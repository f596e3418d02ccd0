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
//   read token writes nothing. Both refusals are 403.
// A repository a caller may not read answers exactly as one that does not
// exist (404, X-Error-Code RepoNotFound), so nobody learns that it does. A
// write outside a token's owners is refused without looking at the
// repository at all, so that answer says nothing about it either.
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

// The same where learning the visibility costs a store read: `isPrivate`
// is called only when the answer depends on it (a read by a caller without
// a token, or by a token limited to other owners), and its failure is the
// answer.
base::Error checkWithLookup(const web::Principal& who, const layout::RepoRef& repo, Right right,
                            const std::function<base::Result<bool>()>& isPrivate);

// What a private repository hidden from the caller answers: the answer of
// a repository that does not exist.
base::Error hidden();

}  // namespace permissions
