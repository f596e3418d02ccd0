/*
 * Answers the discussion and pull request routes of a custom repository: listing, opening,
 * reading, commenting, renaming, closing and merging. The request handlers start at
 * discussionRoute, which settles the repository and the caller's rights, and only then read the
 * number, query or body. A discussion is a record in d_.store whose history is its list of events;
 * changes run inside d_.store->update, so that rules are checked on the discussion being changed.
 * A pull request also has a ref of its own, kept by d_.revisions, and its base commit, from which
 * details and merge compute its changes. Merging moves the target branch through d_.flow first and
 * records the outcome on the discussion afterwards.
 */
#include "hub/discussions.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "commits/tree.h"
#include "entities/json.h"
#include "hub/common.h"

namespace hub {

namespace {

// Discussions a page of the list holds (the Hub's page size).
constexpr size_t kDiscussionPage = 50;
// Titles and comments are bounded (the Hub's bounds are near these).
constexpr size_t kMaxTitle = 200;
// Both limits count bytes. textMember refuses a longer value from a request, while open cuts what
// it is given down to the limit.
constexpr size_t kMaxComment = 65536;
// A diff shows the lines of files up to this size, of this many files.
constexpr size_t kMaxDiffFileBytes = 64 << 10;
// Only files whose contents are read count towards this; LFS pointers are made from the entry, and
// oversized files are passed over before the count.
constexpr size_t kMaxDiffFiles = 100;
// Attempts at a merge that keeps losing races to commits on its target.
constexpr int kMergeAttempts = 8;
// The most files of one commit a pull request's changes and merges hold
// in memory (the three sides of a merge at once).
constexpr size_t kMaxMergeFiles = 1000000;

// The order of the arguments matters: callers pass the tree at the pull request's base first, so
// that the result reads as what the other side changed since then.
base::Result<commits::TreeDiff> changesBetween(const commits::FileTree& before, const commits::FileTree& after) {
  return commits::diffTrees(before, after, kMaxMergeFiles);
}

BASE_DEFINE_ERROR(errNotPullRequest, "not a pull request", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errNotOpen, "the pull request is not open", base::Code::kInvalidArgument)

std::string authorOf(const web::Principal& who) { return who.name; }

// Someone without a name becomes an empty object rather than a user whose name is empty. The one
// name known serves as both the short and the full name.
nlohmann::ordered_json userJSON(const std::string& name) {
  if (name.empty()) return nlohmann::ordered_json::object();
  return {{"name", name}, {"fullname", name}, {"type", "user"}, {"avatarUrl", ""}, {"isPro", false}};
}

// Comments are shown as plain text in a single paragraph: Markdown is not rendered and line breaks
// pass through as they are. Each character of the input is looked at once, so the ampersands added
// here are not escaped again: "a & b" gives "a &amp; b", and a typed "&amp;" gives "&amp;amp;".
std::string htmlOf(const std::string& raw) {
  std::string out = "<p>";
  for (char c : raw) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out + "</p>\n";
}

// The members of "data" depend on the event's type; a type not handled below keeps an empty object
// there. The type strings must match those given to commits::newEvent elsewhere in these handlers.
nlohmann::ordered_json eventJSON(const commits::DiscussionEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["author"] = userJSON(e.author);
  j["createdAt"] = commits::hubDate(e.createdAt);
  j["type"] = e.type;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  if (e.type == "comment") {
    nlohmann::ordered_json latest = {{"raw", e.content},
                                     {"html", htmlOf(e.content)},
                                     {"updatedAt", commits::hubDate(e.updatedAt)},
                                     {"author", userJSON(e.author)}};
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    // The history starts with the current text, so it has one entry more than the number of edits.
    // latest is copied here and moved only further down; moving it earlier would leave this entry
    // empty.
    history.push_back(latest);
    // Earlier texts are stored oldest first and told newest first. A comment written as "a", then
    // edited to "b" and to "c", stores "a", "b" as its history and answers "c", "b", "a" with
    // numEdits 2.
    for (auto it = e.history.rbegin(); it != e.history.rend(); ++it)
      history.push_back({{"raw", *it}, {"html", htmlOf(*it)}, {"author", userJSON(e.author)}});
    data["edited"] = e.edited;
    data["hidden"] = e.hidden;
    data["numEdits"] = e.history.size();
    // Only a comment's author may edit it (see changeComment), so the author is the one editor to
    // name.
    data["editors"] = nlohmann::ordered_json::array({e.author});
    data["reactions"] = nlohmann::ordered_json::array();
    data["latest"] = std::move(latest);
    data["history"] = std::move(history);
  } else if (e.type == "status-change") {
    data["status"] = e.status;
  } else if (e.type == "commit") {
    data["subject"] = e.subject;
    data["oid"] = e.oid;
  } else if (e.type == "title-change") {
    data["from"] = e.from;
    data["to"] = e.to;
  }
  j["data"] = std::move(data);
  return j;
}

// Routes and keys use the plural type, the answers the singular. Whatever is not "datasets" counts
// as a model.
std::string hubType(const catalogue::RepoRef& repo) { return repo.Type == "datasets" ? "dataset" : "model"; }

// The members that the list, the answer to create and the details share; the last two add their
// own to it. Pins and reactions are not kept here, so they have fixed values.
nlohmann::ordered_json summaryJSON(const catalogue::RepoRef& repo, const commits::Discussion& d) {
  nlohmann::ordered_json j;
  j["num"] = d.num;
  j["title"] = d.title;
  j["status"] = d.status;
  j["isPullRequest"] = d.isPullRequest;
  j["createdAt"] = commits::hubDate(d.createdAt);
  j["author"] = userJSON(d.author);
  j["repo"] = {{"name", repo.ID}, {"type", hubType(repo)}};
  j["numComments"] = d.comments();
  j["pinned"] = false;
  j["topReactions"] = nlohmann::ordered_json::array();
  return j;
}

// The number of a route's {num}; 404 for one that cannot be a discussion's.
base::Result<uint64_t> numOf(const web::Request& r) {
  auto it = r.vars.find("num");
  auto n = it == r.vars.end() ? std::nullopt : base::parseCount(it->second);
  // Zero is refused along with text that is no number, so the cast below only ever sees a positive
  // value. The answer is 404 rather than 400, as for a number nobody has used.
  if (!n || *n <= 0) return base::Fail(base::Errorf("no such discussion", base::Code::kNotFound));
  return static_cast<uint64_t>(*n);
}

// A JSON object body (an empty body is an empty object).
base::Result<nlohmann::json> bodyOf(web::Request& r) {
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return base::Fail(body.error());
  // A body of nothing but white space counts as empty too. Members that are required are then
  // reported by name by textMember, instead of as a JSON error.
  if (base::trimSpace(*body).empty()) return nlohmann::json::object();
  auto doc = entities::unmarshal(*body);
  if (!doc || !doc->is_object())
    return base::Fail(base::Errorf("the body is not a JSON object", base::Code::kInvalidArgument));
  return std::move(*doc);
}

// Reads a text member of the body, trimmed. Trimming comes before both checks: a title of spaces
// counts as missing when required, and spaces around a title of exactly 200 bytes do not make it
// too long. The limit counts bytes, not characters, so 101 letters "é" in UTF-8 (202 bytes) exceed
// a limit of 200.
base::Result<std::string> textMember(const nlohmann::json& doc, const char* key, size_t limit, bool required) {
  std::string value;
  if (auto err = entities::takeMember(doc, key, value)) return base::Fail(err);
  value = base::trimSpace(value);
  if (required && value.empty())
    return base::Fail(base::Errorf(std::string("\"") + key + "\" is required", base::Code::kInvalidArgument));
  if (value.size() > limit)
    return base::Fail(base::Errorf(std::string("\"") + key + "\" is longer than " + std::to_string(limit) +
                                       " bytes",
                                   base::Code::kInvalidArgument));
  return value;
}

// The caller gets the bare not-found error; the number and the repository go to the debug log
// only.
base::Error discussionNotFound(const catalogue::RepoRef& repo, uint64_t num) {
  TLOG_DEBUG("discussion " + std::to_string(num) + " of " + repo.str() + " not found");
  return base::errNotFound();
}

}  // namespace

namespace {

// The repository of a discussion route, after the caller's read rights:
// custom and present. Writes also need a token.
struct DiscussionRoute {
  catalogue::RepoRef repo;
  // Whether the caller may write to the repository. It stays false for a caller without a token,
  // and does not refuse anything by itself: each action decides whether being the author is
  // enough.
  bool writer = false;
};

base::Result<DiscussionRoute> discussionRoute(catalogue::Repos& repos, const store::DeletionMarks* marks,
                                              const web::Request& r, bool writing) {
  auto type = routeType(r.vars.count("type") ? r.vars.at("type") : std::string());
  if (!type) return base::Fail(type.error());
  auto repo = parseRepo(repos, *type + "/" + (r.vars.count("repo_id") ? r.vars.at("repo_id") : std::string()));
  if (!repo) return base::Fail(repo.error());
  // Asked before anything about the repository is looked up, so a write without a token gets 401
  // whether or not the repository exists.
  if (writing && !r.principal.authenticated()) return base::Fail(base::errUnauthorized());
  // Read rights are enough here even for a write: anyone who can read a repository may open a
  // discussion or comment. Actions that need more check writer, the author, or both.
  if (auto err = allowed(repos, r, *repo, permissions::Right::kRead)) return base::Fail(err);
  auto kind = repos.classifyRepo(*repo);
  if (!kind) return base::Fail(kind.error());
  // The discussions of a mirrored repository are not held here. A write is told that the
  // repository is read-only, a read that there is nothing to find.
  if (*kind == catalogue::repoKind::kMirrored) {
    if (writing) return base::Fail(mirroredIsReadOnly(*repo));
    return base::Fail(repoNotFound(*repo));
  }
  auto exists = hasRepo(repos, *repo);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(repoNotFound(*repo));
  // A repository being deleted or moved takes no change (as it takes no
  // commit): its discussions are being removed or copied.
  if (writing && marks && marks->covers(repos.keys().discussionsPrefix(*repo))) return base::Fail(repoNotFound(*repo));
  // repo is moved from here, so the line below must use t.repo.
  DiscussionRoute t{std::move(*repo), false};
  // allowed gives an empty error when the right is granted, hence the negation. A refusal is not
  // answered at this point; it only leaves writer false.
  if (r.principal.authenticated()) t.writer = !allowed(repos, r, t.repo, permissions::Right::kWrite);
  return t;
}

base::Error refusedToOthers(std::string_view what) {
  return base::Errorf("only its author or a writer of the repository may " + std::string(what),
                      base::Code::kPermissionDenied);
}

}  // namespace

// Models have no type segment in their page address, datasets do: number 7 of the model o/n is at
// "/o/n/discussions/7", of the dataset o/n at "/datasets/o/n/discussions/7", both after the
// endpoint.
std::string Discussions::url(const catalogue::RepoRef& repo, uint64_t num) const {
  return d_.endpoint + (repo.Type == "datasets" ? "/datasets/" : "/") + repo.ID + "/discussions/" +
         std::to_string(num);
}

// Opens a pull request onto the branch target, starting at the commit base. The base is stored
// with it and is what details and merge later compare both sides against, so it must be a commit
// id that can still be read as a snapshot. An empty description adds no event.
base::Result<commits::Discussion> Discussions::open(const catalogue::RepoRef& repo, const std::string& target,
                                                    const std::string& base, const std::string& title,
                                                    const std::string& description,
                                                    const std::string& author) const {
  commits::Discussion d;
  d.title = title.substr(0, kMaxTitle);
  d.isPullRequest = true;
  d.author = author;
  d.createdAt = std::chrono::system_clock::now();
  d.target = target;
  d.base = base;
  if (!description.empty()) {
    auto first = commits::newEvent("comment", author);
    first.content = description.substr(0, kMaxComment);
    d.events.push_back(std::move(first));
  }
  // The pull request's ref is named by its number, which is known only once create has given one;
  // opening the ref is therefore handed over as a callback that receives the discussion made.
  return d_.store->create(repo, std::move(d), [&](const commits::Discussion& made) {
    return d_.revisions->openPullRequest(repo, made.num, base);
  });
}

// Takes back a pull request whose first commit failed: first its ref, then its discussion. The two
// steps do not depend on each other: a ref that cannot be removed is logged, and the discussion is
// removed all the same. Nothing is reported to the caller.
void Discussions::abandon(const catalogue::RepoRef& repo, uint64_t num) const {
  if (auto err = d_.revisions->removePullRequest(repo, num))
    TLOG("pull request " + std::to_string(num) + " of " + repo.str() + ": its ref stays: " + err.text());
  if (auto err = d_.store->remove(repo, num))
    TLOG("pull request " + std::to_string(num) + " of " + repo.str() + " stays: " + err.text());
  TLOG("pull request " + std::to_string(num) + " of " + repo.str() + " taken back: its first commit failed");
}

// Decides whether who may push to the pull request's ref; an empty error means yes. A number that
// is unknown or belongs to a plain discussion answers as a missing revision, since the caller
// named a ref and not a discussion.
base::Error Discussions::mayPush(const catalogue::RepoRef& repo, uint64_t num, const web::Principal& who) const {
  auto d = d_.store->get(repo, num);
  if (!d) return d.error().code() == base::Code::kNotFound ? revisionNotFound(repo, commits::pullRequestRef(num))
                                                             : d.error();
  if (!d->isPullRequest) return revisionNotFound(repo, commits::pullRequestRef(num));
  // Comes before the question of who is pushing: a closed or merged pull request takes no commits,
  // not even from its author or a writer.
  if (d->status != "open")
    return base::Wrap(errNotOpen(), base::Errorf("pull request " + std::to_string(num) + " is " + d->status));
  // The author may push without write rights to the repository. This is what lets a reader propose
  // a change; the target branch itself still needs a writer to merge.
  if (d->author == authorOf(who)) return {};
  if (!allowed(*d_.repos, who, repo, permissions::Right::kWrite)) return {};
  return refusedToOthers("push to this pull request");
}

// Records a commit on the pull request's timeline. It moves no ref and checks neither status nor
// rights, so mayPush has to be asked before the commit is made.
base::Error Discussions::addCommit(const catalogue::RepoRef& repo, uint64_t num, const commits::Commit& c) const {
  auto done = d_.store->update(repo, num, [&](commits::Discussion& d) {
    auto e = commits::newEvent("commit", c.author);
    e.oid = c.id;
    e.subject = c.title;
    d.events.push_back(std::move(e));
    return base::Error();
  });
  return done ? base::Error() : done.error();
}

void Discussions::list(web::ResponseWriter& w, web::Request& r) const {
  auto t = discussionRoute(*d_.repos, d_.marks.get(), r, false);
  if (!t) return reply::error(w, t.error());
  const std::string type = r.query("type"), status = r.query("status"), author = r.query("author");
  const std::string search = base::toLower(base::trimSpace(r.query("search")));
  // Unknown filter values are refused rather than ignored; otherwise a misspelt one would silently
  // list everything. An empty value and "all" both mean no filter.
  if (!type.empty() && type != "all" && type != "discussion" && type != "pull_request")
    return reply::error(w, base::Errorf("invalid type " + base::quote(type), base::Code::kInvalidArgument));
  if (!status.empty() && status != "all" && status != "open" && status != "closed" && status != "merged" &&
      status != "draft")
    return reply::error(w, base::Errorf("invalid status " + base::quote(status), base::Code::kInvalidArgument));
  // Pages count from 0, and a missing "p" is the first page.
  int64_t page = 0;
  if (const std::string p = r.query("p"); !p.empty()) {
    auto n = base::parseCount(p);
    if (!n) return reply::error(w, base::Errorf("invalid page " + base::quote(p), base::Code::kInvalidArgument));
    page = *n;
  }
  auto all = d_.store->list(t->repo);
  if (!all) return reply::error(w, all.error());
  // Points into all, which must therefore stay alive and unchanged until the answer is built.
  std::vector<const commits::Discussion*> kept;
  for (const auto& d : *all) {
    if (type == "discussion" && d.isPullRequest) continue;
    if (type == "pull_request" && !d.isPullRequest) continue;
    // "closed" lists what is no longer open (merged too), as on the Hub.
    if (status == "open" && d.status != "open") continue;
    // Compares with "open" rather than "closed", so drafts and merged pull requests are listed
    // here as well.
    if (status == "closed" && d.status == "open") continue;
    if ((status == "merged" || status == "draft") && d.status != status) continue;
    if (!author.empty() && d.author != author) continue;
    if (!search.empty() && base::toLower(d.title).find(search) == std::string::npos) continue;
    kept.push_back(&d);
  }
  std::reverse(kept.begin(), kept.end());  // newest first
  // Bounded by the number kept, so a page past the end is empty and not an error. With 120 kept,
  // p=2 starts at 100 and lists 20; p=3 would start at 150, is brought back to 120 and lists none.
  const size_t start = std::min(kept.size(), static_cast<size_t>(page) * kDiscussionPage);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (size_t i = start; i < kept.size() && i < start + kDiscussionPage; ++i) items.push_back(summaryJSON(t->repo, *kept[i]));
  size_t closed = 0;
  // Counted over all discussions, whatever the filters, while "count" is the number that passed
  // the filters, on all pages together.
  for (const auto& d : *all) closed += d.status != "open";
  reply::json(w, 200,
              {{"discussions", std::move(items)},
               {"count", kept.size()},
               {"start", start},
               {"numClosedDiscussions", closed}});
}

// Opens a discussion, or with "pullRequest" true a pull request that has no changes yet. Any
// caller who may read the repository and has a token may do either.
void Discussions::create(web::ResponseWriter& w, web::Request& r) const {
  auto t = discussionRoute(*d_.repos, d_.marks.get(), r, true);
  if (!t) return reply::error(w, t.error());
  auto doc = bodyOf(r);
  if (!doc) return reply::error(w, doc.error());
  auto title = textMember(*doc, "title", kMaxTitle, true);
  if (!title) return reply::error(w, title.error());
  auto description = textMember(*doc, "description", kMaxComment, false);
  if (!description) return reply::error(w, description.error());
  bool pullRequest = false;
  if (auto err = entities::takeMember(*doc, "pullRequest", pullRequest)) return reply::error(w, err);
  const std::string author = authorOf(r.principal);

  // Holds an error until one of the two branches below replaces it.
  base::Result<commits::Discussion> made = base::Fail(base::errNotFound());
  if (pullRequest) {
    // An empty pull request onto main, at its head.
    auto main = customSnapshot(*d_.repos, *d_.revisions, t->repo, std::string(commits::kMainBranch));
    // The head of main becomes the base, so main must have a commit to start from; without one the
    // lookup's error is the answer and nothing is created.
    if (!main) return reply::error(w, main.error());
    made = open(t->repo, std::string(commits::kMainBranch), main->commit->id, *title, *description, author);
  } else {
    commits::Discussion d;
    d.title = *title;
    d.author = author;
    d.createdAt = std::chrono::system_clock::now();
    if (!description->empty()) {
      auto first = commits::newEvent("comment", author);
      first.content = *description;
      d.events.push_back(std::move(first));
    }
    made = d_.store->create(t->repo, std::move(d));
  }
  if (!made) return reply::error(w, made.error());
  TLOG(std::string(pullRequest ? "pull request " : "discussion ") + std::to_string(made->num) + " opened on " +
       t->repo.str() + " by " + author);
  nlohmann::ordered_json answer = summaryJSON(t->repo, *made);
  answer["url"] = url(t->repo, made->num);
  // The ref to push the commits to; a plain discussion has none, so the member is left out.
  if (pullRequest) answer["pullRequestRevision"] = commits::pullRequestRef(made->num);
  reply::json(w, 200, answer);
}

// Answers one discussion with all its events and, for a pull request, its conflicts and on request
// its diff. Trouble reading the commits does not fail the answer: the conversation is still sent,
// with no diff and an empty list of conflicts.
void Discussions::details(web::ResponseWriter& w, web::Request& r) const {
  auto t = discussionRoute(*d_.repos, d_.marks.get(), r, false);
  if (!t) return reply::error(w, t.error());
  auto num = numOf(r);
  if (!num) return reply::error(w, num.error());
  auto d = d_.store->get(t->repo, *num);
  if (!d) {
    if (d.error().code() == base::Code::kNotFound) return reply::error(w, discussionNotFound(t->repo, *num));
    return reply::error(w, d.error());
  }
  nlohmann::ordered_json answer = summaryJSON(t->repo, *d);
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : d->events) events.push_back(eventJSON(e));
  answer["events"] = std::move(events);
  answer["locked"] = false;
  if (d->isPullRequest) {
    nlohmann::ordered_json changes = {{"base", "refs/heads/" + d->target}};
    if (!d->mergeCommit.empty()) changes["mergeCommitId"] = d->mergeCommit;
    answer["changes"] = std::move(changes);
    // The default, kept when the pull request is no longer open or when a side cannot be read. An
    // empty list therefore does not prove that a merge will succeed; merge computes its own plan.
    answer["filesWithConflicts"] = nlohmann::ordered_json::array();
    // The changes of the pull request from where it started; while open,
    // the paths its target changed too.
    auto head = d_.revisions->snapshot(t->repo, commits::pullRequestRef(d->num));
    auto from = d_.revisions->snapshot(t->repo, d->base);
    // Only what differs is read: directories both sides share are skipped.
    base::Result<commits::TreeDiff> theirs =
        head && from ? changesBetween(*from->tree, *head->tree) : base::Fail(head ? from.error() : head.error());
    // theirs holds a value only if both snapshots were read, which is why from can be used inside
    // without another check.
    if (theirs) {
      const auto changes = commits::changesOf(theirs->before, theirs->after);
      if (d->status == "open") {
        if (auto target = d_.revisions->snapshot(t->repo, "refs/heads/" + d->target)) {
          if (auto ours = changesBetween(*from->tree, *target->tree)) {
            // Only the conflicts of the plan are used; nothing is written by looking at a pull
            // request.
            auto plan = commits::mergeOf(*ours, *theirs);
            answer["filesWithConflicts"] = plan.conflicts;
          }
        }
      }
      const std::string diff = r.query("diff");
      if (!diff.empty() && diff != "0" && diff != "false") {
        // The lines of small text files (and LFS pointers), a bounded number.
        size_t reads = 0;
        // Left empty when there is no d_.contents; diffText is then handed no way to read lines.
        commits::TextOf textOf;
        if (d_.contents)
          textOf = [&](const commits::Entry& e) -> std::optional<std::string> {
            if (e.lfs && commits::isSha256(e.sha256)) return commits::lfsPointer(e.sha256, e.size);
            // The size is tested first, so large files do not use up the count. The 100th file is
            // still read; from the 101st on there is no text, while the changes themselves are all
            // still passed to diffText.
            if (e.size > static_cast<int64_t>(kMaxDiffFileBytes) || ++reads > kMaxDiffFiles) return std::nullopt;
            auto text = d_.contents->read(r.ctx, t->repo, e, kMaxDiffFileBytes);
            if (!text) return std::nullopt;
            return std::move(*text);
          };
        answer["diff"] = commits::diffText(changes, textOf);
      }
    } else {
      TLOG("pull request " + std::to_string(d->num) + " of " + t->repo.str() + ": its commits cannot be read: " +
           theirs.error().text());
    }
  }
  reply::json(w, 200, answer);
}

