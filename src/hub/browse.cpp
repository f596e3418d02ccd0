#include "hub/browse.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "entities/json.h"
#include "commits/tree.h"
#include "hub/common.h"
#include "hub/paging.h"
#include "hub/tree_items.h"
#include "hub/upstream_answers.h"
#include "web/url.h"

namespace hub {

namespace {

// Trees are always paged, as the Hub pages them: 1,000 items a page, 50
// with expand (each item's last commit is looked up), and no page holds
// more than 1,000 whatever the limit asks. Unpaged, a recursive tree of
// 100,000 files cost 70 to 180 MiB per request.
constexpr size_t kMaxTreePageSize = 1000;
constexpr size_t kDefaultExpandedTreePageSize = 50;
// Commits per page of a history without a limit, and the most one may ask.
constexpr size_t kDefaultCommitPage = 50;
// A larger limit is lowered to this value, not refused.
constexpr size_t kMaxCommitPage = 1000;
// Stored files per page of the stored route.
constexpr size_t kMaxStoredPageSize = 1000;

// Covers calls that got no answer and bodies that could not be read; an answer with a failure
// status goes through upstreamFailure instead.
BASE_DEFINE_ERROR(errUpstreamFailed, "the upstream hub failed", base::Code::kBadGateway)

// The repository and revision of a browse route, with the rest of the path
// after the revision: nullopt once an error has been answered.
struct Target {
  catalogue::RepoRef repo;
  // Not empty once targetOf has returned, since the main branch stands in for a missing one.
  std::string revision;
  std::string rest;
};

// The repository of a route: "{org}/{repo_id}" or "{repo_id}", in the
// route's {type}, or the type the path names.
base::Result<catalogue::RepoRef> repoOfRoute(catalogue::Repos& repos, const web::Request& r) {
  // A variable the route lacks reads as an empty string, so one function serves routes with and
  // without {type}.
  auto get = [&](const char* name) {
    auto it = r.vars.find(name);
    return it == r.vars.end() ? std::string() : it->second;
  };
  auto type = routeType(get("type"));
  if (!type) return base::Fail(type.error());
  const std::string id = get("repo_id");
  if (id.empty()) return base::Fail(base::Errorf("missing repository", base::Code::kInvalidArgument));
  return parseRepo(repos, *type + "/" + id);
}

// `wholeRevision`: the route ends with its revision (paths-info, commits),
// which is then all of the path after the marker; otherwise a path may
// follow the revision's first segment.
std::optional<Target> targetOf(catalogue::Repos& repos, web::ResponseWriter& w, const web::Request& r,
                               bool wholeRevision = false) {
  auto repo = repoOfRoute(repos, r);
  if (!repo) {
    reply::error(w, repo.error());
    return std::nullopt;
  }
  // "api", the type, the id's segments, then the marker.
  const size_t before = 2 + base::split(repo->ID, '/').size();
  auto at = revisionAfter(r, before);
  Target t{std::move(*repo), at ? at->revision : std::string(), at ? at->rest : std::string()};
  if (wholeRevision) {
    t.revision = wholeRevisionAfter(r, before).value_or("");
    t.rest.clear();
  }
  if (t.revision.empty()) t.revision = std::string(commits::kMainBranch);
  base::Error err = catalogue::validateRevision(t.revision);
  if (!err) err = validateRepoPath(t.rest);
  if (!err) err = allowed(repos, r, t.repo, permissions::Right::kRead);
  if (err) {
    reply::error(w, err);
    return std::nullopt;
  }
  return t;
}

// The hub:: qualifier is needed: inside this namespace the plain name finds this two-argument
// overload and hides the shared one.
base::Result<commits::Snapshot> customSnapshot(const Browse::Deps& d, const Target& t) {
  return hub::customSnapshot(*d.repos, *d.revisions, t.repo, t.revision);
}

// Last commits of an expanded answer, read once each.
class LastCommits {
 public:
  // Keeps a reference to revisions and a copy of the repository. Handlers create one per request,
  // so nothing cached outlives the answer.
  LastCommits(commits::Revisions& revisions, catalogue::RepoRef repo)
      : revisions_(revisions), repo_(std::move(repo)) {}

