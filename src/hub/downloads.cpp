#include "hub/downloads.h"

#include "hub/storage.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "commits/paths.h"
#include "hub/common.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errUpstreamUnreachable, "file not mirrored yet and the upstream hub cannot be reached",
                  base::Code::kBadGateway)

// The Hub error code of an upstream refusal, passed on when it is one the
// clients know; EntryNotFound otherwise.
std::string_view upstreamNotFoundCode(const std::string& upstreamCode) {
  for (std::string_view known : {reply::kRepoNotFound, reply::kRevisionNotFound, reply::kEntryNotFound,
                                 reply::kGatedRepo})
    if (upstreamCode == known) return known;
  return reply::kEntryNotFound;
}

void answerNoBody(web::ResponseWriter& w, const web::Request& r) { w.writeHeader(r.method == "HEAD" ? 200 : 302); }

// The ETag the Hub gives a file: the sha256 of LFS content, the git blob id
// of a regular file; quoted.
std::string hubETag(const commits::Entry& e) {
  return "\"" + (e.lfs && commits::isSha256(e.sha256) ? e.sha256 : e.oid()) + "\"";
}

}  // namespace

base::Result<Downloads::Target> Downloads::targetOf(catalogue::Repos& repos, const web::Request& r) {
  const std::string repoPath = r.vars.at("repo_id");
  auto repo = parseRepo(repos, repoPath);
  if (!repo) return base::Fail(repo.error());
  // The revision and path come from the undecoded path: a revision sent
  // with "/" escaped is one revision.
  const size_t segmentsBefore = base::split(repoPath, '/').size();
  auto at = revisionAfter(r, segmentsBefore);
  if (!at || at->revision.empty()) return base::Fail(base::Errorf("missing revision", base::Code::kInvalidArgument));
  if (at->rest.empty()) return base::Fail(base::Errorf("missing file path", base::Code::kInvalidArgument));
  if (auto err = catalogue::validateRevision(at->revision)) return base::Fail(err);
  // Nothing is asked and no key formed for a name that could leave the
  // repository's files.
  if (auto err = catalogue::validateKeyFragment(at->rest, "path")) return base::Fail(err);
  // No file can be under a ".git" folder (commits refuse one); a file that
  // an earlier version took there is never served.
  if (commits::hasGitSegment(at->rest)) return base::Fail(entryNotFound(*repo, at->revision, at->rest));
  if (auto err = allowed(repos, r, *repo, permissions::Right::kRead)) return base::Fail(err);
  return Target{std::move(*repo), std::move(at->revision), std::move(at->rest)};
}

void Downloads::resolve(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"HEAD", "GET"})) return;
  auto t = targetOf(*d_.repos, r);
  if (!t) return reply::error(w, t.error());
  if (d_.repos->classifyRepo(t->repo) == catalogue::repoKindMirrored)
    return resolveMirrored(w, r, t->repo, t->revision, t->path);
  resolveCustom(w, r, t->repo, t->revision, t->path);
}

void Downloads::raw(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"HEAD", "GET"})) return;
  auto t = targetOf(*d_.repos, r);
  if (!t) return reply::error(w, t.error());
  if (d_.repos->classifyRepo(t->repo) == catalogue::repoKindMirrored) {
    w.header().set("Location", d_.hub->rawURL(t->repo.Type, t->repo.ID, t->revision, t->path));
    return answerNoBody(w, r);
  }
  auto snap = customSnapshot(*d_.repos, *d_.revisions, t->repo, t->revision);
  if (!snap) return reply::error(w, snap.error());
  const commits::Entry* entry = commits::findEntry(*snap->files, t->path);
  if (!entry) return reply::error(w, entryNotFound(t->repo, t->revision, t->path));

  const std::string pointer = entry->lfs ? commits::lfsPointer(entry->sha256, entry->size) : std::string();
  w.header().set("X-Repo-Commit", snap->commit->id);
  w.header().set("ETag", "\"" + entry->oid() + "\"");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // A repository's bytes as they are: never taken for a page or a script.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Length", std::to_string(entry->lfs ? pointer.size() : static_cast<size_t>(entry->size)));
  if (r.method == "HEAD") return w.writeHeader(200);
  if (entry->lfs) {
    w.writeHeader(200);
    (void)w.write(pointer);
    return;
  }
  auto body = d_.bucket->open(r.ctx, d_.contents->keyOf(t->repo, *entry), {});
  if (!body) {
    w.header().del("Content-Length");
    return reply::error(w, body.error().code() == base::Code::kNotFound ? entryNotFound(t->repo, t->revision, t->path)
                                                                        : body.error());
  }
  w.writeHeader(200);
  char buf[64 * 1024];
  for (;;) {
    auto n = (*body)->read(buf, sizeof buf);
    if (!n || *n == 0 || w.write(std::string_view(buf, *n))) break;
  }
  (*body)->close();
}

