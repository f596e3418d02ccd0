// The files of a commit as a tree that is read as it is walked: a file by
// its path, one directory's items, a page of a recursive listing, every
// file in order. What a walk costs is what it visits, so a page of a large
// repository costs its page.
//
// Order: git's tree order, depth first, a directory's item right before
// what it holds. That is the order of each item's sortKey(): a file's path,
// a directory's path followed by "/" ("a.txt" < "a/" < "a/x" < "a0").
//
// Implementations are immutable and thread-safe; reads may go to the store
// (hence the results).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commits/model.h"

namespace commits {

// Whether the first commit id is newer than the second; used where a tree
// does not know which commit last changed a directory and finds the newest
// of its files'. Null: the last one seen.
using CommitOrder = std::function<bool(const std::string&, const std::string&)>;

// One item of a listing.
struct TreeItem {
  bool directory = false;
  // The file (directory == false); its path is the item's path.
  Entry file;
  // Directories: the path (no trailing "/"), the git tree id when the tree
  // knows it ("" when it does not; callers then make an id of their own),
  // the commit that last changed something below it ("" unknown), and
  // what it holds when known (-1 unknown).
  std::string path;
  std::string treeOid;
  std::string lastCommit;
  int64_t files = -1;
  int64_t bytes = -1;

  const std::string& itemPath() const { return directory ? path : file.path; }
  // The item's place in the order: a directory's path followed by "/".
  std::string sortKey() const { return directory ? path + "/" : file.path; }
};

struct TreeListing {
  std::vector<TreeItem> items;
  // Items follow the last one listed.
  bool more = false;
};

class FileTree {
 public:
  virtual ~FileTree() = default;

  // How many files the tree holds, and their bytes.
  virtual size_t fileCount() const = 0;
  virtual int64_t totalBytes() const = 0;

  // The file at a path; nullopt when there is none (a directory is no file).
  virtual base::Result<std::optional<Entry>> file(std::string_view path) const = 0;
  // The item at a path: a file, or a directory that holds files; nullopt
  // when the path names neither. "" names the top directory.
  virtual base::Result<std::optional<TreeItem>> item(std::string_view path, const CommitOrder& newer = nullptr) const = 0;

  // The items below directory `dir` ("" the top; "a" and "a/" alike): its
  // own files and directories, or with `recursive` everything below it, in
  // the order above, from the first item whose sortKey() is greater than
  // `after` ("" from the start), at most `limit` of them. kNotFound when
  // `dir` is neither the top nor a directory.
  virtual base::Result<TreeListing> list(std::string_view dir, bool recursive, std::string_view after, size_t limit,
                                         const CommitOrder& newer = nullptr) const = 0;

  // Every file in order, until `visit` answers false.
  virtual base::Error forEachFile(const std::function<bool(const Entry&)>& visit) const = 0;
};

// A tree over a file list held in memory (sorted by path, as Manifest is),
// as commits of earlier versions are read.
std::shared_ptr<const FileTree> manifestTree(std::shared_ptr<const Manifest> files);

// Every file of a tree as a list (kTooLarge beyond `limit` files). For
// answers that need them all at once (a diff, a merge).
base::Result<Manifest> allFiles(const FileTree& tree, size_t limit);

}  // namespace commits