  // A commit that can't be read is remembered as nullopt, so it is not looked up again for each
  // file that names it.
  std::optional<CommitSummary> summary(const std::string& id) {
    auto it = seen_.find(id);
    if (it == seen_.end()) {
      std::optional<CommitSummary> s;
      if (auto c = revisions_.commit(repo_, id))
        s = CommitSummary{(*c)->id, (*c)->title, commits::hubDate((*c)->date)};
      it = seen_.emplace(id, std::move(s)).first;
    }
    return it->second;
  }
  // An unreadable commit ranks below each readable one, and two unreadable ones, like two equal
  // dates, are not newer than each other. That keeps the order strict: a pair can't be newer both
  // ways.
  bool newer(const std::string& a, const std::string& b) {
    auto sa = summary(a), sb = summary(b);
    if (!sa || !sb) return static_cast<bool>(sa);
    return sa->date > sb->date;
  }

 private:
  commits::Revisions& revisions_;
  catalogue::RepoRef repo_;
  std::unordered_map<std::string, std::optional<CommitSummary>> seen_;
};

// A tree cursor names its repository and the key of the page's last item
// (its path, a directory's followed by "/": "models/team/big\ndir/"), so
// that a cursor made for one listing cannot be passed to another
// repository's; paths hold no control characters.
std::string treeCursor(const catalogue::RepoRef& repo, std::string_view path) {
  return repo.str() + "\n" + std::string(path);
}

base::Result<std::string> treePosition(const catalogue::RepoRef& repo, std::string_view cursor) {
  const size_t nl = cursor.find('\n');
  if (nl == std::string_view::npos || cursor.substr(0, nl) != repo.str())
    return base::Fail(base::Invalid("invalid cursor: not one of this repository's tree"));
  const std::string_view path = cursor.substr(nl + 1);
  if (auto err = validateRepoPath(path)) return base::Fail(base::Invalid("invalid cursor: " + err.text()));
  return std::string(path);
}

// Tree and paths-info failures begin with this text, refs and commits failures with the next one.
constexpr std::string_view kListingFailure = "received remote response: ";
constexpr std::string_view kHubFailure = "HFHub returned error: ";

// "True" and "TRUE" count as well; other values, "1" included, are false.
bool queryTrue(const web::Request& r, std::string_view key) { return base::equalsIgnoreCase(r.query(key), "true"); }

// An upstream answer passed on: the body as it came, with its next-page link
// pointed at this server (the upstream hub pages long answers whether asked
// or not); failure statuses keep their meaning and Hub code.
// Failure texts begin with `failurePrefix`, the words each route has long
// used.
void answerProxied(const Browse::Deps& d, web::ResponseWriter& w, const std::string& url,
                   base::Result<std::unique_ptr<upstream::Response>> resp, std::string_view failurePrefix,
                   std::string_view notFoundCode) {
  if (!resp) return reply::error(w, base::Wrap3(errUpstreamFailed(), url, resp.error()));
  auto body = readUpstreamBody(**resp);
  if (!body) return reply::error(w, base::Wrap3(errUpstreamFailed(), url, body.error()));
  const int status = (*resp)->status;
  if (status != 200) return reply::error(w, upstreamFailure(**resp, std::string(failurePrefix) + *body, notFoundCode));
  if (std::string link = (*resp)->headers.get("Link"); !link.empty())
    if (std::string next = rewriteNextLink(link, d.hub->baseURL(), d.endpoint); !next.empty())
      w.header().set("Link", next);
  reply::jsonBytes(w, 200, *body);
}

// The paths of a paths-info request: the "paths" form fields (of the query
// and a form body; each may hold several paths separated by ","), or the
// "paths" list of a JSON body {"paths":[...],"expand":...}; whether expand
// was asked for.
struct PathsRequest {
  // Query paths come first, then those of the body, with repeats kept.
  std::vector<std::string> paths;
  bool expand = false;
};

base::Result<PathsRequest> pathsRequestOf(web::Request& r) {
  auto invalid = [](std::string text) {
    return base::Fail(base::Errorf(std::move(text), base::Code::kInvalidArgument));
  };
  PathsRequest req;
  auto addFormValues = [&](std::string_view query) {
    for (const auto& [key, value] : web::parseQuery(query)) {
      if (key == "paths")
        for (auto& p : base::split(value, ',')) req.paths.push_back(std::move(p));
      if (key == "expand") req.expand = base::equalsIgnoreCase(value, "true");
    }
  };
  addFormValues(r.rawQuery);
  const std::string contentType = base::toLower(r.header("Content-Type"));
  if (contentType.find("json") != std::string::npos) {
    auto body = readBody(r, kMaxJSONBody);
    if (!body) return base::Fail(body.error());
    auto parsed = entities::unmarshal(*body);
    if (!parsed || !parsed->is_object()) return invalid("invalid request body: want a JSON object");
    const nlohmann::json& doc = *parsed;
    if (auto it = doc.find("paths"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return invalid("invalid request body: \"paths\" is not a list of strings");
      for (const auto& p : *it) {
        if (!p.is_string()) return invalid("invalid request body: \"paths\" is not a list of strings");
        req.paths.push_back(p.get<std::string>());
      }
    }
    if (auto it = doc.find("expand"); it != doc.end() && it->is_boolean()) req.expand = it->get<bool>();
  } else if (base::startsWith(contentType, "application/x-www-form-urlencoded")) {
    auto body = readBody(r, kMaxJSONBody);
    if (!body) return base::Fail(body.error());
    addFormValues(*body);
  }
  if (req.paths.size() > Browse::kMaxPathsPerCall)
    return base::Fail(base::Errorf("paths-info takes at most " + std::to_string(Browse::kMaxPathsPerCall) +
                                       " paths per call, not " + std::to_string(req.paths.size()),
                                   base::Code::kTooLarge));
  for (const auto& p : req.paths)
    if (auto err = validateRepoPath(p)) return base::Fail(err);
  return req;
}

// A key directly below the prefix names a file there; deeper keys and the
// listing's common prefixes ("sub/") do not.
bool directlyBelow(std::string_view key, std::string_view prefix) {
  // With prefix "a/", "a/b" passes, while "a/b/c", "a/sub/" and "a/" itself do not. An empty
  // prefix selects the top level.
  if (!base::startsWith(key, prefix) || key.size() == prefix.size()) return false;
  return key.find('/', prefix.size()) == std::string_view::npos;
}

}  // namespace

void Browse::tree(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto t = targetOf(*d_.repos, w, r);
  if (!t) return;
  auto page = pageRequestFrom(r);
  if (!page) return reply::error(w, page.error());

  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    auto [hash, ok] = d_.repos->resolveBranchToCommitHash(t->repo, t->revision);
    std::string url = d_.hub->treeURL(t->repo.Type, t->repo.ID, ok ? hash : t->revision, t->rest);
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    return answerProxied(d_, w, url, d_.hub->GetFileFromHFHub(r.headers, url), kListingFailure, reply::kEntryNotFound);
  }

