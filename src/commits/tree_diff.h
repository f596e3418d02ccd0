// What two trees hold differently, found by walking both side by side:
// directories whose git trees are the same are not entered, so comparing
// two commits of a large repository costs what differs between them (and
// the listings of the directories on the way), not the whole repository.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "commits/model.h"
#include "commits/tree.h"

namespace commits {

// The files of each side at every path where the sides differ (a file on
// one side only, or one whose content differs), each list sorted by path as
// Manifest is; kTooLarge beyond `limit` files in either.
struct TreeDiff {
  Manifest before;
  Manifest after;
};
base::Result<TreeDiff> diffTrees(const FileTree& before, const FileTree& after, size_t limit);

}  // namespace commits
