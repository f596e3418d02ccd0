// The discussions and pull requests of custom repositories, one object per
// discussion (layout::Keys::discussion) holding its fields and its events.
//
// Consistent across servers sharing the bucket the way branch heads are: a
// number is taken by writing its object only when absent (two servers
// opening one each get two numbers), and every change reads the object,
// applies itself and writes it back against the ETag it read, again on a
// lost race; two comments posted at once on two servers both land.
//
// Which changes of files a pull request brings, and whether they meet
// changes of its target (changesOf, mergeOf), are pure functions over file
// lists, tested without a store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "commits/model.h"
#include "commits/tree_diff.h"
#include "commits/operations.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace commits {

// One event of a discussion, as the Hub gives it ("comment",
// "status-change", "commit", "title-change").
struct DiscussionEvent {
  std::string id;  // 24 hex digits
  std::string type;
  std::string author;
  base::TimePoint createdAt{};
  // comment: the text, whether edited or hidden, its edits (newest last).
  std::string content;
  bool edited = false;
  bool hidden = false;
  base::TimePoint updatedAt{};
  std::vector<std::string> history;  // earlier texts, oldest first
  // status-change: the new status; commit: its id and title;
  // title-change: the titles before and after.
  std::string status;
  std::string oid;
  std::string subject;
  std::string from;
  std::string to;
};

struct Discussion {
  uint64_t num = 0;
  std::string title;
  bool isPullRequest = false;
  std::string status = "open";  // open, closed, merged
  std::string author;
  base::TimePoint createdAt{};
  // Pull requests: the branch it goes to, the commit it started from and,
  // once merged, the commit the branch moved to.
  std::string target;
  std::string base;
  std::string mergeCommit;
  std::vector<DiscussionEvent> events;

  // The comments' count (the Hub's numComments).
  size_t comments() const;
  // The event of an id; nullptr when none.
  DiscussionEvent* event(std::string_view id);
};

nlohmann::ordered_json encodeDiscussion(const Discussion& d);
base::Result<Discussion> decodeDiscussion(std::string_view text);

// A new event of a type by an author, now, with a fresh id.
DiscussionEvent newEvent(std::string type, std::string author);

// What a pull request changes: the paths whose entries differ between the
// two file lists (nullptr where a side has none), by path.
struct FileChange {
  std::string path;
  const Entry* before = nullptr;
  const Entry* after = nullptr;
};
std::vector<FileChange> changesOf(const Manifest& before, const Manifest& after);

// How a pull request merges: the operations that bring its changes (from
// `base` to `theirs`) onto the target's files (`ours`), or the paths both
// sides changed differently (then no operations). A path both sides
// changed the same way is no conflict.
struct MergePlan {
  std::vector<Operation> operations;
  std::vector<std::string> conflicts;
};
MergePlan mergeOf(const Manifest& base, const Manifest& ours, const Manifest& theirs);
// The same from what each side changed since the base: `ours` and `theirs`
// hold, at the paths where a side differs from the base, the base's files
// (before) and the side's (after), as diffTrees (commits/tree_diff.h) finds
// them without reading what no side changed.
MergePlan mergeOf(const TreeDiff& ours, const TreeDiff& theirs);

// A git-style diff of two file lists: one "diff --git" block per changed
// path, with its mode line and blob ids, then the changed lines (hunks with
// 3 lines of context) when `textOf` gives the texts of both sides (nullopt:
// none shown; an LFS file's text is its pointer, as git shows it). A text
// holding a NUL byte is binary ("Binary files ... differ").
using TextOf = std::function<std::optional<std::string>(const Entry&)>;
std::string diffText(const std::vector<FileChange>& changes, const TextOf& textOf = {});
// The hunks of a unified diff of two texts, by lines ("@@ -a,b +c,d @@"
// and the lines); "" when they are equal. Texts of more than
// kMaxDiffLines lines each give no hunks.
inline constexpr size_t kMaxDiffLines = 1000;
std::string unifiedHunks(std::string_view before, std::string_view after);

class Discussions {
 public:
  Discussions(std::shared_ptr<store::Bucket> bucket, layout::Keys keys);

  // Stores a new discussion under the next free number (num is set);
  // `made`, when given, runs after the number is taken and before it is
  // answered (a pull request's ref); an error there takes the number back.
  base::Result<Discussion> create(const layout::RepoRef& repo, Discussion d,
                                  const std::function<base::Error(const Discussion&)>& made = {});
  // kNotFound when there is none.
  base::Result<Discussion> get(const layout::RepoRef& repo, uint64_t num);
  // Every discussion of a repository, by number.
  base::Result<std::vector<Discussion>> list(const layout::RepoRef& repo);
  // Applies a change by compare-and-swap (read, change, write if unchanged,
  // again when another write came first); the change's error is the
  // answer and nothing is written then. The discussion as written.
  base::Result<Discussion> update(const layout::RepoRef& repo, uint64_t num,
                                  const std::function<base::Error(Discussion&)>& change);
  // Removes a discussion (a creation whose follow-up failed).
  base::Error remove(const layout::RepoRef& repo, uint64_t num);

 private:
  struct Read {
    Discussion d;
    std::string etag;
  };
  base::Result<Read> read(const layout::RepoRef& repo, uint64_t num);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

}  // namespace commits