base::Error Downloads::refusePurged(const catalogue::RepoRef& repo, std::string_view revision,
                                   const commits::Entry& entry) const {
  if (!d_.accounting || !entry.lfs || entry.sha256.empty() || !entry.at.empty()) return {};
  auto purged = d_.accounting->isPurged(repo, entry.sha256);
  if (!purged) return purged.error();
  if (!*purged) return {};
  // Uploaded again since: served.
  auto held = d_.revisions->contentOf(repo, entry.sha256, entry.size);
  if (!held) return held.error();
  return *held ? base::Error{} : purgedFile(repo, revision, entry.path);
}

void Downloads::resolveCustom(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                              const std::string& revision, const std::string& path) const {
  auto snap = customSnapshot(*d_.repos, *d_.revisions, repo, revision);
  if (!snap) return reply::error(w, snap.error());
  const commits::Entry* entry = commits::findEntry(*snap->files, path);
  if (!entry && snap->commit->legacy) return resolveLegacyFile(w, r, repo, *snap, revision, path);
  if (!entry) return reply::error(w, entryNotFound(repo, revision, path));
  if (auto err = refusePurged(repo, revision, *entry)) return reply::error(w, err);
  if (!entry->xet.empty() && d_.xet) return d_.xet->resolve(w, r, repo, *snap, *entry);

  std::string key;
  if (entry->at.empty()) {
    key = d_.repos->keys().content(repo, entry->sha256);
  } else {
    // A file of an earlier version: its record may list a file whose
    // upload never finished.
    key = d_.repos->keys().withPrefix(entry->at);
    auto meta = d_.bucket->stat(base::Context::SharedBackground(), key);
    if (!meta) {
      if (meta.error().code() == base::Code::kNotFound) return reply::error(w, entryNotFound(repo, revision, path));
      return reply::error(w, meta.error());
    }
  }
  auto url = d_.bucket->presignGet(key, linkExpiryFor(*d_.repos, repo, d_.linkExpiry));
  if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
  const std::string etag = hubETag(*entry);
  w.header().set("X-Repo-Commit", snap->commit->id);
  w.header().set("X-Linked-Etag", etag);
  w.header().set("ETag", etag);
  w.header().set("X-Linked-Size", std::to_string(entry->size));
  w.header().set("Location", *url);
  answerNoBody(w, r);
}

// Revisions of earlier versions were served by their keys, whether or not
// their record listed the file: so they still are.
void Downloads::resolveLegacyFile(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                                  const commits::Snapshot& snap, const std::string& revision,
                                  const std::string& path) const {
  std::vector<catalogue::RepoRef> places = {repo};
  if (repo.Type == "models") places.push_back({"datasets", repo.ID});
  for (const auto& place : places) {
    const std::string key = d_.repos->keys().file(place, snap.revision, path);
    auto meta = d_.bucket->stat(base::Context::SharedBackground(), key);
    if (!meta) {
      if (meta.error().code() == base::Code::kNotFound) continue;
      return reply::error(w, meta.error());
    }
    auto url = d_.bucket->presignGet(key, linkExpiryFor(*d_.repos, repo, d_.linkExpiry));
    if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
    w.header().set("X-Repo-Commit", snap.commit->id);
    w.header().set("X-Linked-Etag", "\"" + meta->etag + "\"");
    w.header().set("X-Linked-Size", std::to_string(meta->size));
    w.header().set("Location", *url);
    return answerNoBody(w, r);
  }
  reply::error(w, entryNotFound(repo, revision, path));
}

void Downloads::resolveMirrored(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                                const std::string& revision, const std::string& path) const {
  auto [resolved, isCommit] = d_.repos->resolveBranchToCommitHash(repo, revision);
  const std::string commit = isCommit ? base::toLower(resolved) : std::string();
  const std::string keyRevision = isCommit ? commit : revision;
  if (auto err = catalogue::validateKeyFragment(keyRevision, "revision")) return reply::error(w, err);
  const std::string key = d_.repos->keys().file(repo, keyRevision, path);
  auto stored = d_.mirror->stored(key);
  if (!stored) return reply::error(w, stored.error());
  if (*stored) {
    const store::ObjectMeta* stat = &**stored;
    // Mirrored repositories are public.
    auto url = d_.bucket->presignGet(key, d_.linkExpiry.publicRepos);
    if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
    std::string repoCommit = commit;
    if (repoCommit.empty())
      if (auto it = stat->metadata.find("commit"); it != stat->metadata.end()) repoCommit = it->second;
    if (!repoCommit.empty()) w.header().set("X-Repo-Commit", repoCommit);
    // The upstream's ETag (an LFS file's sha256), as the copy stored it.
    std::string etag = "\"" + stat->etag + "\"";
    if (auto it = stat->metadata.find("hf-etag"); it != stat->metadata.end() && !it->second.empty())
      etag = it->second;
    w.header().set("X-Linked-Etag", etag);
    w.header().set("ETag", etag);
    w.header().set("X-Linked-Size", std::to_string(stat->size));
    w.header().set("Location", *url);
    return answerNoBody(w, r);
  }
  answerFromUpstream(w, r, repo, revision, commit, path, key);
}

