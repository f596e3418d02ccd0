#include "hub/xet.h"

#include <charconv>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "cas/reader.h"
#include "hub/common.h"
#include "hub/uploads.h"
#include "permissions/permissions.h"

namespace hub {

namespace {

// When a token issued now expires, in whole seconds rounded up: a token is
// valid for at least its validity (rounded down, one issued late in a
// second lasted up to a second less; with a validity of 1 s, next to none).
std::chrono::sys_seconds tokenExpiry(std::chrono::seconds validity) {
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + validity;
}

// What a client that speaks Xet puts in Accept, and gets back.
constexpr std::string_view kXetFileInfo = "application/vnd.xet-fileinfo+json";
// Bytes streamed to a client per write, when a file is served out of its
// xorbs.
constexpr size_t kStreamPiece = 256 * 1024;
// Files written whole before a commit, at a time.
constexpr size_t kInlineWorkers = 8;

// The whole text has to be one unsigned number: "12" is read, while "", "-1", "12x" and a value
// beyond 64 bits give nothing.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// The revision of a token route: the rest of the path after the marker,
// decoded ("" and "None" mean main; "refs/heads/X" is X).
std::string tokenRevision(const web::Request& r, const catalogue::RepoRef& repo) {
  std::string rev = wholeRevisionAfter(r, 2 + base::split(repo.ID, '/').size()).value_or("");
  if (rev.empty() || rev == "None" || rev == "HEAD") rev = std::string(commits::kMainBranch);
  if (rev.starts_with("refs/heads/")) rev = rev.substr(11);
  return rev;
}

}  // namespace

// There are three outcomes: an error for a header that cannot be read, an empty optional for no
// header, and otherwise inclusive bounds. Bounds given as first and last are not clipped to the
// size.
base::Result<std::optional<xet::ByteRange>> parseByteRange(std::string_view header, uint64_t size) {
  std::string value = base::trimSpace(header);
  if (value.empty()) return std::optional<xet::ByteRange>();
  auto bad = [&] {
    return base::Fail(base::Errorf("invalid range " + base::quote(header), base::Code::kInvalidArgument));
  };
  if (!value.starts_with("bytes=")) return bad();
  const std::string_view bounds = std::string_view(value).substr(6);
  const size_t dash = bounds.find('-');
  // A single range is supported; a list with commas counts as unreadable.
  if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) return bad();
  auto first = parseNumber(bounds.substr(0, dash));
  auto last = parseNumber(bounds.substr(dash + 1));
  if (dash == 0) {
    // The last n bytes.
    if (!last || *last == 0) return bad();
    // "bytes=-500" gives 1500-1999 for a file of 2000 bytes and 0-299 for one of 300. Without the
    // minimum, size - n would wrap around for the shorter file, as size - 1 would for an empty
    // one.
    const uint64_t n = std::min(*last, size);
    if (size == 0) return std::optional<xet::ByteRange>(xet::ByteRange{0, 0});
    return std::optional<xet::ByteRange>(xet::ByteRange{size - n, size - 1});
  }
  if (!first) return bad();
  // An open end gets a huge last position in place of size - 1. One below the maximum leaves room
  // to compute last + 1 without wrapping to 0.
  if (dash + 1 == bounds.size()) return std::optional<xet::ByteRange>(xet::ByteRange{*first, UINT64_MAX - 1});
  if (!last || *last < *first) return bad();
  return std::optional<xet::ByteRange>(xet::ByteRange{*first, *last});
}

std::string Xet::casUrl() const { return d_.endpoint + std::string(kCasPath); }

// The revision comes last because tokenRevision takes what follows the marker segment as the
// revision.
std::string Xet::tokenURL(const catalogue::RepoRef& repo, cas::Scope scope, const std::string& revision) const {
  return d_.endpoint + "/api/" + repo.Type + "/" + repo.ID + "/xet-" + std::string(cas::scopeName(scope)) +
         "-token/" + base::percentEncode(revision, "-._~");
}

void Xet::writeToken(web::ResponseWriter& w, web::Request& r) const { token(w, r, cas::Scope::kWrite); }
void Xet::readToken(web::ResponseWriter& w, web::Request& r) const { token(w, r, cas::Scope::kRead); }

