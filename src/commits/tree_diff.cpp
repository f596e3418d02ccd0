/*
 * Compares two trees by merging the sorted items of a directory from each side and going deeper
 * only where the contents may differ. diffTrees() starts the recursion at the top with a Walk,
 * which carries the limit and both result lists through it. A directory found on one side only is
 * listed whole, without pairing. A failed read or a file beyond the limit ends the walk, and no
 * partial diff comes back.
 */
#include "commits/tree_diff.h"

#include <algorithm>
#include <string>
#include <vector>

namespace commits {

namespace {

// One directory's own items, every page of them.
base::Result<std::vector<TreeItem>> itemsOf(const FileTree& tree, const std::string& dir) {
  std::vector<TreeItem> out;
  std::string after;
  for (;;) {
    auto page = tree.list(dir, false, after, 1000);
    if (!page) return base::Fail(page.error());
    for (auto& item : page->items) out.push_back(std::move(item));
    if (!page->more || out.empty()) return out;
    after = out.back().sortKey();
  }
}

// The commit that last changed a file is not compared, so a file put again with the same content
// is no difference.
bool sameContent(const Entry& a, const Entry& b) {
  return a.sha256 == b.sha256 && a.size == b.size && a.lfs == b.lfs && a.oid() == b.oid();
}

struct Walk {
  const FileTree& before;
  const FileTree& after;
  size_t limit;
  TreeDiff out;

  base::Error add(Manifest& side, Entry e) {
    if (side.size() >= limit)
      return base::Errorf("more than " + std::to_string(limit) + " files differ", base::Code::kTooLarge);
    side.push_back(std::move(e));
    return {};
  }

  // Every file below a directory of one side.
  base::Error allBelow(const FileTree& tree, const std::string& dir, Manifest& side) {
    std::string cursor;
    for (;;) {
      auto page = tree.list(dir, true, cursor, 1000);
      if (!page) return page.error();
      for (auto& item : page->items)
        if (!item.directory)
          if (auto err = add(side, std::move(item.file))) return err;
      if (!page->more || page->items.empty()) return {};
      // The last item may be a directory: after "a/" the next page starts at what it holds, such
      // as "a/x".
      cursor = page->items.back().sortKey();
    }
  }

  base::Error directory(const std::string& dir) {
    auto left = itemsOf(before, dir);
    if (!left) return left.error();
    auto right = itemsOf(after, dir);
    if (!right) return right.error();
    size_t i = 0, j = 0;
    while (i < left->size() || j < right->size()) {
      // A file "a" on the left and a directory "a" on the right have the keys "a" and "a/", so
      // they do not pair: the file goes to out.before, then the files below the directory to
      // out.after.
      const bool takeLeft = j == right->size() || (i < left->size() && (*left)[i].sortKey() < (*right)[j].sortKey());
      const bool takeRight = i == left->size() || (j < right->size() && (*right)[j].sortKey() < (*left)[i].sortKey());
      if (takeLeft) {
        TreeItem& item = (*left)[i++];
        if (auto err = item.directory ? allBelow(before, item.path, out.before) : add(out.before, std::move(item.file)))
          return err;
      } else if (takeRight) {
        TreeItem& item = (*right)[j++];
        if (auto err = item.directory ? allBelow(after, item.path, out.after) : add(out.after, std::move(item.file)))
          return err;
      } else {
        // Equal keys mean the same kind on both sides, as only a directory's key ends in "/";
        // a.directory therefore speaks for b too.
        TreeItem& a = (*left)[i++];
        TreeItem& b = (*right)[j++];
        if (a.directory) {
          // The same git tree holds the same files.
          if (!a.treeOid.empty() && a.treeOid == b.treeOid) continue;
          if (auto err = directory(a.path)) return err;
        } else if (!sameContent(a.file, b.file)) {
          if (auto err = add(out.before, std::move(a.file))) return err;
          if (auto err = add(out.after, std::move(b.file))) return err;
        }
      }
    }
    return {};
  }
};

void byPath(Manifest& files) {
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

}  // namespace

base::Result<TreeDiff> diffTrees(const FileTree& before, const FileTree& after, size_t limit) {
  Walk walk{before, after, limit, {}};
  if (auto err = walk.directory("")) return base::Fail(err);
  byPath(walk.out.before);
  byPath(walk.out.after);
  return std::move(walk.out);
}

}  // namespace commits
