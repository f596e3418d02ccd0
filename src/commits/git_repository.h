// A repository as git's transfer protocols see it (hub/git_http.h serves
// them): its refs with HEAD, its git objects by id, and the door a push
// goes through, whose ref updates are applied each by compare-and-swap
// like a commit's. Implementations say how they keep the objects; the
// protocol code (lib/git) never knows.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "git/transfer.h"
#include "layout/keys.h"

namespace commits {

// Who pushes: the token's account and name, for the records a push writes.
struct GitPusher {
  std::string account;
  std::string name;
};

// One repository opened for one request. Not shared between threads.
class GitRepository : public git::ObjectSource {
 public:
  // The refs as they are now: HEAD first (naming the default branch, also
  // when it has no commit yet), then branches, tags (peeled) and the
  // pull-request refs (refs/pr/N).
  virtual base::Result<git::RefList> refs() = 0;
  // A push into the repository: the sink takes the pushed objects (none
  // visible until its apply()) and applies the ref updates.
  virtual base::Result<std::unique_ptr<git::PushSink>> push(const GitPusher& pusher) = 0;
};

// The repositories that git may reach. Safe for concurrent use.
class GitRepositories {
 public:
  virtual ~GitRepositories() = default;
  // The repository; errors: kNotFound when there is none (the caller
  // answers as for any missing repository), kUnimplemented for one that
  // git cannot reach here (a mirrored repository), with a text to show.
  virtual base::Result<std::unique_ptr<GitRepository>> open(const layout::RepoRef& repo) = 0;
};

}  // namespace commits
