// What the repository lists show of a custom repository: its record follows
// the head of main (commit, date) and the card of main's README (tags,
// library). Updated after each commit to main; a failed update only leaves
// the lists behind until the next one.
#pragma once

#include <vector>

#include "base/context.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/contents.h"
#include "commits/operations.h"
#include "commits/revisions.h"

namespace commits {

struct SummarySources {
  catalogue::RepoRecords& records;
  Revisions& revisions;
  const Contents& contents;
};

// Notes `head`, made on main by `operations`, in the repository's record;
// the README is read again only when the operations touched it.
void summarizeMainHead(const SummarySources& from, const base::Context& ctx, const catalogue::RepoRef& repo,
                       const Commit& head, const std::vector<Operation>& operations);

}  // namespace commits