// Carries out the {action} of a discussion: comment, title, status or merge; any other action is
// 404. Commenting is open to every caller who passed discussionRoute, renaming and closing to the
// author and writers, merging to writers only.
void Discussions::change(web::ResponseWriter& w, web::Request& r) const {
  auto t = discussionRoute(*d_.repos, d_.marks.get(), r, true);
  if (!t) return reply::error(w, t.error());
  auto num = numOf(r);
  if (!num) return reply::error(w, num.error());
  auto doc = bodyOf(r);
  if (!doc) return reply::error(w, doc.error());
  const std::string action = r.vars["action"];
  const std::string caller = authorOf(r.principal);
  const bool writer = t->writer;

  auto answer = [&](const char* member, base::Result<commits::Discussion> done) {
    if (!done) {
      // A kNotFound can have several causes, so the text tells whether the discussion itself is
      // missing. An error that a callback below returns with another wording is passed on as it
      // is.
      if (done.error().code() == base::Code::kNotFound && done.error().text().starts_with("discussion"))
        return reply::error(w, discussionNotFound(t->repo, *num));
      return reply::error(w, done.error());
    }
    // The event this change added: the last one.
    reply::json(w, 200, {{member, done->events.empty() ? nlohmann::ordered_json() : eventJSON(done->events.back())}});
  };

  if (action == "comment") {
    auto text = textMember(*doc, "comment", kMaxComment, true);
    if (!text) return reply::error(w, text.error());
    return answer("newMessage", d_.store->update(t->repo, *num, [&](commits::Discussion& d) {
      auto e = commits::newEvent("comment", caller);
      e.content = *text;
      d.events.push_back(std::move(e));
      return base::Error();
    }));
  }
  if (action == "title") {
    auto title = textMember(*doc, "title", kMaxTitle, true);
    if (!title) return reply::error(w, title.error());
    return answer("newTitle", d_.store->update(t->repo, *num, [&](commits::Discussion& d) {
      // Checked inside the update because the author is known only from the stored discussion.
      if (d.author != caller && !writer) return refusedToOthers("rename it");
      auto e = commits::newEvent("title-change", caller);
      // The old title has to be taken before the next lines overwrite it.
      e.from = d.title;
      e.to = *title;
      d.title = *title;
      d.events.push_back(std::move(e));
      return base::Error();
    }));
  }
  if (action == "status") {
    std::string status;
    if (auto err = entities::takeMember(*doc, "status", status)) return reply::error(w, err);
    if (status != "open" && status != "closed")
      return reply::error(w, base::Errorf("status must be \"open\" or \"closed\"", base::Code::kInvalidArgument));
    auto comment = textMember(*doc, "comment", kMaxComment, false);
    if (!comment) return reply::error(w, comment.error());
    return answer("newStatus", d_.store->update(t->repo, *num, [&](commits::Discussion& d) {
      if (d.author != caller && !writer) return refusedToOthers("close or reopen it");
      // A merge has already changed the target branch, so its status is final.
      if (d.status == "merged")
        return base::Errorf("a merged pull request cannot be closed or reopened", base::Code::kInvalidArgument);
      if (d.status == status) return base::Errorf("it is " + status + " already", base::Code::kInvalidArgument);
      // The comment goes in before the status event: answer tells the last event as "newStatus",
      // and that must be the status change.
      if (!comment->empty()) {
        auto c = commits::newEvent("comment", caller);
        c.content = *comment;
        d.events.push_back(std::move(c));
      }
      auto e = commits::newEvent("status-change", caller);
      e.status = status;
      d.status = status;
      d.events.push_back(std::move(e));
      return base::Error();
    }));
  }
  if (action == "merge") {
    if (!writer) {
      // The right is asked for again only to get the fitting error to answer with, since the route
      // kept just a yes or no.
      if (auto err = allowed(*d_.repos, r, t->repo, permissions::Right::kWrite)) return reply::error(w, err);
    }
    auto comment = textMember(*doc, "comment", kMaxComment, false);
    if (!comment) return reply::error(w, comment.error());
    return merge(w, t->repo, *num, caller, *comment);
  }
  reply::error(w, base::errNotFound());
}

