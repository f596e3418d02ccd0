// The tree and paths-info answers of a revision whose upload record lists
// its files: file items from the record, directory items derived from the
// paths (directories are stored nowhere) with a computed object id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "entities/upload_info.h"

namespace hub {

// One entry of both answers; every member is always written, in this order.
struct repoTreeItem {
  std::string Type;  // "type": "file" or "directory"
  std::string OID;   // "oid": the file's recorded oid, or pseudoTreeOID
  int64_t Size = 0;  // "size": 0 for directories
  std::string Path;  // "path"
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

// The items below a sub-path ("" for the top, "dir" and "dir/" alike): with
// recursive every file, else the files directly below and one directory
// item per first segment further down. Ignored entries and empty paths
// never appear. Sorted by path (byte order).
std::vector<repoTreeItem> buildLocalRepoTree(const entities::UploadInfo& record, std::string_view revision,
                                             std::string_view subPath, bool recursive);

// The items of the requested paths: each path's file, or every file below
// it as a directory; a requested path that names no file is answered as a
// directory item. A file matched by two requested paths appears twice.
// Sorted by path (byte order).
std::vector<repoTreeItem> buildLocalPathsInfo(const entities::UploadInfo& record, std::string_view revision,
                                              const std::vector<std::string>& paths);

// Paths with one leading "/" removed and white space trimmed; empty results
// and repeats dropped, first occurrences kept in order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& paths);

// A requested repository path: no "." or ".." segment and no control
// character (kInvalidArgument otherwise). "" and a trailing "/" are fine.
base::Error validateRepoPath(std::string_view path);

// The items as a JSON array (compact, HTML-safe like every JSON text this
// server sends), written without building a document: trees of large
// repositories run to tens of thousands of items.
std::string encodeTreeItems(const std::vector<repoTreeItem>& items);

}  // namespace hub
