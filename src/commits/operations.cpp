/*
 * Applies a commit's operations to a copy of the file list held in a map, so each operation sees
 * the result of those before it. An error returns at once and drops the map, leaving the caller's
 * manifest as it was. The map's key order gives the sorted manifest that findEntry needs for its
 * binary search.
 */
#include "commits/operations.h"

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace commits {

namespace {

// Files by path while operations apply: the order a manifest needs, and
// look-ups and range scans (a folder's files are contiguous) in log time.
using Files = std::map<std::string, Entry, std::less<>>;

// The folder must end in "/". Keys sharing a prefix lie together, so if the first key not below
// "a/" does not start with it, none does.
bool anyUnder(const Files& files, const std::string& folder) {
  auto it = files.lower_bound(folder);
  return it != files.end() && it->first.starts_with(folder);
}

// The first ancestor folder of `path` that is a file, if any.
const std::string* fileAncestor(const Files& files, std::string_view path) {
  // For "a/b/c" this tests "a" and "a/b", but not the path itself.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto it = files.find(path.substr(0, slash));
    if (it != files.end()) return &it->first;
  }
  return nullptr;
}

}  // namespace

// The pointer leads into the manifest and is good only while that is alive and unchanged.
const Entry* findEntry(const Manifest& files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

base::Result<Manifest> applyOperations(const Manifest& manifest, const std::vector<Operation>& ops,
                                       const std::string& commitID) {
  Files files;
  // The end hint makes each insertion cheap as long as the manifest is sorted.
  for (const auto& e : manifest) files.emplace_hint(files.end(), e.path, e);
  for (const auto& op : ops) {
    switch (op.kind) {
      case Operation::Kind::kPut: {
        if (anyUnder(files, op.path + "/"))
          return base::Fail(base::Errorf("cannot add the file " + base::quote(op.path) + ": it is a folder",
                                         base::Code::kInvalidArgument));
        if (const std::string* file = fileAncestor(files, op.path))
          return base::Fail(base::Errorf("cannot add the file " + base::quote(op.path) + ": " +
                                             base::quote(*file) + " is a file",
                                         base::Code::kInvalidArgument));
        Entry e = op.entry;
        e.path = op.path;
        e.commit = commitID;
        // A put replaces the whole entry; nothing of the old one is merged in.
        files.insert_or_assign(op.path, std::move(e));
        break;
      }
      case Operation::Kind::kDeleteFile:
        if (files.erase(op.path) == 0)
          return base::Fail(base::Errorf("cannot delete " + base::quote(op.path) + ": no such file",
                                         base::Code::kNotFound));
        break;
      case Operation::Kind::kDeleteFolder: {
        std::string folder = op.path;
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        // The slash keeps "ab/x" when the folder "a" is deleted; "a", "a/" and "a//" all become
        // "a/".
        folder.push_back('/');
        auto first = files.lower_bound(folder);
        auto last = first;
        while (last != files.end() && last->first.starts_with(folder)) ++last;
        if (first == last)
          return base::Fail(base::Errorf("cannot delete the folder " + base::quote(op.path) + ": no such folder",
                                         base::Code::kNotFound));
        files.erase(first, last);
        break;
      }
    }
  }
  Manifest out;
  out.reserve(files.size());
  for (auto& [path, e] : files) out.push_back(std::move(e));
  return out;
}

}  // namespace commits