// Brings the pull request's changes onto its target branch and then marks it merged. The target
// either moves straight to the pull request's head or gets a merge commit; merged holds the
// resulting commit id and, while empty, means no attempt has succeeded. Each attempt reads both
// heads again, so that a commit landing meanwhile on either side is taken into account. The
// caller's write right must have been checked before, as change does.
void Discussions::merge(web::ResponseWriter& w, const catalogue::RepoRef& repo, uint64_t num,
                        const std::string& caller, const std::string& comment) const {
  auto d = d_.store->get(repo, num);
  if (!d) {
    if (d.error().code() == base::Code::kNotFound) return reply::error(w, discussionNotFound(repo, num));
    return reply::error(w, d.error());
  }
  if (!d->isPullRequest) return reply::error(w, errNotPullRequest());
  if (d->status != "open")
    return reply::error(w, base::Wrap(errNotOpen(), base::Errorf("pull request " + std::to_string(num) + " is " +
                                                                 d->status)));
  const std::string ref = commits::pullRequestRef(num);
  auto from = d_.revisions->snapshot(repo, d->base);
  if (!from) return reply::error(w, from.error());
  // The files where the pull request started, read when a merge needs them.

  std::string merged;
  bool fastForward = true;
  for (int attempt = 0; attempt < kMergeAttempts && merged.empty(); ++attempt) {
    auto head = d_.revisions->snapshot(repo, ref);
    if (!head) return reply::error(w, head.error());
    auto target = d_.revisions->snapshot(repo, "refs/heads/" + d->target);
    if (!target) {
      if (target.error().is(commits::errRevisionNotFound()))
        return reply::error(w, revisionNotFound(repo, d->target));
      return reply::error(w, target.error());
    }
    if (head->commit->id == target->commit->id) {
      merged = head->commit->id;  // nothing to bring
      break;
    }
    // The target still where the pull request started: it moves to the
    // pull request's head, unless it moved meanwhile.
    if (fastForward && target->commit->id == d->base && !target->commit->legacy) {
      auto err = d_.flow->advance(base::Context::SharedBackground(), repo, d->target, d->base, head->commit->id);
      if (!err) {
        merged = head->commit->id;
        break;
      }
      if (!err.is(commits::errBranchMoved())) return reply::error(w, err);
      // The target has left the base, so the remaining attempts go by way of a merge commit. The
      // lost race uses up one of the kMergeAttempts.
      fastForward = false;
      continue;
    }
    auto ours = changesBetween(*from->tree, *target->tree);
    if (!ours) return reply::error(w, ours.error());
    auto theirs = changesBetween(*from->tree, *head->tree);
    if (!theirs) return reply::error(w, theirs.error());
    // A three-way merge: both sides are compared with the base, and the plan holds what is still
    // to be applied to the target, or the paths where the two sides clash.
    auto plan = commits::mergeOf(*ours, *theirs);
    // A conflict ends the merge at once, since trying again would not resolve it. The paths are
    // given both in the text and as a member of their own for clients.
    if (!plan.conflicts.empty()) {
      std::string names;
      for (const auto& p : plan.conflicts) names += (names.empty() ? "" : ", ") + p;
      return reply::error(w,
                          base::Errorf("the pull request conflicts with " + d->target + " in: " + names,
                                       base::Code::kAlreadyExists),
                          {{"filesWithConflicts", plan.conflicts}});
    }
    // Everything the pull request changed is on the target already (a
    // merge of it that just landed, or the same changes made there): the
    // target stays, no empty commit.
    if (plan.operations.empty()) {
      merged = target->commit->id;
      break;
    }
    commits::CommitRequest req;
    req.branch = d->target;
    req.operations = std::move(plan.operations);
    req.title = "Merge pull request #" + std::to_string(num) + ": " + d->title;
    req.author = caller;
    // The plan was made against this very commit. If the target has moved since, the commit fails
    // with errBranchMoved and the loop plans again, rather than applying operations meant for an
    // older tree.
    req.expectedParent = target->commit->id;
    // Records the pull request's head as the other side of the merge. With base A, target at B and
    // head at C, the new commit follows B and names C here.
    req.mergeParent = head->commit->id;
    auto made = d_.flow->commit(base::Context::SharedBackground(), repo, req);
    if (made) {
      merged = (*made)->id;
      break;
    }
    if (!made.error().is(commits::errBranchMoved())) {
      if (made.error().is(commits::errRepositoryGone())) return reply::error(w, repoNotFound(repo));
      // Operations that the target cannot take are answered with the same code as a conflict: the
      // request was well formed, but the branch's state does not allow the merge.
      if (made.error().code() == base::Code::kInvalidArgument || made.error().code() == base::Code::kNotFound)
        return reply::error(w, base::Errorf("the pull request cannot be merged into " + d->target + ": " +
                                                made.error().text(),
                                            base::Code::kAlreadyExists));
      return reply::error(w, made.error());
    }
  }
  // Reached with nothing merged only when every attempt lost its race; the target is as the other
  // commits left it, and the caller may simply repeat the request.
  if (merged.empty())
    return reply::error(w, base::Errorf(d->target + " kept moving; try again", base::Code::kUnavailable));

  // Runs only after the target has the changes, so "merged" is never recorded for a merge that
  // failed. If this update fails, the branch keeps the changes, and a repeated merge finds nothing
  // left to bring and gets here again.
  auto done = d_.store->update(repo, num, [&](commits::Discussion& now) {
    // Merged at once elsewhere: that merge stands, told once.
    if (now.status == "merged") return base::Error();
    if (!comment.empty()) {
      // Placed before the status event, as in change, so that the event told as "newStatus" is the
      // merge.
      auto c = commits::newEvent("comment", caller);
      c.content = comment;
      now.events.push_back(std::move(c));
    }
    auto e = commits::newEvent("status-change", caller);
    e.status = "merged";
    now.status = "merged";
    now.mergeCommit = merged;
    now.events.push_back(std::move(e));
    return base::Error();
  });
  if (!done) return reply::error(w, done.error());
  TLOG("pull request " + std::to_string(num) + " of " + repo.str() + " merged into " + d->target + " at " +
       done->mergeCommit);
  // The commit id comes from the stored discussion and not from merged: when another merge was
  // recorded first, it is that one's commit that is told.
  reply::json(w, 200, {{"newStatus", eventJSON(done->events.back())}, {"mergeCommitId", done->mergeCommit}});
}

