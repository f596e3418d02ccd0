// Who may read mirrored repositories that the upstream hub gates or keeps
// private. With an upstream token (TESSARY_UPSTREAM_TOKEN) the server
// mirrors every repository the token may read, gated and private ones
// included; who may read those here is the operator's choice
// (TESSARY_MIRROR_GATED), never everyone's: by default any listed token,
// never a caller without one.
//
// Whether a repository is restricted comes from the upstream's description
// of it ("gated" other than false, or "private" true), asked through the
// upstream client (with the server's token), reused for 30 s and kept in
// the bucket (layout::Keys::mirrorAccess) for while the upstream hub cannot
// be reached. A repository never described is taken as restricted: the
// rule fails closed.
//
// Thread-safe: one GatedRepos is shared by every request thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/repos.h"
#include "store/bucket.h"
#include "upstream/hub.h"
#include "web/http.h"

namespace hub {

// TESSARY_MIRROR_GATED: "tokens" (any listed token, the default), "none"
// (nobody), or a comma-separated list of token names and roles written
// "role:read" / "role:write".
struct GatedRule {
  bool anyToken = true;
  std::vector<std::string> names;
  std::vector<std::string> roles;

  bool admits(const web::Principal& who) const;
};
base::Result<GatedRule> parseGatedRule(std::string_view text);

class GatedRepos {
 public:
  struct Deps {
    std::shared_ptr<const upstream::Hub> hub;
    std::shared_ptr<store::Bucket> bucket;
    layout::Keys keys;
    GatedRule rule;
  };
  explicit GatedRepos(Deps deps) : d_(std::move(deps)) {}

  // Empty when `who` may read the mirrored repository. Otherwise the
  // Hub's answer for a gated repository: 401 to a caller without a token,
  // 403 to a token the rule does not name, both with X-Error-Code GatedRepo.
  // The repository's access is looked up whoever calls (so that it is
  // known, and kept, before the upstream goes away); a failed lookup
  // refuses only callers the rule does not admit.
  base::Error check(const web::Principal& who, const catalogue::RepoRef& repo);

  // Whether the upstream gates the repository or keeps it private.
  base::Result<bool> restricted(const catalogue::RepoRef& repo);

  // Who may read restricted repositories (TESSARY_MIRROR_GATED).
  const GatedRule& rule() const { return d_.rule; }

 private:
  struct Known {
    std::string access;  // "gated", "private" or "public"
    std::chrono::steady_clock::time_point until;
  };
  // What the upstream says ("" when it could not be asked).
  std::string askUpstream(const catalogue::RepoRef& repo);

  Deps d_;
  std::mutex mu_;
  std::map<std::string, Known> known_;
};

// The read rule every Hub read route applies to mirrored repositories
// (through allowed() in hub/common.h): installed once at start-up, before
// serving; none installed, mirrored repositories are read as public ones.
// Process-wide like the metrics registry, so that no route family can
// forget it.
void installGatedRepos(std::shared_ptr<GatedRepos> gated);
GatedRepos* installedGatedRepos();

}  // namespace hub