  const bool expand = queryTrue(r, "expand");
  std::string after;
  if (page->cursor) {
    auto position = treePosition(t->repo, *page->cursor);
    if (!position) return reply::error(w, position.error());
    after = std::move(*position);
  }
  const size_t size = std::min(
      page->limit > 0 ? page->limit : (expand ? kDefaultExpandedTreePageSize : kMaxTreePageSize), kMaxTreePageSize);
  auto snap = customSnapshot(d_, *t);
  if (!snap) return reply::error(w, snap.error());
  LastCommits last(*d_.revisions, t->repo);
  CommitOrder newer;
  if (expand) newer = [&last](const std::string& a, const std::string& b) { return last.newer(a, b); };
  auto listed = treePage(*snap->tree, snap->commit->id, t->rest, queryTrue(r, "recursive"), after, size, newer);
  if (!listed) {
    if (listed.error().code() != base::Code::kNotFound) return reply::error(w, listed.error());
    return reply::error(w, entryNotFound(t->repo, t->revision, t->rest));
  }
  if (listed->more) w.header().set("Link", nextPageLink(d_.endpoint, r, treeCursor(t->repo, listed->last)));

  CommitLookup lookup;
  if (expand) lookup = [&last](const std::string& id) { return last.summary(id); };
  reply::JsonStream out(w, 200);
  out.text.push_back('[');
  for (size_t i = 0; i < listed->items.size(); ++i) {
    if (i) out.text.push_back(',');
    appendTreeItem(out.text, listed->items[i], lookup);
    if (out.flushIfFull()) return;
  }
  out.text.push_back(']');
  (void)out.finish();
}

void Browse::pathsInfo(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto t = targetOf(*d_.repos, w, r, true);
  if (!t) return;
  // Bad input is refused before anything is looked up.
  auto req = pathsRequestOf(r);
  if (!req) return reply::error(w, req.error());

  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    auto [hash, ok] = d_.repos->resolveBranchToCommitHash(t->repo, t->revision);
    const std::string url = d_.hub->pathsInfoURL(t->repo.Type, t->repo.ID, ok ? hash : t->revision);
    std::string form;
    for (const auto& p : uniqueNonEmpty(req->paths)) {
      if (!form.empty()) form.push_back('&');
      form += "paths=" + base::percentEncode(p, "-._~");
    }
    if (req->expand) form += std::string(form.empty() ? "" : "&") + "expand=true";
    // The form goes upstream as a form, also when the client sent JSON.
    base::Headers headers = r.headers;
    headers.del("Content-Type");
    return answerProxied(d_, w, url, d_.hub->postForm(headers, url, form), kListingFailure, reply::kEntryNotFound);
  }

