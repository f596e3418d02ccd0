// The tree and paths-info answers of a snapshot, as the Hub writes them:
// file items with the git blob id as "oid" and, for LFS files, an "lfs"
// member {oid (the sha256), size, pointerSize}; directory items derived
// from the paths (directories are stored nowhere) with a computed id; with
// expand, each item's last commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commits/model.h"

namespace hub {

// One entry of both answers.
struct repoTreeItem {
  std::string Type;  // "file" or "directory"
  std::string OID;   // a file's Entry::oid(), a directory's pseudoTreeOID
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
using CommitOrder = std::function<bool(const std::string&, const std::string&)>;

// One page of a tree: at most `limit` items after the path `after` (from
// the first without), in the order of buildTree; `more` when items follow.
// Only the page's items are made: the directories of the listing are found
// as views of the manifest's paths, files and directories merged in path
// order, and a directory's last commit is looked for only when it is on
// the page. nullopt as buildTree.
struct TreePage {
  std::vector<repoTreeItem> items;
  bool more = false;
};
std::optional<TreePage> treePage(const commits::Manifest& files, std::string_view revision, std::string_view subPath,
                                 bool recursive, const std::optional<std::string>& after, size_t limit,
                                 const CommitOrder& newer = nullptr);

// The items below a sub-path ("" for the top, "dir" and "dir/" alike): with
// recursive every file and every directory, else the files directly below
// and one directory item per first segment further down. Sorted by path
// (byte order). nullopt when the sub-path is neither the top nor a
// directory of the snapshot.
std::optional<std::vector<repoTreeItem>> buildTree(const commits::Manifest& files, std::string_view revision,
                                                   std::string_view subPath, bool recursive,
                                                   const CommitOrder& newer = nullptr);

// The items of the requested paths: a file's item, or one directory item
// for a path that has files below it; paths that name nothing are left
// out. Each path once, sorted by path.
std::vector<repoTreeItem> buildPathsInfo(const commits::Manifest& files, std::string_view revision,
                                         const std::vector<std::string>& paths, const CommitOrder& newer = nullptr);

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
