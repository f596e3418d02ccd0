#include "hub/downloads.h"

#include "hub/storage.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "commits/paths.h"
#include "commits/tree.h"
#include "hub/common.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errUpstreamUnreachable, "file not mirrored yet and the upstream hub cannot be reached",
                  base::Code::kBadGateway)

BASE_DEFINE_ERROR(errUpstreamRefusesGated,
                  "this repository is gated upstream and the server's upstream token may not read it",
                  base::Code::kPermissionDenied)

// The Hub error code of an upstream refusal, passed on when it is one the
// clients know; EntryNotFound otherwise.
std::string_view upstreamNotFoundCode(const std::string& upstreamCode) {
  // An exact match is needed: "GatedRepo" would pass only if it equals the constant's text, and an
  // empty or unlisted code falls through to the default.
  for (std::string_view known : {reply::kRepoNotFound, reply::kRevisionNotFound, reply::kEntryNotFound,
                                 reply::kGatedRepo})
    if (upstreamCode == known) return known;
  return reply::kEntryNotFound;
}

// Sends the status line, so every header must be set before the call. HEAD gets 200 with the same
// headers that a GET gets with its 302, which lets a client read the commit, ETag and size without
// following a redirect.
void answerNoBody(web::ResponseWriter& w, const web::Request& r) { w.writeHeader(r.method == "HEAD" ? 200 : 302); }

// The ETag the Hub gives a file: the sha256 of LFS content, the git blob id
// of a regular file; quoted.
std::string hubETag(const commits::Entry& e) {
  // An LFS entry whose sha256 is not well formed falls back to the blob id, like a regular file.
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
  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored)
    return resolveMirrored(w, r, t->repo, t->revision, t->path);
  resolveCustom(w, r, t->repo, t->revision, t->path);
}

void Downloads::raw(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"HEAD", "GET"})) return;
  auto t = targetOf(*d_.repos, r);
  if (!t) return reply::error(w, t.error());
  auto kind = d_.repos->classifyRepo(t->repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    w.header().set("Location", d_.hub->rawURL(t->repo.Type, t->repo.ID, t->revision, t->path));
    return answerNoBody(w, r);
  }
  auto snap = customSnapshot(*d_.repos, *d_.revisions, t->repo, t->revision);
  if (!snap) return reply::error(w, snap.error());
  auto found = snap->tree->file(t->path);
  if (!found) return reply::error(w, found.error());
  const commits::Entry* entry = *found ? &**found : nullptr;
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
  (void)base::copy(**body, [&](std::string_view piece) { return w.write(piece); });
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
  auto found = snap->tree->file(path);
  if (!found) return reply::error(w, found.error());
  const commits::Entry* entry = *found ? &**found : nullptr;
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
    // A link to a gated or private one lasts as long as a private
    // repository's.
    const bool restricted = d_.gated && d_.gated->restricted(repo).value_or(true);
    auto url = d_.bucket->presignGet(key, restricted ? d_.linkExpiry.privateRepos : d_.linkExpiry.publicRepos);
    if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
    std::string repoCommit = commit;
    if (repoCommit.empty())
      if (auto it = stat->metadata.find("commit"); it != stat->metadata.end()) repoCommit = it->second;
    if (!repoCommit.empty()) w.header().set("X-Repo-Commit", repoCommit);
    if (d_.budget && catalogue::isCommitID(keyRevision)) d_.budget->noteDownloaded(repo, keyRevision);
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
  if (!head && head.error().is(upstream::errUpstreamBusy())) {
    // The upstream asked not to be asked for a while: so is the client.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(d_.hub->busyFor());
    w.header().set("Retry-After", std::to_string(std::max<int64_t>(1, wait.count())));
    return reply::error(w, base::WithCode(base::Code::kUnavailable, base::WrapV(errUpstreamUnreachable(), head.error())));
  }
  if (!head) {
    // Nothing to redirect to: the upstream hub is the only source.
    const bool timedOut = upstream::isTimeout(head.error()) || head.error().is(base::errDeadlineExceeded());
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
    const std::string_view code = upstreamNotFoundCode(h.get("X-Error-Code"));
    // A gated repository that the server's token may not read is refused
    // as the Hub refuses it, never answered as missing.
    if (code == reply::kGatedRepo)
      return reply::error(w, reply::withHubCode(errUpstreamRefusesGated(), reply::kGatedRepo));
    return reply::error(w, reply::withHubCode(base::errNotFound(), code));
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
  // In stream mode the client is never sent upstream.
  if (!d_.streamMisses) w.header().set("Location", source);

  std::string sizeText = h.get("X-Linked-Size");
  if (sizeText.empty()) sizeText = h.get("Content-Length");
  w.header().set("X-Linked-Size", sizeText);

  // Copied only under a commit: a file asked for by a branch name that did
  // not resolve has no key that stays true.
  if (!commit.empty()) {
    upstream::CopyJob job{key, base::parseCount(sizeText).value_or(0), source, commit,
                          {{"commit", repoCommit}, {"hf-etag", sentEtag}}, repo.Type, repo.ID};
    if (!d_.mirror->startCopy(std::move(job))) TLOG_DEBUG("resolve: no second copy of " + key + " started");
    const std::string recordKey = d_.repos->keys().resourceInfo(repo, commit);
    if (auto meta = d_.bucket->stat(base::Context::SharedBackground(), recordKey);
        !meta && meta.error().code() == base::Code::kNotFound)
      d_.infos->describeFromReadme(repo, commit);
  }
  if (d_.streamMisses)
    return streamMiss(w, r, source, key, base::parseCount(sizeText).value_or(-1), d_.mirror->broadcast(key),
                      sentEtag);
  answerNoBody(w, r);
}