void Xet::token(web::ResponseWriter& w, web::Request& r, cas::Scope scope) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto type = routeType(r.vars["type"]);
  if (!type) return reply::error(w, type.error());
  auto repo = parseRepo(*d_.repos, *type + "/" + r.vars["repo_id"]);
  if (!repo) return reply::error(w, repo.error());
  const std::string revision = tokenRevision(r, *repo);
  if (auto err = catalogue::validateRevision(revision)) return reply::error(w, err);

  // Content for a pull request (one to open, or refs/pr/N) may come from
  // any caller with a token who may read the repository; the commit then
  // checks who may push to that pull request.
  const bool proposing =
      scope == cas::Scope::kWrite && (asksForPullRequest(r) || commits::pullRequestNumber(revision).has_value());
  if (proposing && !r.principal.authenticated()) return reply::error(w, base::errUnauthorized());
  // The caller's rights first: a caller that may not read the repository
  // learns nothing of it, not even whether it exists.
  if (auto err = allowed(*d_.repos, r, *repo,
                         scope == cas::Scope::kWrite && !proposing ? permissions::Right::kWrite
                                                                   : permissions::Right::kRead))
    return reply::error(w, err);
  // Files of mirrored repositories are the upstream's, never stored
  // through Xet here.
  auto kind = d_.repos->classifyRepo(*repo);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored) {
    if (scope == cas::Scope::kWrite) return reply::error(w, mirroredIsReadOnly(*repo));
    return reply::error(w, repoNotFound(*repo));
  }
  auto exists = hasRepo(*d_.repos, *repo);
  if (!exists) return reply::error(w, exists.error());
  if (!*exists) return reply::error(w, repoNotFound(*repo));
  // A read token names a revision that exists; a write token a branch
  // name (the first commit makes main).
  if (scope == cas::Scope::kRead) {
    auto snap = d_.revisions->snapshot(*repo, revision);
    if (!snap) {
      if (snap.error().is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, revision));
      return reply::error(w, snap.error());
    }
  } else if (auto err = commits::Revisions::validateRefName(revision, "branch");
             err && revision != commits::kMainBranch && !commits::pullRequestNumber(revision)) {
    return reply::error(w, err);
  } else if (d_.accounting) {
    // The sizes come later, with the xorbs: an owner with no byte left
    // gets no token to send them with.
    if (auto err = d_.accounting->admit(std::string(ownerOf(repo->ID)), 1)) return reply::error(w, err);
  }

  cas::Grant grant;
  grant.repo = *repo;
  grant.revision = revision;
  grant.scope = scope;
  grant.account = r.principal.name;
  grant.readsPrivate = scope == cas::Scope::kWrite ||
                       (r.principal.authenticated() &&
                        permissions::holdsOwner(principalOf(r.principal), layout::ownerOf(repo->ID)));
  grant.expires = tokenExpiry(d_.tokenValidity);
  nlohmann::ordered_json answer;
  answer["accessToken"] = d_.tokens->issue(grant);
  answer["exp"] = cas::unixSeconds(grant.expires);
  answer["casUrl"] = casUrl();
  // The Python client reads the same three from headers, the JavaScript
  // client from the body.
  w.header().set("X-Xet-Cas-Url", casUrl());
  w.header().set("X-Xet-Access-Token", answer["accessToken"].get<std::string>());
  w.header().set("X-Xet-Token-Expiration", std::to_string(cas::unixSeconds(grant.expires)));
  reply::json(w, 200, answer);
}

bool Xet::offered(const entities::LFSBatchRequest& req) {
  for (const auto& t : req.Transfers)
    if (t == "xet") return true;
  return false;
}