  auto snap = customSnapshot(d_, *t);
  if (!snap) return reply::error(w, snap.error());
  LastCommits last(*d_.revisions, t->repo);
  CommitOrder newer;
  CommitLookup lookup;
  if (req->expand) {
    newer = [&last](const std::string& a, const std::string& b) { return last.newer(a, b); };
    lookup = [&last](const std::string& id) { return last.summary(id); };
  }
  auto items = buildPathsInfo(*snap->tree, snap->commit->id, req->paths, newer);
  if (!items) return reply::error(w, items.error());
  reply::jsonBytes(w, 200, encodeTreeItems(*items, lookup));
}

void Browse::refs(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto repo = repoOfRoute(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  if (auto err = allowed(*d_.repos, r, *repo, permissions::Right::kRead)) return reply::error(w, err);
  auto kind = d_.repos->classifyRepo(*repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    std::string url = d_.hub->refsURL(repo->Type, repo->ID);
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    return answerProxied(d_, w, url, d_.hub->GetFileFromHFHub(r.headers, url), kHubFailure, reply::kRepoNotFound);
  }
  auto exists = d_.repos->hasAnyRecord(*repo);
  if (!exists) return reply::error(w, exists.error());
  if (!*exists) return reply::error(w, repoNotFound(*repo));
  auto refs = d_.revisions->refs(*repo);
  if (!refs) return reply::error(w, refs.error());
  // Branches an earlier version stored under the full names of conversion
  // and pull-request refs are listed as those.
  nlohmann::ordered_json branches = nlohmann::ordered_json::array(), tags = nlohmann::ordered_json::array(),
                         converts = nlohmann::ordered_json::array(), pulls = nlohmann::ordered_json::array();
  auto item = [](std::string name, std::string ref, const std::string& commit) {
    return nlohmann::ordered_json{{"name", std::move(name)}, {"ref", std::move(ref)}, {"targetCommit", commit}};
  };
  for (const auto& ref : refs->branches) {
    if (base::startsWith(ref.name, "refs/convert/"))
      converts.push_back(item(ref.name.substr(13), ref.name, ref.commit));
    else if (base::startsWith(ref.name, "refs/pr/"))
      pulls.push_back(item(ref.name.substr(8), ref.name, ref.commit));
    else
      branches.push_back(item(ref.name, "refs/heads/" + ref.name, ref.commit));
  }
  for (const auto& ref : refs->tags) tags.push_back(item(ref.name, "refs/tags/" + ref.name, ref.commit));
  for (const auto& ref : refs->pullRequests) pulls.push_back(item(ref.name.substr(8), ref.name, ref.commit));
  nlohmann::ordered_json answer = {{"branches", std::move(branches)}, {"tags", std::move(tags)},
                                   {"converts", std::move(converts)}};
  // The Python client asks with include_prs=1.
  auto asked = [&](std::string_view key) { return queryTrue(r, key) || r.query(key) == "1"; };
  if (asked("include_pull_requests") || asked("include_prs")) answer["pullRequests"] = std::move(pulls);
  reply::json(w, 200, answer);
}

void Browse::commits(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto t = targetOf(*d_.repos, w, r, true);
  if (!t) return;
  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    std::string url = d_.hub->repoURL(t->repo.Type, t->repo.ID) + "/commits/" +
                      base::percentEncode(t->revision, "-._~");
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    return answerProxied(d_, w, url, d_.hub->GetFileFromHFHub(r.headers, url), kHubFailure, reply::kRevisionNotFound);
  }
  auto page = pageRequestFrom(r);
  if (!page) return reply::error(w, page.error());
  const size_t limit = page->limit > 0 ? std::min(page->limit, kMaxCommitPage) : kDefaultCommitPage;
  auto exists = d_.repos->hasAnyRecord(t->repo);
  if (!exists) return reply::error(w, exists.error());
  if (!*exists) return reply::error(w, repoNotFound(t->repo));
  auto history = d_.revisions->history(t->repo, t->revision, page->cursor.value_or(""), limit);
  if (!history) {
    if (!history.error().is(commits::errRevisionNotFound())) return reply::error(w, history.error());
    return reply::error(w, revisionNotFound(t->repo, t->revision));
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : history->commits) {
    nlohmann::ordered_json authors = nlohmann::ordered_json::array();
    if (!c->author.empty()) authors.push_back({{"user", c->author}, {"avatar", ""}});
    list.push_back({{"id", c->id},
                    {"title", c->title},
                    {"message", c->message},
                    {"authors", std::move(authors)},
                    {"date", commits::hubDate(c->date)}});
  }
  if (!history->next.empty()) w.header().set("Link", nextPageLink(d_.endpoint, r, history->next));
  reply::json(w, 200, list);
}