namespace {

// The one byte range of a Range header against `size` bytes: [first, last],
// or nullopt for no usable range (absent, several, malformed: the whole
// file); first > last when it cannot be satisfied.
std::optional<std::pair<int64_t, int64_t>> byteRange(std::string_view header, int64_t size) {
  if (size < 0 || !header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return std::nullopt;
  const std::string range = base::trimSpace(header.substr(6));
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto first = base::parseCount(range.substr(0, dash));
  auto last = base::parseCount(range.substr(dash + 1));
  if (range.substr(0, dash).empty()) {  // the last n bytes
    if (!last || *last == 0) return std::nullopt;
    return std::make_pair(std::max<int64_t>(0, size - *last), size - 1);
  }
  if (!first) return std::nullopt;
  if (!range.substr(dash + 1).empty() && (!last || *last < *first)) return std::nullopt;
  if (*first >= size) return std::make_pair(int64_t{1}, int64_t{0});
  return std::make_pair(*first, last ? std::min(*last, size - 1) : size - 1);
}

constexpr size_t kStreamChunk = 256 << 10;

}  // namespace

void Downloads::streamMiss(web::ResponseWriter& w, const web::Request& r, const std::string& source,
                           const std::string& key, int64_t size, std::shared_ptr<upstream::Broadcast> copy,
                           const std::string& etag) const {
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Type", "application/octet-stream");
  std::optional<std::pair<int64_t, int64_t>> range;
  if (r.method == "GET") range = byteRange(r.headers.get("Range"), size);
  if (range && range->first > range->second) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    return reply::error(w, base::Errorf("range not satisfiable", base::Code::kRangeNotSatisfiable));
  }
  const int64_t first = range ? range->first : 0;
  const int64_t last = range ? range->second : size - 1;
  if (size >= 0) w.header().set("Content-Length", std::to_string(last - first + 1));
  if (range)
    w.header().set("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  if (r.method == "HEAD") return w.writeHeader(200);
  const int status = range ? 206 : 200;

  // From the copy's single pass when it holds the bytes or will soon; from
  // upstream (not stored) for bytes it dropped or that lie far ahead.
  constexpr int64_t kNearAhead = int64_t{64} << 20;
  std::optional<int> reader;
  if (copy && first <= copy->arrived() + kNearAhead) reader = copy->join(first);
  std::string buf(kStreamChunk, '\0');
  if (reader) {
    struct Leave {
      upstream::Broadcast& b;
      int id;
      ~Leave() { b.leave(id); }
    } leave{*copy, *reader};
    int64_t left = size >= 0 ? last - first + 1 : -1;
    bool started = false;
    while (left != 0) {
      const size_t want = left < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
      auto n = copy->read(*reader, buf.data(), want);
      if (!n) {
        // Nothing sent yet: an answer; otherwise the connection ends short.
        if (!started)
          return reply::error(w, base::WrapV(errUpstreamUnreachable(), base::WithCode(base::Code::kBadGateway, n.error())));
        TLOG("resolve: streaming " + key + " ended early: " + n.error().text());
        return;
      }
      if (*n == 0) break;
      if (!started) {
        w.writeHeader(status);
        started = true;
      }
      if (w.write(std::string_view(buf.data(), *n))) return;
      if (left > 0) left -= static_cast<int64_t>(*n);
    }
    if (!started) w.writeHeader(status);
    return;
  }

  // The whole file without a copy to read from (none could start, it
  // ended just now, or it no longer holds the first bytes): from upstream,
  // but only a file whose sha256 is known, checked before its last bytes
  // go out. A range the copy does not hold: from upstream, as the Hub's
  // own ranges are. Neither is stored.
  std::string sha256;
  if (!range) {
    std::string_view e = etag;
    if (e.starts_with("W/")) e.remove_prefix(2);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    sha256 = base::toLower(e);
    if (size < 0 || !commits::isSha256(sha256)) {
      w.header().del("Content-Length");
      return reply::error(w, base::WithCode(base::Code::kUnavailable,
                                            base::WrapV(errUpstreamUnreachable(),
                                                        base::Errorf("no copy of the file to stream from"))));
    }
  }
  auto resp = d_.hub->downloadFrom(source, first, r.ctx, range ? last : -1);
  if (!resp || ((*resp)->status != 200 && (*resp)->status != 206) || (range && (*resp)->status != 206)) {
    w.header().del("Content-Length");
    w.header().del("Content-Range");
    return reply::error(w, base::WrapV(errUpstreamUnreachable(),
                                       base::Errorf(resp ? "upstream answered " + std::to_string((*resp)->status)
                                                         : resp.error().text(),
                                                    base::Code::kBadGateway)));
  }
  w.writeHeader(status);
  if (range) {
    for (;;) {
      auto n = (*resp)->body().read(buf.data(), buf.size());
      if (!n || *n == 0 || w.write(std::string_view(buf.data(), *n))) break;
    }
    return;
  }
  // One chunk held back until the whole body is hashed: a file of another
  // size or sha256 never reaches the client whole.
  base::Sha256 hash;
  std::string held;
  int64_t got = 0;
  for (;;) {
    auto n = (*resp)->body().read(buf.data(), buf.size());
    if (!n) return;
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
    hash.update(std::string_view(buf.data(), *n));
    if (got > size) return;
    if (!held.empty() && w.write(held)) return;
    held.assign(buf.data(), *n);
  }
  if (got != size || base::hexEncode(hash.finish()) != sha256) {
    TLOG("resolve: upstream bytes of " + key + " are not the file announced; the answer ends short");
    return;
  }
  if (!held.empty()) (void)w.write(held);
}

}  // namespace hub
