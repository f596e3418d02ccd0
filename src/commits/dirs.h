// The directories of git commits as the API describes them. A commit's
// files are a git tree per directory; beside each tree the bucket holds a
// directory record (layout::Keys::directory) with what the API answers and
// git does not keep: each file's size, sha256, Xet hash and last commit,
// and for each directory below its record, file count, bytes and the
// newest commit that changed something in it. A record is addressed by the
// SHA-256 of its text (its "xid"), so it never changes, and records of
// directories a commit left alone are shared with its parent.
//
// Directories reads records from the store as a walk needs them, each
// once however many ask at the same time, and keeps them in a bounded
// cache by xid. gitTree() serves a commit's files as a commits::FileTree
// over them: a walk reads the directories it visits, nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "commits/model.h"
#include "commits/tree.h"
#include "git/objects.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

// One entry of a directory record.
struct DirEntry {
  std::string name;
  git::Mode mode = git::Mode::kFile;
  // The git id of the entry: a file's blob (the pointer's, for LFS), a
  // directory's tree.
  std::string oid;
  // The commit that last changed the entry (anything below, for a
  // directory).
  std::string commit;
  // Files: as Entry holds them (path and commit aside).
  int64_t size = 0;
  std::string sha256;
  bool lfs = false;
  std::string xet;
  std::string at;
  // Directories: the record of the directory, and what it holds.
  std::string dir;
  int64_t files = 0;
  int64_t bytes = 0;

  bool isDirectory() const { return mode == git::Mode::kTree; }
  bool operator==(const DirEntry&) const = default;
};

struct DirRecord {
  std::string tree;  // the git tree's id
  std::vector<DirEntry> entries;  // in git's tree order
  bool operator==(const DirRecord&) const = default;
};

// An entry's place among its siblings: its name, a directory's followed by
// "/" (git's tree order); and an entry's order against such a key.
std::string entryKey(const DirEntry& e);
int compareEntryKey(const DirEntry& e, std::string_view key);

// The record's stored text and its xid (SHA-256 hex of the text).
std::string encodeDirRecord(const DirRecord& record);
base::Result<DirRecord> decodeDirRecord(std::string_view text);
std::string dirRecordID(std::string_view text);
// The body of the git tree of a record's entries (names, modes and ids).
base::Result<std::string> gitTreeBody(const std::vector<DirEntry>& entries);
// The file of an entry at `path`.
Entry entryFile(const DirEntry& e, std::string path);

class Directories : public std::enable_shared_from_this<Directories> {
 public:
  Directories(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, size_t cacheBytes);

  // The record `xid` of a repository (kInternal when stored damaged).
  base::Result<std::shared_ptr<const DirRecord>> read(const layout::RepoRef& repo, const std::string& xid);
  // Remembers a record this server wrote (so the next commit does not read
  // it back).
  void remember(const layout::RepoRef& repo, const std::string& xid, std::shared_ptr<const DirRecord> record);
  void forget(const layout::RepoRef& repo);
  const layout::Keys& keys() const { return keys_; }
  base::CacheStats stats() const { return cache_.stats("directories"); }

  // The files of a commit whose root record is `rootXid`, holding
  // `fileCount` files of `bytes` bytes.
  std::shared_ptr<const FileTree> gitTree(const layout::RepoRef& repo, std::string rootXid, size_t fileCount,
                                          int64_t bytes);

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  base::LruCache<DirRecord> cache_;
};

}  // namespace commits
