#include "hub/describe.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "entities/json.h"
#include "entities/resource_info.h"
#include "catalogue/repo_index.h"
#include "commits/tree.h"
#include "hub/common.h"
#include "hub/gated.h"
#include "hub/listing.h"
#include "hub/upstream_answers.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errUpstreamDescription, "failed fetching the description from the upstream hub",
                  base::Code::kBadGateway)

// The repository path of the route and the revision it may carry:
// "o/n/revision/<rev...>" or "o/n/tree/<rev>/<path...>".
struct RepoPathAndRevision {
  // Without the type, which describe puts in front before parsing.
  std::string repoPath;
  std::string revision;
};

RepoPathAndRevision splitInfoPath(const std::string& path) {
  // Everything after the marker is the revision, slashes included: "o/n/revision/refs/pr/1" gives
  // "refs/pr/1". The 10 is the length of "/revision/".
  if (auto at = path.find("/revision/"); at != std::string::npos) return {path.substr(0, at), path.substr(at + 10)};
  if (auto at = path.find("/tree/"); at != std::string::npos) {
    // Only the first segment counts here: "o/n/tree/main/a/b" gives "main" and the file path is
    // dropped. Without a further slash, find returns npos and substr keeps the whole rest.
    std::string rest = path.substr(at + 6);
    return {path.substr(0, at), rest.substr(0, rest.find('/'))};
  }
  return {path, ""};
}

// Brings a stored description's revision and sha in line with the request:
// the revision asked for, a sha from a commit-hash revision, and no sha
// that is not a commit hash. True when changed.
bool patchRecord(entities::ResourceInfo& record, const std::string& revision) {
  bool changed = false;
  if (!revision.empty() && revision != record.Revision) {
    record.Revision = revision;
    changed = true;
  }
  // describeMirrored passes the resolved hash when it has one, so a record without a sha gains it
  // here.
  if (record.Sha.empty() && catalogue::isCommitID(revision)) {
    record.Sha = revision;
    changed = true;
  }
  if (!record.Sha.empty() && !catalogue::isCommitID(record.Sha)) {
    record.Sha.clear();
    changed = true;
  }
  // Lets describeMirrored skip encoding and writing a record that already fits.
  return changed;
}

// An entry of the lists: the fields the Hub's clients parse.
nlohmann::ordered_json listEntry(const catalogue::ListedResource& e, const std::string& type) {
  // An ordered_json keeps insertion order, so the members appear in the answer as they are set
  // below.
  nlohmann::ordered_json j;
  j["_id"] = e.Info.ID;
  j["id"] = e.Info.ID;
  if (type == "models") j["modelId"] = e.Info.ID;
  // Without a stored author the owner part of the id stands in: "o" for "o/n", an empty string for
  // a single-segment id.
  j["author"] = e.Info.Author.empty() ? std::string(ownerOf(e.Info.ID)) : e.Info.Author;
  if (!e.Info.Sha.empty()) j["sha"] = e.Info.Sha;
  const base::TimePoint modified = e.LastModified;
  j["lastModified"] = commits::hubDate(modified);
  // A record with no creation time shows its modification time instead.
  j["createdAt"] = commits::hubDate(e.CreatedAt != base::TimePoint{} ? e.CreatedAt : modified);
  j["private"] = e.Info.Private;
  j["gated"] = false;
  j["disabled"] = false;
  j["downloads"] = 0;
  j["likes"] = 0;
  j["tags"] = e.Info.Tags;
  if (!e.Info.LibraryName.empty()) j["library_name"] = e.Info.LibraryName;
  if (!e.Info.PipelineTag.empty()) j["pipeline_tag"] = e.Info.PipelineTag;
  return j;
}

}  // namespace

// The cache's bound is 4 << 20 = 4194304, to be set against the weight cardOf gives each card.
Describe::Describe(Deps deps) : d_(std::move(deps)), cards_(size_t{4} << 20) {}

Describe::CardData Describe::cardOf(const catalogue::RepoRef& repo, const commits::FileTree& files) const {
  auto found = files.file("README.md");
  if (!found) {
    TLOG("describe: cannot look up the README of " + repo.str() + ": " + found.error().text());
    return {};
  }
  if (!*found) return {};
  const commits::Entry* readme = &**found;
  const std::string cacheKey = readme->sha256.empty() ? repo.str() + "@" + readme->commit : readme->sha256;
  if (auto hit = cards_.get(cacheKey)) return *hit;
  const std::string key = readme->at.empty() ? d_.repos->keys().content(repo, readme->sha256)
                                             : d_.repos->keys().withPrefix(readme->at);
  CardData card;
  auto text = store::readHead(*d_.bucket, base::Context::SharedBackground(), key, kMaxReadmeBytes);
  if (!text) {
    TLOG("describe: cannot read the README of " + repo.str() + ": " + text.error().text());
    return card;
  }
  if (auto fm = catalogue::parseFrontMatter(*text)) {
    if (fm->tags) card.tags = *fm->tags;
    if (fm->libraryName) card.libraryName = *fm->libraryName;
  }
  cards_.put(cacheKey, std::make_shared<const CardData>(card), text->size() / 16 + 64);
  return card;
}

