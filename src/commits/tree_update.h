// How a commit makes its directories: the parent's directory records with
// the commit's operations applied, reading only the directories on the
// changed paths, and the git trees and records it then writes. Directories
// the operations leave alone keep their records and trees (shared with
// the parent), so a commit of one file writes one blob record, one tree
// and one record per directory on its path, and a commit record.
//
// Two steps, since a git commit's id covers its root tree but the records
// name the commit: rootTree() makes the git trees, finish() the records
// once the commit's id is known. Not thread-safe; one per commit attempt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "commits/dirs.h"
#include "commits/model.h"
#include "commits/operations.h"

namespace commits {

// An object a commit writes (only when absent: every one is content
// addressed).
struct ObjectWrite {
  std::string key;
  std::string body;
};

class TreeUpdate {
 public:
  // The git blob id of a regular file whose entry does not carry it.
  using BlobOf = std::function<base::Result<std::string>(const Entry&)>;

  // Changes to the directories of a git commit (root record `rootXid`).
  TreeUpdate(Directories& dirs, layout::RepoRef repo, std::string rootXid, BlobOf blobOf = nullptr);
  // Every directory made anew from a whole list of files: for a parent of
  // an earlier version's layout (keeping each file's last commit), or a
  // squash (`ownCommit`: every file then last changed by the new commit).
  static base::Result<std::unique_ptr<TreeUpdate>> fromFiles(Directories& dirs, layout::RepoRef repo,
                                                             const Manifest& files, bool ownCommit,
                                                             const BlobOf& blobOf);
  ~TreeUpdate();

  // Applies the operations in order, with the errors of applyOperations
  // (nothing usable is left then: make a new update to try again).
  base::Error apply(const std::vector<Operation>& ops);

  // The id of the new root tree (40 hex), and the git trees to write.
  base::Result<std::string> rootTree();

  struct Finished {
    std::string rootXid;
    size_t files = 0;
    int64_t bytes = 0;
    // Blob records, trees and directory records, children before parents.
    std::vector<ObjectWrite> writes;
  };
  // The records, each new file and directory last changed by `commitID`;
  // the records made are remembered by `dirs` once written (see
  // rememberWritten).
  base::Result<Finished> finish(const std::string& commitID);
  // Tells the directory cache the records of finish() (after the writes).
  void rememberWritten();

  struct Node;

 private:
  base::Error finishTree(Node& node);
  base::Error finishRecord(Node& node, const std::string& commitID, Finished& out);

  Directories& dirs_;
  layout::RepoRef repo_;
  BlobOf blobOf_;
  std::unique_ptr<Node> root_;
  bool treesMade_ = false;
  // Blob records of the files put (each once), and the trees made.
  std::unordered_set<std::string> blobs_;
  std::vector<ObjectWrite> blobWrites_;
  std::vector<ObjectWrite> treeWrites_;
  std::vector<std::pair<std::string, std::shared_ptr<const DirRecord>>> made_;
};

}  // namespace commits