base::Result<entities::LFSBatchResponse> Xet::batch(const web::Request& r, const catalogue::RepoRef& repo,
                                                    const entities::LFSBatchRequest& req,
                                                    const std::vector<bool>& stored, bool forPullRequest) const {
  std::string branch = req.Ref.Name;
  if (branch.empty() || branch == "HEAD") branch = std::string(commits::kMainBranch);
  if (branch.starts_with("refs/heads/")) branch = branch.substr(11);
  if (auto err = catalogue::validateRevision(branch)) return base::Fail(err);
  // The token in the answer writes the repository: the same check as the
  // write-token route.
  auto record = d_.records->read(repo);
  if (!record) return base::Fail(record.error());
  if (!forPullRequest)
    if (auto err = permitted(r.principal, repo, permissions::Right::kWrite, !*record || (*record)->isPrivate))
      return base::Fail(err);

  cas::Grant grant;
  grant.repo = repo;
  grant.revision = branch;
  grant.scope = cas::Scope::kWrite;
  grant.account = r.principal.name;
  grant.readsPrivate = true;
  grant.expires = tokenExpiry(d_.tokenValidity);
  entities::LFSBatchAction action;
  action.Href = tokenURL(repo, cas::Scope::kWrite, branch);
  // Its refresh asks as the batch did.
  if (forPullRequest && !commits::pullRequestNumber(branch)) action.Href += "?create_pr=1";
  action.ExpiresIn = d_.tokenValidity.count();
  action.Header["X-Xet-Cas-Url"] = casUrl();
  action.Header["X-Xet-Access-Token"] = d_.tokens->issue(grant);
  action.Header["X-Xet-Token-Expiration"] = std::to_string(cas::unixSeconds(grant.expires));
  action.Header["X-Xet-Session-Id"] = base::uuidV4();

  entities::LFSBatchResponse answer;
  answer.Transfer = "xet";
  answer.HashAlgo = req.HashAlgo;
  answer.Objects.emplace();
  for (size_t i = 0; i < req.Objects.size(); ++i) {
    entities::LFSBatchRespObject out;
    out.Oid = req.Objects[i].Oid;
    out.Size = req.Objects[i].Size;
    out.Authenticated = true;
    if (!stored[i]) out.Actions.Upload = action;
    answer.Objects->push_back(std::move(out));
  }
  return answer;
}

base::Error Xet::beforeCommit(const base::Context& ctx, const catalogue::RepoRef& repo,
                              const std::vector<commits::Operation>& ops, std::string_view account) const {
  // Each sha256 once; content the repository holds (stored whole, or a
  // verified Xet file) needs nothing.
  std::vector<const commits::Operation*> open;
  std::unordered_set<std::string> asked;
  for (const auto& op : ops)
    if (op.kind == commits::Operation::Kind::kPut && op.entry.lfs && asked.insert(base::toLower(op.entry.sha256)).second)
      open.push_back(&op);
  std::vector<base::Error> errs(open.size());
  base::parallelFor(open.size(), kInlineWorkers, [&](size_t i) {
    const commits::Entry& entry = open[i]->entry;
    auto held = d_.revisions->contentOf(repo, entry.sha256, entry.size);
    if (!held) {
      errs[i] = held.error();
      return;
    }
    if (*held) return;
    // The files shards claimed to have this sha256, the committer's own
    // first: the first whose bytes do (read out of its xorbs and written
    // whole under the sha256) makes the content held; one whose bytes do
    // not is refuted for good.
    auto claims = d_.store->claims(ctx, repo, entry.sha256, account);
    if (!claims) {
      errs[i] = claims.error();
      return;
    }
    for (const auto& claim : *claims) {
      if (claim.mismatch) {
        errs[i] = base::Wrap(cas::errSha256Mismatch(), base::Errorf(entry.sha256));
        continue;
      }
      auto file = d_.store->file(ctx, repo, claim.file);
      if (!file) {
        errs[i] = file.error();
        return;
      }
      if (!*file || static_cast<int64_t>((*file)->size) != entry.size) continue;
      cas::FileRecord claimed = **file;
      claimed.sha256 = base::toLower(entry.sha256);
      base::Error err = d_.materializer->materialize(ctx, repo, claimed);
      if (!err) {
        errs[i] = {};
        return;
      }
      errs[i] = err;
      if (!err.is(cas::errSha256Mismatch())) return;
    }
  });
  for (auto& err : errs)
    if (err) return err;
  return {};
}