void Describe::describeCustom(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                              const std::string& revision) const {
  const std::string rev = revision.empty() || revision == "HEAD" ? std::string(commits::kMainBranch) : revision;
  // The record makes the repository: whatever else lies under its keys
  // (a commit cached after a deletion, a branch head put back by a commit
  // that raced it) is nothing without it.
  auto record = d_.repos->repositoryRecord(repo);
  if (!record) return reply::error(w, record.error());
  if (!*record) return reply::error(w, repoNotFound(repo));
  auto snap = d_.revisions->snapshot(repo, rev);
  std::optional<commits::Snapshot> snapshot;
  if (snap) {
    snapshot = std::move(*snap);
  } else {
    if (!snap.error().is(commits::errRevisionNotFound())) return reply::error(w, snap.error());
    // A repository an earlier version created without a commit describes
    // its empty main branch.
    if (rev != commits::kMainBranch) return reply::error(w, revisionNotFound(repo, rev));
  }

  const bool blobs = base::equalsIgnoreCase(r.query("blobs"), "true");
  nlohmann::ordered_json j;
  j["_id"] = repo.ID;
  j["id"] = repo.ID;
  if (repo.Type == "models") j["modelId"] = repo.ID;
  j["author"] = std::string(ownerOf(repo.ID));
  if (snapshot) j["sha"] = snapshot->commit->id;
  const base::TimePoint created = *record ? (*record)->createdAt : base::TimePoint{};
  const base::TimePoint modified = snapshot && snapshot->commit->date != base::TimePoint{} ? snapshot->commit->date
                                                                                            : created;
  j["lastModified"] = commits::hubDate(modified);
  j["private"] = *record ? (*record)->isPrivate : false;
  j["gated"] = false;
  j["disabled"] = false;
  j["downloads"] = 0;
  j["likes"] = 0;
  CardData card;
  if (snapshot) card = cardOf(repo, *snapshot->tree);
  j["tags"] = card.tags;
  if (!card.libraryName.empty()) j["library_name"] = card.libraryName;
  if (!card.tags.empty() || !card.libraryName.empty()) {
    nlohmann::ordered_json cardData;
    if (!card.tags.empty()) cardData["tags"] = card.tags;
    if (!card.libraryName.empty()) cardData["library_name"] = card.libraryName;
    j["cardData"] = std::move(cardData);
  }
  // Members after the siblings.
  nlohmann::ordered_json tail;
  tail["createdAt"] = commits::hubDate(created != base::TimePoint{} ? created : modified);
  int64_t used = 0;
  if (snapshot) used = snapshot->tree->totalBytes();
  // expand=usedStorage (or expand[]=): what the repository holds, every
  // revision's distinct contents, from its usage record; one written before
  // usage was recorded gives its revision's files until a commit counts.
  bool expandUsed = false;
  for (const char* key : {"expand", "expand[]"})
    for (const auto& e : r.queryAll(key))
      if (e == "usedStorage") expandUsed = true;
  if (expandUsed && d_.accounting) {
    auto usage = d_.accounting->usage(repo);
    if (!usage) return reply::error(w, usage.error());
    if (usage->objects > 0 || usage->bytes > 0) used = usage->bytes;
  }
  if (blobs || expandUsed) tail["usedStorage"] = used;
  if (!revision.empty()) tail["revision"] = rev;
  auto head = entities::marshal(j);
  auto rest = entities::marshal(tail);
  if (!head) return reply::error(w, head.error());
  if (!rest) return reply::error(w, rest.error());

  // The siblings are written while they are made: a description of 100,000
  // files is 20 MiB of text, and as one document it cost several times that.
  reply::JsonStream out(w, 200);
  out.text.assign(*head, 0, head->size() - 1);  // without the closing "}"
  out.text += ",\"siblings\":[";
  if (snapshot) {
    bool first = true;
    // Whether a piece of the answer went out (after which a failure can
    // only cut it short).
    bool sent = false;
    base::Error failed;
    base::Error walked = snapshot->tree->forEachFile([&](const commits::Entry& e) {
      if (!first) out.text.push_back(',');
      first = false;
      out.text += "{\"rfilename\":";
      entities::appendString(out.text, e.path);
      if (blobs) {
        out.text += ",\"size\":" + std::to_string(e.size) + ",\"blobId\":";
        entities::appendString(out.text, e.oid());
        if (e.lfs && commits::isSha256(e.sha256)) {
          out.text += ",\"lfs\":{\"sha256\":";
          entities::appendString(out.text, e.sha256);
          out.text += ",\"size\":" + std::to_string(e.size) +
                      ",\"pointerSize\":" + std::to_string(commits::lfsPointer(e.sha256, e.size).size()) + "}";
        }
      }
      out.text.push_back('}');
      if (out.text.size() < reply::JsonStream::kPiece) return true;
      sent = true;
      failed = out.flushIfFull();
      return !failed;
    });
    if (failed) return;
    if (walked) {
      if (!sent) return reply::error(w, walked);
      TLOG("describe: the files of " + repo.str() + " could not be read to the end: " + walked.text());
      return;
    }
  }
  out.text += "],";
  out.text.append(*rest, 1);  // without the opening "{"
  out.text.push_back('\n');
  (void)out.finish();
}

