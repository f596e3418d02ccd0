// Who may do what with a repository: the one place the hub's routes ask
// before they read or write one.
//
//   if (auto err = permissions::check(r.principal, repo, permissions::Right::kWrite, isPrivate)) return reply::error(w, err);
//
// A refusal is an error with the status the Hub gives it: 401 for a
// request without a token where one would help, 403 for a token that may
// not write, and a repository a caller may not see answers as one that does
// not exist.
#pragma once

#include "base/error.h"
#include "layout/keys.h"
#include "web/http.h"

namespace permissions {

enum class Right { kRead, kWrite };

// Whether `who` may exercise `right` on `repo` (private or not).
base::Error check(const web::Principal& who, const layout::RepoRef& repo, Right right, bool isPrivate);

}  // namespace permissions