void Downloads::answerFromUpstream(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                                   const std::string& revision, const std::string& commit, const std::string& path,
                                   const std::string& key) const {
  // By commit when the revision resolved: what is copied is then what the
  // key names, even when the branch moves meanwhile.
  const std::string fileURL = d_.hub->resolveURL(repo.Type, repo.ID, commit.empty() ? revision : commit, path);
  auto head = d_.hub->headFile(fileURL);
  if (!head) {
    // Nothing to redirect to: the upstream hub is the only source.
    const bool timedOut = httpc::isTimeoutError(head.error()) || head.error().is(base::errDeadlineExceeded());
    return reply::error(w, base::WithCode(timedOut ? base::Code::kDeadlineExceeded : base::Code::kBadGateway,
                                          base::WrapV(errUpstreamUnreachable(), head.error())));
  }
  const int status = (*head)->status;
  const base::Headers& h = (*head)->headers;
  if (status >= 500)
    return reply::error(w, base::WrapV(errUpstreamUnreachable(), base::Errorf("upstream status " +
                                                                              std::to_string(status))));
  if (status != 200 && status != 307 && status != 308) {
    TLOG_DEBUG("resolve: upstream answered " + std::to_string(status) + " for " + fileURL);
    return reply::error(w, reply::withHubCode(base::errNotFound(), upstreamNotFoundCode(h.get("X-Error-Code"))));
  }

  std::string repoCommit = h.get("X-Repo-Commit");
  std::string etag = h.get("ETag");
  if (repoCommit.empty() || etag.empty()) {
    // The headers of the answer before its redirects (the hub's own, where
    // a CDN answered last).
    if (auto first = d_.hub->GetPreRedirectResponse(fileURL)) {
      if (repoCommit.empty()) repoCommit = (*first)->headers.get("X-Repo-Commit");
      if (etag.empty()) etag = (*first)->headers.get("ETag");
    }
  }
  if (!commit.empty() && !repoCommit.empty() && !base::equalsIgnoreCase(commit, repoCommit)) {
    // The upstream served another commit than the one asked for by id:
    // nothing of it may be stored under this key.
    return reply::error(w, base::WrapV(errUpstreamUnreachable(),
                                       base::Errorf("upstream answered commit " + repoCommit + " for " + commit)));
  }
  if (repoCommit.empty()) repoCommit = commit;
  w.header().set("X-Repo-Commit", repoCommit);
  w.header().set("X-Linked-Etag", etag);
  std::string sentEtag = etag;
  if (sentEtag.empty())
    sentEtag = !repoCommit.empty() ? "\"" + repoCommit + "\"" : "\"" + std::to_string(std::time(nullptr)) + "\"";
  w.header().set("ETag", sentEtag);

  std::string source = h.get("Location");
  if (source.empty())
    source = fileURL;
  else if (source.front() == '/')
    source = d_.hub->baseURL() + source;
  w.header().set("Location", source);

  std::string sizeText = h.get("X-Linked-Size");
  if (sizeText.empty()) sizeText = h.get("Content-Length");
  w.header().set("X-Linked-Size", sizeText);

  // Copied only under a commit: a file asked for by a branch name that did
  // not resolve has no key that stays true.
  if (!commit.empty()) {
    upstream::CopyJob job{key, base::parseCount(sizeText).value_or(0), source, commit,
                          {{"commit", repoCommit}, {"hf-etag", sentEtag}}};
    if (!d_.mirror->startCopy(std::move(job))) TLOG_DEBUG("resolve: no second copy of " + key + " started");
    const std::string recordKey = d_.repos->keys().resourceInfo(repo, commit);
    if (auto meta = d_.bucket->stat(base::Context::SharedBackground(), recordKey);
        !meta && meta.error().code() == base::Code::kNotFound)
      d_.infos->describeFromReadme(repo, commit);
  }
  answerNoBody(w, r);
}

}  // namespace hub
