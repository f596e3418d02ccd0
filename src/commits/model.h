// What a commit of a custom repository is: an immutable snapshot of every
// file (path, content id, size, where the bytes are) with its parent,
// author, title, message and date, under a 40-hex id of its own. Branches
// and tags name commits; the bytes live once per repository, addressed by
// their SHA-256.
//
// Pure values and their stored JSON forms; no store access here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/timefmt.h"

namespace commits {

// The default branch of a custom repository; "" and "HEAD" name it.
inline constexpr std::string_view kMainBranch = "main";

// One file of a snapshot.
struct Entry {
  std::string path;
  // The content's SHA-256 (64 lower-case hex digits). Files of earlier
  // versions may lack it (their record named another kind of id).
  std::string sha256;
  int64_t size = 0;
  // Stored as a Git LFS object (the Hub's "lfs" member: its tree oid is the
  // git blob id of the pointer file); otherwise a regular file whose oid is
  // the git blob id of the content itself.
  bool lfs = true;
  // The git blob id of the content of a regular file (40 hex), when known.
  std::string blob;
  // Where the bytes are, relative to the repository's file prefix
  // ("revision/path"), for files of earlier versions; "" for content
  // addressed by sha256.
  std::string at;
  // The commit that last changed this path.
  std::string commit;
  // The Xet file hash (64 hex digits) when the content was registered
  // through Xet; "" otherwise.
  std::string xet;

  // The id clients compare with a tree entry's "oid": the git blob id of
  // the LFS pointer for LFS files, of the content for regular files, else
  // the id the record carried.
  std::string oid() const;
  bool operator==(const Entry&) const = default;
};

// The files of a snapshot, ordered by path (byte order), one per path.
using Manifest = std::vector<Entry>;

// A commit's own description (without its files).
struct Commit {
  std::string id;                    // 40 lower-case hex digits
  std::vector<std::string> parents;  // empty for a first commit
  std::string author;
  std::string title;
  std::string message;
  base::TimePoint date{};
  size_t fileCount = 0;
  // A commit of an earlier version's record: no stored history, no files
  // of its own in the bucket's commit layout.
  bool legacy = false;
  // A git commit (its id is the git object's): its root tree, the record
  // of its root directory (commits/dirs.h) and the bytes of its files.
  // Commits of earlier versions have a random id, a file list and none of
  // these.
  std::string tree;
  std::string root;
  int64_t bytes = 0;
  bool isGit() const { return !root.empty(); }
};

class FileTree;

// A commit with its files, shared read-only.
struct Snapshot {
  std::shared_ptr<const Commit> commit;
  std::shared_ptr<const Manifest> files;
  // The same files as a tree read as it is walked (commits/tree.h).
  std::shared_ptr<const FileTree> tree;
  // How the revision was named when it was resolved: the branch or tag
  // name, or the commit id.
  std::string revision;
};

// The Git LFS pointer of content (what a repository holds in git for an
// LFS file) and its git blob id.
std::string lfsPointer(std::string_view sha256, int64_t size);
std::string gitBlobID(std::string_view content);

// A new commit id: the SHA-1 of the parent, the time, random bytes and the
// title, in lower-case hex. Fails only when the random source fails.
base::Result<std::string> newCommitID(std::string_view parent, std::string_view title);

// The Hub's form of a date: UTC with milliseconds, "2024-05-01T10:00:00.000Z".
std::string hubDate(base::TimePoint t);

// Stored forms. A commit is stored twice: its description
// (layout::Keys::commit) and its files (layout::Keys::commitFiles), so that
// the history reads small objects only.
std::string encodeCommit(const Commit& c);
base::Result<Commit> decodeCommit(std::string_view text);
std::string encodeManifest(const Manifest& files);
base::Result<Manifest> decodeManifest(std::string_view text);
// The same read from a stream of at most `limit` bytes (kTooLarge beyond),
// without holding the text: a list of 100,000 files is about 19 MiB of it.
// `expectedFiles` (the commit's count) sizes the list at once, so that it
// is not copied as it grows.
base::Result<Manifest> decodeManifest(base::Reader& in, size_t limit, size_t expectedFiles = 0);

// True for 64 hex digits (either case).
bool isSha256(std::string_view s);

}  // namespace commits