void Browse::stored(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto t = targetOf(*d_.repos, w, r);
  if (!t) return;
  auto page = pageRequestFrom(r);
  if (!page) return reply::error(w, page.error());
  if (page->cursor)
    if (auto err = validateRepoPath(*page->cursor)) return reply::error(w, err);
  std::string dir = t->rest;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const size_t limit = page->limit > 0 ? std::min(page->limit, kMaxStoredPageSize) : kMaxStoredPageSize;

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::string lastPath;
  bool more = false;
  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind != catalogue::repoKind::kMirrored) {
    // Every file of a custom snapshot is in the bucket.
    auto snap = customSnapshot(d_, *t);
    if (!snap) return reply::error(w, snap.error());
    // The directory's own files, read a level at a time past its
    // directories; a directory that is none holds no files.
    std::string after = page->cursor.value_or("");
    for (bool done = false; !done;) {
      auto listed = snap->tree->list(dir, false, after, limit + 1);
      if (!listed) {
        if (listed.error().code() == base::Code::kNotFound) break;
        return reply::error(w, listed.error());
      }
      for (const auto& item : listed->items) {
        if (item.directory) continue;
        if (files.size() == limit) {
          more = true;
          break;
        }
        lastPath = item.file.path;
        files.push_back({{"path", item.file.path}, {"size", item.file.size}});
      }
      done = more || !listed->more || listed->items.empty();
      if (!done) after = listed->items.back().sortKey();
    }
    if (more) w.header().set("Link", nextPageLink(d_.endpoint, r, lastPath));
    return reply::json(w, 200, {{"kind", "custom"}, {"commit", snap->commit->id}, {"files", std::move(files)}});
  }

  auto [hash, ok] = d_.repos->resolveBranchToCommitHash(t->repo, t->revision);
  const std::string keyRevision = ok ? base::toLower(hash) : t->revision;
  const std::string revisionPrefix = d_.repos->keys().file(t->repo, keyRevision, "");
  const std::string prefix = revisionPrefix + (dir.empty() ? "" : dir + "/");
  store::ListOptions opts{prefix, false, page->cursor ? revisionPrefix + *page->cursor : std::string()};
  auto listing = d_.bucket->list(r.ctx, opts);
  for (;;) {
    auto entry = listing->next();
    if (!entry) return reply::error(w, entry.error());
    if (!*entry) break;
    if (!directlyBelow((*entry)->key, prefix)) continue;
    if (files.size() == limit) {
      more = true;
      break;
    }
    lastPath = (*entry)->key.substr(revisionPrefix.size());
    files.push_back({{"path", lastPath}, {"size", (*entry)->size}});
  }
  if (more) w.header().set("Link", nextPageLink(d_.endpoint, r, lastPath));
  nlohmann::ordered_json copying = nlohmann::ordered_json::array();
  for (const auto& key : d_.mirror->copyingUnder(prefix))
    if (directlyBelow(key, prefix)) copying.push_back(key.substr(revisionPrefix.size()));
  reply::json(w, 200,
              {{"kind", "mirrored"},
               {"commit", ok ? nlohmann::ordered_json(keyRevision) : nlohmann::ordered_json()},
               {"files", std::move(files)},
               {"copying", std::move(copying)}});
}

}  // namespace hub