void Xet::resolve(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                  const commits::Snapshot& snap, const commits::Entry& entry) const {
  const std::string etag = "\"" + entry.sha256 + "\"";
  const std::string refresh = tokenURL(repo, cas::Scope::kRead, snap.commit->id);
  const std::string reconstruction = casUrl() + "/v1/reconstructions/" + entry.xet;
  w.header().set("X-Repo-Commit", snap.commit->id);
  w.header().set("X-Linked-Etag", etag);
  w.header().set("ETag", etag);
  w.header().set("X-Linked-Size", std::to_string(entry.size));
  w.header().set("X-Xet-Hash", entry.xet);
  w.header().set("Link", "<" + refresh + ">; rel=\"xet-auth\", <" + reconstruction +
                             ">; rel=\"xet-reconstruction-info\"");

  if (r.header("Accept").find(kXetFileInfo) != std::string::npos) {
    nlohmann::ordered_json info;
    info["hash"] = entry.xet;
    info["refreshUrl"] = refresh;
    info["reconstructionUrl"] = reconstruction;
    info["etag"] = entry.sha256;
    info["size"] = entry.size;
    w.header().set("Content-Type", std::string(kXetFileInfo));
    w.writeHeader(200);
    if (r.method != "HEAD") (void)w.write(info.dump());
    return;
  }

  const std::string key = d_.store->keys().content(repo, entry.sha256);
  auto meta = d_.bucket->stat(r.ctx, key);
  if (meta && meta->size == entry.size) {
    auto url = d_.bucket->presignGet(key, linkExpiryFor(*d_.repos, repo, d_.linkExpiry));
    if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
    w.header().set("Location", *url);
    w.writeHeader(r.method == "HEAD" ? 200 : 302);
    return;
  }
  if (!meta && meta.error().code() != base::Code::kNotFound) return reply::error(w, meta.error());
  stream(w, r, repo, entry);
}

void Xet::stream(web::ResponseWriter& w, const web::Request& r, const catalogue::RepoRef& repo,
                 const commits::Entry& entry) const {
  auto hash = xet::Hash::parse(entry.xet);
  if (!hash) return reply::error(w, base::WithCode(base::Code::kInternal, hash.error()));
  auto file = d_.store->file(r.ctx, repo, *hash);
  if (!file) return reply::error(w, file.error());
  if (!*file) return reply::error(w, base::Errorf("the Xet file of " + entry.path + " is not registered",
                                                  base::Code::kInternal));
  // Written whole meanwhile, for the next request (as the content the
  // entry names: that is the claim the write checks).
  cas::FileRecord whole = **file;
  whole.sha256 = base::toLower(entry.sha256);
  d_.materializer->start(repo, whole);

  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("X-Content-Type-Options", "nosniff");
  // A range that cannot be read is ignored, as HTTP allows.
  auto range = parseByteRange(r.header("Range"), (*file)->size);
  std::optional<xet::ByteRange> wanted = range ? *range : std::nullopt;
  if (r.method == "HEAD") {
    w.header().set("Content-Length", std::to_string((*file)->size));
    w.writeHeader(200);
    return;
  }
  auto reader = cas::FileReader::open(r.ctx, *d_.store, d_.bucket, **file, wanted);
  if (!reader) {
    if (reader.error().is(xet::errRangeNotSatisfiable())) {
      w.header().set("Content-Range", "bytes */" + std::to_string((*file)->size));
      return reply::error(w, reader.error());
    }
    return reply::error(w, reader.error());
  }
  const uint64_t length = (*reader)->length();
  w.header().set("Content-Length", std::to_string(length));
  if (wanted) {
    w.header().set("Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                        std::to_string(wanted->first + length - 1) + "/" +
                                        std::to_string((*file)->size));
    w.writeHeader(206);
  } else {
    w.writeHeader(200);
  }
  std::string buf(kStreamPiece, '\0');
  for (uint64_t sent = 0; sent < length;) {
    auto got = (*reader)->read(buf.data(), buf.size());
    if (!got || *got == 0) {
      // The answer has begun: all that is left is to cut it short.
      TLOG("xet: " + repo.str() + " " + entry.path + " cut after " + std::to_string(sent) + " bytes: " +
           (got ? std::string("no more bytes") : got.error().text()));
      return;
    }
    if (w.write(std::string_view(buf.data(), *got))) return;
    sent += *got;
  }
}

base::Result<bool> Xet::shareFile(const base::Context& ctx, const catalogue::RepoRef& from,
                                  const catalogue::RepoRef& to, const std::string& sha256) const {
  // Only a record the source's commits would accept (not one whose bytes
  // turned out to be another sha256).
  auto held = d_.revisions->contentOf(from, sha256, -1);
  if (!held) return base::Fail(held.error());
  if (!*held || (*held)->empty()) return false;
  // The record names a file whose bytes were checked (contentOf answers
  // only such): the copy holds it as checked too.
  auto hash = xet::Hash::parse(**held);
  if (!hash) return false;
  auto file = d_.store->file(ctx, from, *hash);
  if (!file) return base::Fail(file.error());
  if (!*file) return false;
  if (auto err = d_.store->shareFile(ctx, to, **file, true)) return base::Fail(err);
  return true;
}

}  // namespace hub