void Describe::describeMirrored(web::ResponseWriter& w, web::Request& r, const catalogue::RepoRef& repo,
                                std::string revision) const {
  if (!revision.empty())
    if (auto [hash, ok] = d_.repos->resolveBranchToCommitHash(repo, revision); ok) revision = base::toLower(hash);
  const std::string recordKey = d_.repos->keys().resourceInfo(repo, revision);
  auto stored = d_.bucket->read(r.ctx, recordKey, catalogue::ResourceInfos::kMaxRecordBytes);
  if (stored) {
    std::string bytes = std::move(stored->bytes);
    if (!bytes.empty() && bytes.front() == '{') {
      if (auto record = entities::decodeResourceInfo(bytes); record && patchRecord(*record, revision)) {
        if (auto encoded = entities::encode(*record)) {
          bytes = std::move(*encoded);
          // A failed write only means the next request patches again.
          (void)d_.bucket->write(base::Context::SharedBackground(), recordKey, bytes);
        }
      }
    }
    return reply::jsonBytes(w, 200, bytes);
  }
  if (stored.error().code() != base::Code::kNotFound) return reply::error(w, stored.error());

  const std::string url = revision.empty() ? d_.hub->repoURL(repo.Type, repo.ID)
                                           : d_.hub->revisionURL(repo.Type, repo.ID, revision);
  auto resp = d_.hub->GetFileFromHFHub(r.headers, url);
  if (!resp) return reply::error(w, base::Wrap3(errUpstreamDescription(), url, resp.error()));
  auto body = readUpstreamBody(**resp);
  if (!body) return reply::error(w, base::Wrap3(errUpstreamDescription(), url, body.error()));
  if ((*resp)->status != 200)
    return reply::error(w, upstreamFailure(**resp, "HFHub returned error: " + *body,
                                           revision.empty() ? reply::kRepoNotFound : reply::kRevisionNotFound));
  if (!revision.empty() && !body->empty() && body->front() == '{') {
    auto patched = entities::setTopLevelMember(*body, "revision", revision);
    if (!patched) return reply::error(w, base::Wrap3(errUpstreamDescription(), url, patched.error()));
    *body = std::move(*patched);
  }
  // Kept, so the next description is the bucket's; a failed write only
  // means the next request fetches again.
  (void)d_.bucket->write(base::Context::SharedBackground(), recordKey, *body);
  reply::jsonBytes(w, 200, *body);
}

void Describe::describe(web::ResponseWriter& w, web::Request& r, const std::string& type,
                        const std::string& path) const {
  auto [repoPath, revision] = splitInfoPath(path);
  auto repo = parseRepo(*d_.repos, type + "/" + repoPath);
  if (!repo) return reply::error(w, repo.error());
  if (!revision.empty())
    if (auto err = catalogue::validateRevision(revision)) return reply::error(w, err);
  if (auto err = allowed(*d_.repos, r, *repo, permissions::Right::kRead)) return reply::error(w, err);
  auto kind = d_.repos->classifyRepo(*repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored)
    return describeMirrored(w, r, *repo, revision);
  describeCustom(w, r, *repo, revision);
}

void Describe::modelInfo(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  describe(w, r, "models", r.vars["repo_id"]);
}

void Describe::datasetInfo(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  describe(w, r, "datasets", r.vars["repo_id"]);
}