// Edits or hides one comment of a discussion. The action "edit" needs new content; every other
// action that reaches this handler hides the comment and ignores the body's members.
void Discussions::changeComment(web::ResponseWriter& w, web::Request& r) const {
  auto t = discussionRoute(*d_.repos, d_.marks.get(), r, true);
  if (!t) return reply::error(w, t.error());
  auto num = numOf(r);
  if (!num) return reply::error(w, num.error());
  auto doc = bodyOf(r);
  if (!doc) return reply::error(w, doc.error());
  const std::string action = r.vars["action"], id = r.vars["comment"];
  const std::string caller = authorOf(r.principal);
  const bool writer = t->writer;
  std::string content;
  if (action == "edit") {
    auto text = textMember(*doc, "content", kMaxComment, true);
    if (!text) return reply::error(w, text.error());
    content = *text;
  }
  // Filled inside the update: the comment changed may be anywhere among the events, so the last
  // event of the result cannot stand for it as it does in change.
  commits::DiscussionEvent changed;
  auto done = d_.store->update(t->repo, *num, [&](commits::Discussion& d) {
    commits::DiscussionEvent* e = d.event(id);
    // Events of other types have ids too, but they are records of what happened and cannot be
    // edited or hidden.
    if (!e || e->type != "comment") return base::Errorf("no such comment", base::Code::kNotFound);
    if (action == "edit") {
      // Stricter than hiding: a writer may hide someone else's comment but not put words in their
      // mouth.
      if (e->author != caller)
        return base::Errorf("only its author may edit a comment", base::Code::kPermissionDenied);
      if (e->hidden) return base::Errorf("a hidden comment cannot be edited", base::Code::kInvalidArgument);
      // The old text is saved before it is overwritten. The size of this list is what eventJSON
      // reports as the number of edits.
      e->history.push_back(e->content);
      e->content = content;
      e->edited = true;
    } else {
      if (e->author != caller && !writer) return refusedToOthers("hide this comment");
      // What was hidden is gone for good, as on the Hub.
      e->content = "This comment has been hidden";
      // Earlier versions would still show the hidden text through the history in eventJSON, so
      // they go as well; numEdits falls back to 0.
      e->history.clear();
      e->hidden = true;
    }
    e->updatedAt = std::chrono::system_clock::now();
    // Copied last, so that the answer carries the new text, flags and time.
    changed = *e;
    return base::Error();
  });
  if (!done) {
    if (done.error().code() == base::Code::kNotFound && done.error().text().starts_with("discussion"))
      return reply::error(w, discussionNotFound(t->repo, *num));
    return reply::error(w, done.error());
  }
  reply::json(w, 200, {{"updatedComment", eventJSON(changed)}});
}

}  // namespace hub
