/*
 * Rewrites paths from clients into one form and refuses those that must not become keys;
 * normalizing itself refuses nothing, so its result still needs one of the checks.
 */
#include "commits/paths.h"

#include "base/strings.h"
#include "catalogue/repos.h"

namespace commits {

std::string normalizeCommitPath(std::string_view path) {
  std::string p = base::trimSpace(path);
  if (p.empty()) return p;
  for (char& c : p)
    if (c == '\\') c = '/';
  // ".//a/b" moves start to 2, then 3, leaving "a/b".
  size_t start = 0;
  while (p.compare(start, 2, "./") == 0) start += 2;
  while (start < p.size() && p[start] == '/') ++start;
  p.erase(0, start);
  if (p == ".") return {};
  return p;
}

base::Error checkCommitPath(std::string_view path) { return catalogue::validateKeyFragment(path, "path"); }

bool hasGitSegment(std::string_view path) {
  for (const auto& segment : base::split(path, '/'))
    if (base::equalsIgnoreCase(segment, ".git")) return true;
  return false;
}

base::Error checkFilePath(std::string_view path) {
  if (auto err = checkCommitPath(path)) return err;
  // A path that fails both tests reports the key error, since that check runs first.
  if (hasGitSegment(path))
    return base::Errorf("invalid path " + base::quote(path) + ": files cannot be added under a \".git\" folder",
                        base::Code::kInvalidArgument);
  return {};
}

}  // namespace commits
