// The operations of a commit and how they change a snapshot's files: pure
// functions, so a table of cases tests them without a store.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "commits/model.h"

namespace commits {

// One line of a commit.
struct Operation {
  enum class Kind {
    kPut,           // add or replace the file at `path` with `entry`'s content
    kDeleteFile,    // remove the file at `path`
    kDeleteFolder,  // remove every file below `path`
  };
  Kind kind = Kind::kPut;
  std::string path;
  // kPut: the content (sha256, size, lfs, blob); its path and commit are set
  // when applied.
  Entry entry;
  // kPut: the writer stored this content itself for the commit (written
  // whole under its sha256 just before), so it is not looked up again.
  bool stored = false;
};

// The files after the operations, applied in order to `files` (sorted by
// path), with `commitID` as the last commit of every path put. Errors
// (nothing is changed then):
//   kNotFound (a file or folder to delete is not there),
//   kInvalidArgument (a path that is a folder of other files, or a file
//   under a path that is a file).
base::Result<Manifest> applyOperations(const Manifest& files, const std::vector<Operation>& ops,
                                       const std::string& commitID);

// The entry at a path; nullptr when none.
const Entry* findEntry(const Manifest& files, std::string_view path);

}  // namespace commits
