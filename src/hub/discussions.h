// The Hub's discussions and pull requests of custom repositories:
//
//   GET  /api/{type}/{id}/discussions?p=&type=&status=&author=&search=   a page (50) of them, newest first
//   POST /api/{type}/{id}/discussions {title, description, pullRequest}  a new one ({"num","url"})
//   GET  /api/{type}/{id}/discussions/N[?diff=1]                         details and events
//   POST .../discussions/N/comment {comment}          {"newMessage": event}
//   POST .../discussions/N/title {title}              {"newTitle": event}
//   POST .../discussions/N/status {status, comment?}  {"newStatus": event}
//   POST .../discussions/N/merge {comment?}           merges a pull request into its target
//   POST .../discussions/N/comment/ID/edit {content}  {"updatedComment": event}
//   POST .../discussions/N/comment/ID/hide            {"updatedComment": event}
//
// A pull request N has the ref refs/pr/N (commits::Revisions), opened at
// its target's head; commits to that ref (or a commit with create_pr,
// hub::Uploads) add to it. A merge moves the target by the commit path's
// compare-and-swap: a fast-forward when the target is still where the pull
// request started, else a merge commit (two parents) when no path changed
// on both sides, else 409 naming the paths. The ref stays readable.
//
// Who may: reading follows the repository's read rights (anonymous callers
// too where anonymous reads are on); opening, commenting and pushing to a
// pull request one opened need a token that may read; merging, and
// closing, renaming or hiding what others wrote, need write rights.
#pragma once

#include <memory>
#include <string>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/commit_flow.h"
#include "commits/contents.h"
#include "commits/discussions.h"
#include "commits/revisions.h"
#include "store/deletion_marks.h"
#include "web/http.h"

namespace hub {

class Discussions {
 public:
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<commits::Revisions> revisions;
    std::shared_ptr<commits::Discussions> store;
    std::string endpoint;
    // The prefixes repository deletions and moves of this process are
    // working on: no discussion of such a repository changes meanwhile.
    // Null: none.
    std::shared_ptr<const store::DeletionMarks> marks;
    // The texts of small files, for the lines of a pull request's diff.
    // Null: the diff names the files only.
    std::shared_ptr<commits::Contents> contents;
    // What a merge runs (its commit, or the fast-forward of the target).
    std::shared_ptr<const commits::CommitFlow> flow;
  };
  explicit Discussions(Deps deps) : d_(std::move(deps)) {}

  void list(web::ResponseWriter& w, web::Request& r) const;
  void create(web::ResponseWriter& w, web::Request& r) const;
  void details(web::ResponseWriter& w, web::Request& r) const;
  // comment, title, status and merge ({action} of the route).
  void change(web::ResponseWriter& w, web::Request& r) const;
  // edit and hide of one comment.
  void changeComment(web::ResponseWriter& w, web::Request& r) const;

  // --- for the commit path (create_pr, commits to refs/pr/N) ---
  // Opens a pull request onto `target` from commit `base` (its ref at that
  // commit), by `author`, with the description as its first comment.
  base::Result<commits::Discussion> open(const catalogue::RepoRef& repo, const std::string& target,
                                         const std::string& base, const std::string& title,
                                         const std::string& description, const std::string& author) const;
  // Takes back a pull request whose first commit failed.
  void abandon(const catalogue::RepoRef& repo, uint64_t num) const;
  // Whether the caller may push to pull request `num`: open, and opened by
  // the caller unless the caller may write the repository.
  base::Error mayPush(const catalogue::RepoRef& repo, uint64_t num, const web::Principal& who) const;
  // Records a commit pushed to pull request `num`.
  base::Error addCommit(const catalogue::RepoRef& repo, uint64_t num, const commits::Commit& c) const;
  // The pull request's page (the commit answer's pullRequestUrl).
  std::string url(const catalogue::RepoRef& repo, uint64_t num) const;

 private:
  void merge(web::ResponseWriter& w, const catalogue::RepoRef& repo, uint64_t num, const std::string& caller,
             const std::string& comment) const;

  Deps d_;
};

}  // namespace hub
