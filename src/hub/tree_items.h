// The tree and paths-info answers of a snapshot, as the Hub writes them:
// file items with the git blob id as "oid" and, for LFS files, an "lfs"
// member {oid (the sha256), size, pointerSize}; directory items with their
// git tree id (or, where the tree knows none, a computed id); with expand,
// each item's last commit. Read from a commits::FileTree as it is walked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commits/model.h"
#include "commits/tree.h"

namespace hub {

// One entry of both answers.
struct repoTreeItem {
  std::string Type;  // "file" or "directory"
  std::string OID;   // a file's Entry::oid(), a directory's tree id or pseudoTreeOID
  int64_t Size = 0;  // 0 for directories
  std::string Path;
  // LFS files: the content's sha256 and the pointer file's size.
  std::string lfsOid;
  int64_t pointerSize = 0;
  // The commit that last changed the path (of a directory: the newest of
  // its files'), for expanded answers.
  std::string lastCommit;
  // Files stored through Xet: their Xet file hash ("xetHash").
  std::string xetHash{};
};

struct RevisionAndPath {
  std::string Revision;
  std::string Path;
};

// The tree route's revision variable "rev[/sub/path]": one leading "/"
// removed; nothing left is revision "main"; else the revision is the first
// segment and the rest the sub-path.
RevisionAndPath splitRevisionAndPath(std::string_view revision);

// SHA-1 of "revision:dir" in lower-case hex: the object id of a directory.
std::string pseudoTreeOID(std::string_view revision, std::string_view dir);

// Whether the first commit is newer than the second (for a directory's last
// commit: the newest of its files'); null keeps the last one seen.
using CommitOrder = commits::CommitOrder;

// A tree's item as the answers carry it: a directory's id is its git tree
// id when the tree knows it, else pseudoTreeOID(revision, path).
repoTreeItem itemOf(const commits::TreeItem& item, std::string_view revision);

// One page of a tree listing: at most `limit` items below a sub-path (""
// for the top, "dir" and "dir/" alike) whose key (commits::TreeItem::
// sortKey) follows `after` ("" from the first), in git's tree order (depth
// first, a directory right before what it holds); with recursive every
// file and directory below, else one level. `more` when items follow;
// `last` is then the key of the page's last item, where the next page
// starts. kNotFound when the sub-path is neither the top nor a directory;
// other errors are the tree's (a store read).
struct TreePage {
  std::vector<repoTreeItem> items;
  bool more = false;
  std::string last;
};
base::Result<TreePage> treePage(const commits::FileTree& tree, std::string_view revision, std::string_view subPath,
                                bool recursive, std::string_view after, size_t limit,
                                const CommitOrder& newer = nullptr);

// The items of the requested paths: a file's item, or one directory item
// for a path that has files below it; paths that name nothing are left
// out. Each path once, sorted by path.
base::Result<std::vector<repoTreeItem>> buildPathsInfo(const commits::FileTree& tree, std::string_view revision,
                                                       const std::vector<std::string>& paths,
                                                       const CommitOrder& newer = nullptr);

// Paths with one leading "/" removed and white space trimmed; empty results
// and repeats dropped, first occurrences kept in order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& paths);

// A requested repository path: no "." or ".." segment and no control
// character (kInvalidArgument otherwise). "" and a trailing "/" are fine.
base::Error validateRepoPath(std::string_view path);

// What the answer says of a last commit: id, title, date (Hub form).
struct CommitSummary {
  std::string id;
  std::string title;
  std::string date;
};
using CommitLookup = std::function<std::optional<CommitSummary>(const std::string& id)>;

// The items as a JSON array (compact, HTML-safe like every JSON text this
// server sends), written without building a document: trees of large
// repositories run to tens of thousands of items. With a lookup, each item
// carries "lastCommit" {id, title, date} when its commit is known.
std::string encodeTreeItems(const std::vector<repoTreeItem>& items, const CommitLookup& lastCommits = nullptr);
// One item of that array as JSON text (not yet HTML-safe), appended.
void appendTreeItem(std::string& out, const repoTreeItem& item, const CommitLookup& lastCommits = nullptr);

}  // namespace hub
