// Git's object model: the four object kinds, their canonical encoding
// ("<kind> <size>\0" followed by the body) and ids, and the bodies of trees,
// commits and annotated tags, each encoded exactly as git writes it and
// parsed strictly (anything git would not write, or that its fsck refuses,
// is kInvalidArgument), so that an object parsed and encoded again has the
// same id. Also the text of a Git LFS pointer blob.
//
// Blob ids are computed as a stream (ObjectHasher): the header needs only
// the size, so a large file is hashed in pieces and never held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/oid.h"

namespace git {

// The kinds, numbered as in a pack's object header.
enum class Kind : uint8_t { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4 };

// "commit", "tree", "blob", "tag".
std::string_view kindName(Kind kind);
// The kind of a name; kInvalidArgument for any other text.
base::Result<Kind> kindFromName(std::string_view name);

// "<kind> <size>\0": what the id hashes before the body.
std::string objectHeader(Kind kind, uint64_t size);
// The header followed by the body.
std::string encodeObject(Kind kind, std::string_view body);
// The id of an object with this body.
Oid objectId(Kind kind, std::string_view body);
// An encoded object split back into its kind and body (a view into
// `encoded`); kInvalidArgument when the header is malformed or its size is
// not the body's.
struct ObjectView {
  Kind kind;
  std::string_view body;
};
base::Result<ObjectView> parseObject(std::string_view encoded);

// The id of an object of a known size whose body comes in pieces. Not
// thread-safe; one per object.
class ObjectHasher {
 public:
  ObjectHasher(Kind kind, uint64_t size);
  void update(std::string_view piece);
  // The id; kInvalidArgument when the pieces did not add up to the size
  // given (more bytes are refused as they come: see ok()).
  base::Result<Oid> finish();
  // False once more bytes than the size came.
  bool ok() const { return received_ <= size_; }
  uint64_t received() const { return received_; }

 private:
  Sha1 sha_;
  uint64_t size_;
  uint64_t received_ = 0;
};

// ---- Trees ----

// The modes a tree entry may have, as git writes them (in octal).
enum class Mode : uint32_t {
  kFile = 0100644,
  kExecutable = 0100755,
  kSymlink = 0120000,
  kTree = 040000,
  kGitlink = 0160000,  // a submodule's commit
};
// The mode's text in a tree object: "100644", "100755", "120000", "40000"
// (no leading zero), "160000".
std::string_view modeText(Mode mode);
// The kind of object an entry of this mode names (gitlinks name commits of
// another repository).
Kind modeKind(Mode mode);

struct TreeEntry {
  Mode mode = Mode::kFile;
  std::string name;
  Oid oid;
  bool operator==(const TreeEntry&) const = default;
};

// Whether `name` may name a tree entry: not empty, no "/" or NUL, not "."
// or "..", and not ".git" in any case, nor a name that NTFS or HFS+ takes
// for ".git" (".git.", ".git::$DATA", "GIT~1", ".g\u200cit"), so that no
// checkout on any system writes into its own repository. kInvalidArgument
// otherwise.
base::Error validateEntryName(std::string_view name);
// Git's order of tree entries: by name bytes, where a directory's name
// compares as if it ended in "/" ("a.txt" < "a/" < "a0").
bool treeEntryBefore(const TreeEntry& a, const TreeEntry& b);
// Sorts entries into git's order.
void sortTree(std::vector<TreeEntry>& entries);
// The body of a tree object of these entries, which may come in any order
// (they are sorted). kInvalidArgument for an invalid name, or two entries
// of one name.
base::Result<std::string> encodeTree(std::vector<TreeEntry> entries);
// The entries of a tree object body, refusing what encodeTree would not
// write: a mode other than the five, invalid or duplicate names, entries
// out of order, truncation.
base::Result<std::vector<TreeEntry>> parseTree(std::string_view body);

// ---- Commits and tags ----

// Who and when: "Name <email> 1700000000 +0100".
struct Signature {
  std::string name;   // no '<', '>' or newline
  std::string email;  // no '<', '>' or newline
  int64_t time = 0;   // seconds since the epoch, not negative
  std::string offset = "+0000";  // [+-]HHMM, as written (so "-0000" survives)
  bool operator==(const Signature&) const = default;
};
// The signature's text in a commit or tag header line.
base::Result<std::string> encodeSignature(const Signature& sig);
base::Result<Signature> parseSignature(std::string_view text);

struct Commit {
  Oid tree;
  std::vector<Oid> parents;
  Signature author;
  Signature committer;
  // Header lines after the committer line, kept verbatim with their
  // newlines ("encoding ...\n", "gpgsig ...\n ...\n", "mergetag ...\n"):
  // the id covers them, so they must survive. Empty when none.
  std::string extraHeaders;
  std::string message;  // everything after the blank line, as it is
  bool operator==(const Commit&) const = default;
};
base::Result<std::string> encodeCommit(const Commit& commit);
base::Result<Commit> parseCommit(std::string_view body);

struct Tag {
  Oid object;
  Kind type = Kind::kCommit;
  std::string name;  // not empty, no newline
  std::optional<Signature> tagger;  // tags of old git versions have none
  std::string extraHeaders;  // as for commits
  std::string message;
  bool operator==(const Tag&) const = default;
};
base::Result<std::string> encodeTag(const Tag& tag);
base::Result<Tag> parseTag(std::string_view body);

// ---- Git LFS pointers ----

// A pointer extension line, "ext-<priority>-<name> sha256:<hex>": a filter
// git-lfs ran over the file before storing it, and the sha256 of its input.
struct LfsExtension {
  int priority = 0;   // 0..9, each at most once
  std::string name;   // [a-z0-9]+
  std::string oid;    // 64 lower-case hex digits
  bool operator==(const LfsExtension&) const = default;
};

// What a pointer blob stands for: the sha256 (64 lower-case hex digits) and
// size of the real file, and the extensions it went through (usually none).
struct LfsPointer {
  std::string oid;
  uint64_t size = 0;
  std::vector<LfsExtension> extensions;  // by ascending priority
  bool operator==(const LfsPointer&) const = default;
};
inline constexpr std::string_view kLfsVersionLine = "version https://git-lfs.github.com/spec/v1\n";
// A pointer is under this size; a larger blob is never one.
inline constexpr size_t kLfsPointerMaxBytes = 1024;
// "version https://git-lfs.github.com/spec/v1\n", the extension lines,
// "oid sha256:<hex>\n", "size <n>\n". kInvalidArgument for an oid that is
// not 64 lower-case hex digits, a malformed extension or one priority twice.
base::Result<std::string> encodeLfsPointer(const LfsPointer& pointer);
// The pointer of a blob, strictly as git-lfs documents the format (one
// valid encoding per pointer): the version line first, then any extension
// lines by strictly ascending priority, then oid and size, a single space
// after each key, "sha256:" and 64 lower-case hex digits, a decimal size
// without leading zeros, every line ending in "\n", under 1024 bytes.
// kInvalidArgument otherwise (a blob that is not a pointer). An empty blob
// is not a pointer here either: git-lfs passes empty files through as they
// are, so there is nothing stored apart.
base::Result<LfsPointer> parseLfsPointer(std::string_view blob);

}  // namespace git
