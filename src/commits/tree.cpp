/*
 * Collects the files of a tree into one list in the order they are visited, and fails rather than
 * return a cut list when one beyond the limit turns up.
 */
#include "commits/tree.h"

namespace commits {

base::Result<Manifest> allFiles(const FileTree& tree, size_t limit) {
  Manifest out;
  out.reserve(std::min(tree.fileCount(), limit));
  bool tooMany = false;
  auto err = tree.forEachFile([&](const Entry& e) {
    if (out.size() >= limit) {
      tooMany = true;
      return false;
    }
    out.push_back(e);
    return true;
  });
  if (err) return base::Fail(err);
  if (tooMany)
    return base::Fail(base::Errorf("more than " + std::to_string(limit) + " files", base::Code::kTooLarge));
  return out;
}

}  // namespace commits
