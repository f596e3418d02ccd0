/*
 * Lists and purges the LFS contents of a repository. Both handlers rebuild the same map, keyed by
 * sha256, from the file lists its commits store in the bucket. The listing handler drops contents
 * marked purged, adds push dates from the stored objects and answers one page in sha256 order. The
 * deleting handler marks each content, removes its objects and then takes it out of the
 * accounting, in that order. Commits are left as they are, so they go on naming purged content,
 * and the mark is what tells it apart.
 */
#include "hub/storage.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "commits/tree.h"
#include "hub/common.h"
#include "hub/paging.h"
#include "hub/uploads.h"
#include "reply/reply.h"

namespace hub {

namespace {

const base::Context& storageCtx() { return base::Context::SharedBackground(); }

constexpr size_t kDefaultLfsPage = 1000;

// An LFS content of the repository, as its commits name it.
struct LfsFile {
  std::string filename;  // the path of the newest commit that names it
  // Means something only once filename is set; an empty filename is how the first sighting is
  // recognised.
  base::TimePoint named{};
  // Starts at the maximum so that the first commit's date replaces it in std::min.
  base::TimePoint firstNamed = base::TimePoint::max();
  int64_t size = 0;
  std::string xet;
  // A set, so a commit holding the same content at two paths counts once.
  std::set<std::string> commits;
  std::string ref;  // a branch whose head holds it
};

// Every LFS content the repository's stored commits name (reachable or not:
// nothing is collected yet), by sha256.
base::Result<std::map<std::string, LfsFile>> lfsFilesOf(const Storage::Deps& d, const catalogue::RepoRef& repo) {
  // Ordered by sha256, which the paging in lfsFiles relies on.
  std::map<std::string, LfsFile> out;
  const layout::Keys& keys = d.repos->keys();
  const std::string treesPrefix = keys.repoPrefix(repo) + "commits/";
  auto listing = d.bucket->list(storageCtx(), {treesPrefix, true, {}});
  for (;;) {
    auto item = listing->next();
    if (!item) return base::Fail(item.error());
    if (!*item) break;
    auto name = layout::Keys::nameUnder(treesPrefix, (*item)->key);
    if (!name || !name->ends_with(".json")) continue;
    // Cuts the five characters of ".json": "abc.json" gives the commit id "abc".
    const std::string id = name->substr(0, name->size() - 5);
    auto snap = d.revisions->snapshot(repo, id);
    if (!snap) {
      // A file list whose description is not written yet (a commit under way).
      if (snap.error().is(commits::errRevisionNotFound())) continue;
      return base::Fail(snap.error());
    }
    auto note = [&](const commits::Entry& e) {
      if (!e.lfs || e.sha256.empty()) return true;
      LfsFile& f = out[e.sha256];
      f.size = e.size;
      // An entry without a Xet hash must not erase one that another commit gave.
      if (!e.xet.empty()) f.xet = e.xet;
      f.commits.insert(snap->commit->id);
      // The listing need not run in date order, so dates are compared. Commits dated 5, 3 and 9
      // leave named at 5, 5, 9 and firstNamed at 5, 3, 3. On equal dates the path seen first
      // stays.
      if (f.filename.empty() || snap->commit->date > f.named) {
        f.filename = e.path;
        f.named = snap->commit->date;
      }
      f.firstNamed = std::min(f.firstNamed, snap->commit->date);
      return true;
    };
    if (auto err = snap->tree->forEachFile(note)) return base::Fail(err);
  }
  auto refs = d.revisions->refs(repo);
  if (!refs) return base::Fail(refs.error());
  for (const auto& b : refs->branches) {
    auto snap = d.revisions->snapshot(repo, b.commit);
    // A head that gives no snapshot is passed over; contents found under no other branch then keep
    // an empty ref, listed as null.
    if (!snap) continue;
    if (auto err = snap->tree->forEachFile([&](const commits::Entry& e) {
          // The first branch in the order of refs wins, as a ref already set is kept.
          if (auto it = out.find(e.sha256); it != out.end() && it->second.ref.empty())
            it->second.ref = "refs/heads/" + b.name;
          return true;
        }))
      return base::Fail(err);
  }
  return out;
}

}  // namespace

// Carries the not-found code and the Hub's entry code, so clients treat a purged file as a missing
// entry while the text tells why. The revision goes to the log only.
base::Error purgedFile(const catalogue::RepoRef& repo, std::string_view revision, std::string_view path) {
  TLOG_DEBUG("entry " + base::quote(path) + " of " + repo.str() + "@" + std::string(revision) + " was purged");
  return reply::withHubCode(
      base::Errorf("the file " + base::quote(path) + " was permanently deleted (its LFS content was purged)",
                   base::Code::kNotFound),
      reply::kEntryNotFound);
}

void Storage::lfsFiles(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto page = pageRequestFrom(r);
  if (!page) return reply::error(w, page.error());
  bool withCommits = false;
  for (const auto& e : r.queryAll("expand"))
    if (e == "commits") withCommits = true;
  auto files = lfsFilesOf(d_, *repo);
  if (!files) return reply::error(w, files.error());
  auto purged = d_.accounting->purged(*repo);
  if (!purged) return reply::error(w, purged.error());
  // When each was pushed: its stored object's date, else the first commit
  // that named it (content held through Xet only).
  std::map<std::string, base::TimePoint> pushed;
  // An empty sha256 yields the common prefix of the content keys, so what follows it in a key is
  // the sha256.
  const std::string objects = d_.repos->keys().content(*repo, "");
  auto listing = d_.bucket->list(storageCtx(), {objects, true, {}});
  for (;;) {
    auto item = listing->next();
    if (!item) return reply::error(w, item.error());
    if (!*item) break;
    if (auto sha = layout::Keys::nameUnder(objects, (*item)->key)) pushed[*sha] = (*item)->lastModified;
  }
  // A limit of 0 means that the request set none.
  const size_t limit = page->limit > 0 ? page->limit : kDefaultLfsPage;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::string last;
  bool more = false;
  // The cursor is the last sha256 of the page before, and upper_bound starts just after it, even
  // if that content has been purged since.
  for (auto it = page->cursor ? files->upper_bound(*page->cursor) : files->begin(); it != files->end(); ++it) {
    const auto& [sha, f] = *it;
    // Tested before the limit, so purged contents neither fill a page nor announce a further one
    // that would be empty.
    if (purged->contains(sha)) continue;
    // Only a further listable content sets more. With limit 2 and contents a, b, c, the page holds
    // a and b, reaching c sets more, and the link carries b.
    if (out.size() == limit) {
      more = true;
      break;
    }
    auto at = pushed.find(sha);
    nlohmann::ordered_json item = {{"fileOid", sha},
                                   {"oid", sha},
                                   {"filename", f.filename},
                                   {"size", f.size},
                                   {"pushedAt", commits::hubDate(at != pushed.end() ? at->second : f.firstNamed)},
                                   {"ref", f.ref.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(f.ref)}};
    if (!f.xet.empty()) item["xetHash"] = f.xet;
    if (withCommits) item["commits"] = f.commits;
    out.push_back(std::move(item));
    last = sha;
  }
  if (more) w.header().set("Link", nextPageLink(d_.endpoint, r, last));
  reply::json(w, 200, out);
}

void Storage::deleteLfsFiles(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return reply::error(w, body.error());
  // Parsing without exceptions: malformed JSON gives a discarded value, which is no object and so
  // ends in the same refusal as a wrong shape.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // Points into doc, which must outlive it.
  const nlohmann::json* shas = nullptr;
  if (doc.is_object())
    if (auto d = doc.find("deletions"); d != doc.end() && d->is_object())
      if (auto s = d->find("sha"); s != d->end() && s->is_array()) shas = &*s;
  if (!shas) return reply::error(w, base::Invalid("expected {\"deletions\": {\"sha\": [...]}}"));
  if (shas->size() > kMaxDeletions)
    return reply::error(w, base::Errorf("at most " + std::to_string(kMaxDeletions) + " deletions a request",
                                        base::Code::kTooLarge));
  // The whole list is checked before anything is removed, so one malformed entry refuses the
  // request with nothing purged.
  std::vector<std::string> wanted;
  for (const auto& s : *shas) {
    if (!s.is_string() || !commits::isSha256(s.get<std::string>()))
      return reply::error(w, base::Invalid("not a sha256: " + s.dump()));
    wanted.push_back(base::toLower(s.get<std::string>()));
  }
  auto files = lfsFilesOf(d_, *repo);
  if (!files) return reply::error(w, files.error());
  const layout::Keys& keys = d_.repos->keys();
  size_t deleted = 0;
  for (const auto& sha : wanted) {
    auto f = files->find(sha);
    // Content no commit names as an LFS file is not the caller's to purge
    // here (a regular file's bytes, or nothing): left alone.
    if (f == files->end()) continue;
    // The mark first: whatever fails after it, the file answers "purged"
    // rather than a broken link.
    if (auto err = d_.accounting->markPurged(*repo, sha)) return reply::error(w, err);
    std::vector<std::string> gone = {keys.content(*repo, sha), keys.xetSha256(*repo, sha)};
    if (!f->second.xet.empty()) gone.push_back(keys.xetFile(*repo, f->second.xet));
    // An object already gone is no failure, so a repeated request gets past what an earlier,
    // interrupted one removed. Any other error ends the request, and the contents handled before
    // it stay purged.
    for (const auto& key : gone)
      if (auto err = d_.bucket->remove(storageCtx(), key); err && err.code() != base::Code::kNotFound)
        return reply::error(w, err);
    // Comes after the removals, so content whose objects could not be removed is still counted.
    if (auto err = d_.accounting->uncount(*repo, sha)) return reply::error(w, err);
    TLOG("purged " + sha + " of " + repo->str());
    ++deleted;
  }
  reply::json(w, 200, {{"deleted", deleted}});
}

}  // namespace hub