void Describe::info(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto type = routeType(r.vars["type"]);
  if (!type) return reply::error(w, type.error());
  describe(w, r, *type, r.vars["repo_id"]);
}

void Describe::datasetInfoByQuery(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  std::string dataset = base::trimSpace(r.query("dataset"));
  if (dataset.empty())
    return reply::error(w, base::Errorf("missing dataset query parameter", base::Code::kInvalidArgument));
  // The query value takes the same way as a route's path, so it may carry a "/revision/" or
  // "/tree/" part too.
  describe(w, r, "datasets", dataset);
}

void Describe::list(web::ResponseWriter& w, web::Request& r, const std::string& type) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto query = listingQueryFrom(r);
  if (!query) return reply::error(w, query.error());
  // Private repositories the caller may not read are left out before the
  // page is cut, so pages and their links never hint at them.
  const auto who = principalOf(r.principal);
  GatedRepos* const gated = installedGatedRepos();
  auto readable = [&](const catalogue::ListedResource& e) {
    // A stored description of a repository the upstream keeps private is
    // listed only to callers the gated rule admits (as its files are read).
    if (gated && e.Key != e.Info.ID && e.Info.Private && !gated->rule().admits(r.principal)) return false;
    return permissions::check(who, {type, e.Info.ID}, permissions::Right::kRead, e.Info.Private) ==
           permissions::Decision::kAllowed;
  };
  ListingPage page;
  if (const auto& index = d_.records->index()) {
    // From the listing index: its shards (kept for the cache period), not
    // every record; the entries are shared, only the page is copied.
    auto described = d_.infos->listEntries(type);
    if (!described) return reply::error(w, described.error());
    std::erase_if(*described, [&](const catalogue::ListedResource& e) { return !matchesQuery(e.Info.ID, *query); });
    for (int pass = 0; pass < 2; ++pass) {
      auto custom = index->listing(type);
      if (!custom) return reply::error(w, custom.error());
      const std::vector<catalogue::ListedResource> others = catalogue::describedOnly(*described, **custom);
      std::vector<const catalogue::ListedResource*> all;
      all.reserve((*custom)->listed.size() + others.size());
      auto a = (*custom)->listed.begin(), aEnd = (*custom)->listed.end();
      auto b = others.begin(), bEnd = others.end();
      while (a != aEnd || b != bEnd) {
        const catalogue::ListedResource* e = nullptr;
        if (b == bEnd || (a != aEnd && a->Info.ID < b->Info.ID))
          e = &*a++;
        else
          e = &*b++;
        if (matchesQuery(e->Info.ID, *query) && readable(*e)) all.push_back(e);
      }
      page = selectListing(all, *query);
      // The page's custom repositories against their records (the record
      // cache, kept for the cache period): one whose record went, or that
      // became private to this caller, without this version's writes (by
      // hand, or by an earlier version) is brought up to date in the index
      // and the page made again; what still differs is left out.
      std::vector<char> stale(page.items.size(), 0);
      base::Error failed;
      std::mutex mu;
      base::parallelFor(page.items.size(), 16, [&](size_t i) {
        const auto& e = page.items[i];
        if (e.Key != e.Info.ID) return;  // a stored description
        auto record = d_.repos->repositoryRecord({type, e.Info.ID});
        if (!record) {
          std::lock_guard lock(mu);
          failed = record.error();
          return;
        }
        if (!*record || ((*record)->isPrivate && !e.Info.Private)) stale[i] = 1;
      });
      if (failed) return reply::error(w, failed);
      if (std::find(stale.begin(), stale.end(), 1) == stale.end()) break;
      if (pass == 0) {
        for (size_t i = 0; i < stale.size(); ++i)
          if (stale[i]) d_.records->reindex({type, page.items[i].Info.ID});
        continue;
      }
      for (size_t i = stale.size(); i-- > 0;)
        if (stale[i]) page.items.erase(page.items.begin() + static_cast<std::ptrdiff_t>(i));
    }
  } else {
    auto records = catalogue::listRepositories(*d_.records, *d_.infos, type);
    if (!records) return reply::error(w, records.error());
    std::erase_if(*records, [&](const catalogue::ListedResource& e) { return !readable(e); });
    page = selectListing(std::move(*records), *query);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : page.items) list.push_back(listEntry(e, type));
  if (!page.next.empty()) w.header().set("Link", nextPageLink(d_.endpoint, r, page.next));
  reply::json(w, 200, list);
}

void Describe::models(web::ResponseWriter& w, web::Request& r) const { list(w, r, "models"); }

void Describe::datasets(web::ResponseWriter& w, web::Request& r) const { list(w, r, "datasets"); }

}  // namespace hub
