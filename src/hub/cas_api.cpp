#include "hub/cas_api.h"

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/log.h"
#include "credentials/credentials.h"
#include "hub/common.h"
#include "hub/uploads.h"
#include "hub/xet.h"
#include "permissions/permissions.h"
#include "reply/reply.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace hub {

namespace {

// Presigned xorb ranges are valid for one hour, like other download links.

BASE_DEFINE_ERROR(errReadScope, "the xet token may only read", base::Code::kPermissionDenied)
BASE_DEFINE_ERROR(errAnonymousToken, "the xet token was issued without an account token, and anonymous reads are off",
                  base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errXetLengthRequired, "missing Content-Length", base::Code::kLengthRequired)
BASE_DEFINE_ERROR(errNoSuchFile, "file not found", base::Code::kNotFound)

// Repositories that use a xorb looked at for a public one (the xorb's own
// repository aside): a xorb missed is a deduplication missed, nothing more.
constexpr size_t kVisibilityUsers = 32;

base::Result<xet::Hash> hashOf(const web::Request& r, const char* var) {
  auto it = r.vars.find(var);
  // A route without the variable is parsed as empty text instead of dereferencing the end
  // iterator.
  auto h = xet::Hash::parse(it == r.vars.end() ? std::string() : it->second);
  if (!h) return base::Fail(base::Errorf("invalid hash in the path", base::Code::kInvalidArgument));
  return *h;
}

// The key prefix of a route ("default"; the deduplication route also takes
// the name the published description gives it).
base::Error checkPrefix(const web::Request& r, bool dedup) {
  auto it = r.vars.find("prefix");
  const std::string prefix = it == r.vars.end() ? std::string() : it->second;
  // `dedup` only widens the choice: "default" is accepted either way, "default-merkledb" just for
  // the chunk route.
  if (prefix == "default" || (dedup && prefix == "default-merkledb")) return {};
  return base::Errorf("unknown prefix " + base::quote(prefix), base::Code::kInvalidArgument);
}

void json(web::ResponseWriter& w, const nlohmann::ordered_json& j) { reply::json(w, 200, j); }

}  // namespace

base::Result<cas::Grant> CasApi::grantOf(const web::Request& r, cas::Scope scope) const {
  const std::string token = credentials::BearerToken(r.header("Authorization"));
  if (token.empty()) return base::Fail(base::errUnauthorized());
  auto grant = d_.tokens->verify(token, std::chrono::system_clock::now());
  if (!grant) return base::Fail(grant.error());
  if (!grant->allows(scope)) return base::Fail(errReadScope());
  // Issued to a caller without a token: good only while such callers may
  // read (a server whose anonymous reads are off takes none, whoever
  // issued it).
  if (grant->account.empty() && !d_.anonymousReads) return base::Fail(errAnonymousToken());
  // Issued to a caller who reads the repository only while it is public:
  // a repository made private since is hidden from it at once.
  if (!grant->readsPrivate) {
    auto priv = d_.repos->isPrivate(grant->repo);
    if (!priv) return base::Fail(priv.error());
    if (*priv) return base::Fail(answerOf(permissions::Decision::kHidden, {}, grant->repo));
  }
  return grant;
}

base::Result<bool> CasApi::xorbVisible(const base::Context& ctx, const cas::Grant& grant, const xet::Hash& xorb) const {
  auto own = d_.store->usesXorb(ctx, grant.repo, xorb);
  if (!own || *own) return own;
  auto users = d_.store->xorbUsers(ctx, xorb, kVisibilityUsers);
  if (!users) return base::Fail(users.error());
  for (const auto& user : *users) {
    auto priv = d_.repos->isPrivate(user);
    if (!priv) return base::Fail(priv.error());
    if (!*priv) return true;
  }
  return false;
}

base::Result<std::optional<UploadGate::Ticket>> CasApi::admit(const web::Request& r, const std::string& link) const {
  if (!d_.gate) return std::optional<UploadGate::Ticket>();
  // A body of unknown length counts as the largest a route takes.
  const int64_t bytes = r.contentLength >= 0 ? r.contentLength : static_cast<int64_t>(xet::kMaxShardSize);
  auto ticket = d_.gate->enter(clientAddress(r.remoteAddr), link, bytes);
  if (!ticket) return base::Fail(ticket.error());
  return std::optional<UploadGate::Ticket>(std::move(*ticket));
}

void CasApi::xorb(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "HEAD"})) return;
  const bool upload = r.method == "POST";
  // Asking whether a xorb is stored is part of an upload, as for the
  // deduplication route: write tokens only.
  auto grant = grantOf(r, cas::Scope::kWrite);
  if (!grant) return reply::error(w, grant.error());
  if (auto err = checkPrefix(r, false)) return reply::error(w, err);
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());

  if (!upload) {
    // Only a xorb of a repository the token's repository may read: the
    // answer says that a file holds it, and its size.
    auto visible = xorbVisible(r.ctx, *grant, *hash);
    if (!visible) return reply::error(w, visible.error());
    if (!*visible) return reply::error(w, base::errNotFound());
    auto size = d_.store->xorbSize(r.ctx, *hash);
    if (!size) return reply::error(w, size.error());
    if (!*size) return reply::error(w, base::errNotFound());
    w.header().set("Content-Length", std::to_string(**size));
    w.writeHeader(200);
    return;
  }
  // The length is known before anything is read; a xorb is at most 64 MiB.
  if (r.contentLength < 0) return reply::error(w, errXetLengthRequired());
  if (static_cast<uint64_t>(r.contentLength) > xet::kMaxXorbSize)
    return reply::error(w, base::Wrap(errRequestTooLarge(), base::Errorf(std::to_string(r.contentLength) +
                                                                         " bytes, a xorb holds at most " +
                                                                         std::to_string(xet::kMaxXorbSize))));
  // A repository deleted since the token was issued takes no writes.
  auto repo = Uploads::linkedRepo(*d_.repos, grant->repo.Type + "/" + grant->repo.ID);
  if (!repo) return reply::error(w, repo.error());
  if (d_.accounting) {
    auto held = d_.store->xorbSize(r.ctx, *hash);
    if (!held) return reply::error(w, held.error());
    if (!*held)
      if (auto err = d_.accounting->admit(std::string(ownerOf(repo->ID)), r.contentLength)) return reply::error(w, err);
  }
  // The body is received whole before the store is written, so a client
  // that sends slowly or stops holds no store connection, only memory that
  // the gate bounds per client address, per xorb and in all.
  auto ticket = admit(r, "xorb/" + hash->hex());
  if (!ticket) {
    w.header().set("Retry-After", "1");
    return reply::error(w, ticket.error());
  }
  auto body = readBody(r, xet::kMaxXorbSize);
  if (!body) return reply::error(w, body.error());
  if (body->size() != static_cast<size_t>(r.contentLength))
    return reply::error(w, bodyReadError("cannot read the xorb", base::errUnexpectedEOF()));
  base::StringReader bytes(std::move(*body));
  auto inserted = d_.store->putXorb(r.ctx, *repo, *hash, bytes, r.contentLength);
  if (!inserted) return reply::error(w, inserted.error());
  json(w, nlohmann::ordered_json{{"was_inserted", *inserted}});
}

void CasApi::shard(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto grant = grantOf(r, cas::Scope::kWrite);
  if (!grant) return reply::error(w, grant.error());
  auto repo = Uploads::linkedRepo(*d_.repos, grant->repo.Type + "/" + grant->repo.ID);
  if (!repo) return reply::error(w, repo.error());
  // A shard is at most 64 MiB (the clients cut larger ones); it is held
  // whole while it arrives, within the gate's bounds.
  // Each shard is a link of its own: clients send several of one upload at
  // once, so only what one address and all hold together is bounded.
  static std::atomic<uint64_t> shards{0};
  auto ticket = admit(r, "shard/" + std::to_string(shards.fetch_add(1)));
  if (!ticket) {
    w.header().set("Retry-After", "1");
    return reply::error(w, ticket.error());
  }
  auto body = readBody(r, xet::kMaxShardSize);
  if (!body) return reply::error(w, body.error());
  // The files it registers count against the owner's quota as the
  // content a commit will name: what the repository has not counted yet.
  if (d_.accounting)
    if (auto shard = xet::parseShard(xet::asBytes(*body)); shard) {
      std::map<std::string, int64_t> contents;
      for (const auto& f : shard->files)
        if (f.sha256) contents.emplace(xet::sha256Hex(*f.sha256), static_cast<int64_t>(f.size()));
      auto extra = d_.accounting->uncounted(*repo, contents);
      if (!extra) return reply::error(w, extra.error());
      if (auto err = d_.accounting->admit(std::string(ownerOf(repo->ID)), *extra)) return reply::error(w, err);
    }
  auto done = d_.store->registerShard(r.ctx, *repo, *body, grant->account);
  if (!done) return reply::error(w, done.error());
  TLOG_DEBUG("xet: shard of " + repo->str() + ": " + std::to_string(done->files.size()) + " files" +
             (done->inserted ? "" : " (registered before)"));
  json(w, nlohmann::ordered_json{{"result", done->inserted ? 1 : 0}});
}

void CasApi::chunk(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  // The clients ask only while they upload: a read token learns nothing
  // here of what any repository holds.
  auto grant = grantOf(r, cas::Scope::kWrite);
  if (!grant) return reply::error(w, grant.error());
  if (auto err = checkPrefix(r, true)) return reply::error(w, err);
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());
  auto answer = d_.store->dedup(r.ctx, *hash,
                                [&](const xet::Hash& xorb) { return xorbVisible(r.ctx, *grant, xorb); });
  if (!answer) return reply::error(w, answer.error());
  if (!*answer) return reply::error(w, base::errNotFound());
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Length", std::to_string((*answer)->size()));
  w.writeHeader(200);
  (void)w.write(**answer);
}

void CasApi::file(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"HEAD"})) return;
  auto grant = grantOf(r, cas::Scope::kRead);
  if (!grant) return reply::error(w, grant.error());
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());
  auto f = d_.store->file(r.ctx, grant->repo, *hash);
  if (!f) return reply::error(w, f.error());
  if (!*f) return reply::error(w, errNoSuchFile());
  w.header().set("Content-Length", std::to_string((*f)->size));
  w.writeHeader(200);
}

void CasApi::reconstruction(web::ResponseWriter& w, web::Request& r) const { answerReconstruction(w, r, true); }
void CasApi::reconstructionV1(web::ResponseWriter& w, web::Request& r) const { answerReconstruction(w, r, false); }

void CasApi::answerReconstruction(web::ResponseWriter& w, web::Request& r, bool v2) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto grant = grantOf(r, cas::Scope::kRead);
  if (!grant) return reply::error(w, grant.error());
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());
  // A file of the token's repository: a reader of one repository reads no
  // other's files by their hash.
  auto f = d_.store->file(r.ctx, grant->repo, *hash);
  if (!f) return reply::error(w, f.error());
  if (!*f) return reply::error(w, errNoSuchFile());
  auto range = parseByteRange(r.header("Range"), (*f)->size);
  if (!range) return reply::error(w, range.error());
  auto plan = d_.store->plan(r.ctx, **f, *range);
  if (!plan) return reply::error(w, plan.error());

  nlohmann::ordered_json answer;
  answer["offset_into_first_range"] = plan->offsetIntoFirstRange;
  auto& terms = answer["terms"] = nlohmann::ordered_json::array();
  for (const auto& t : plan->terms)
    terms.push_back({{"hash", t.xorb.hex()},
                     {"unpacked_length", t.size},
                     {"range", {{"start", t.chunkStart}, {"end", t.chunkEnd}}}});
  // One URL per byte range, each signed for exactly that range: a plain
  // object store answers no multi-range requests, and a URL that reads
  // only its range shows a reader no other chunk of a shared xorb.
  const auto expiry = linkExpiryFor(*d_.repos, grant->repo, d_.linkExpiry);
  nlohmann::ordered_json xorbs = nlohmann::ordered_json::object();
  for (const auto& fetch : plan->fetches) {
    const std::string hex = fetch.xorb.hex();
    auto& list = xorbs[hex] = nlohmann::ordered_json::array();
    for (const auto& range : fetch.ranges) {
      auto url = d_.bucket->presignGetRange(d_.store->keys().xetXorb(hex), range.byteStart, range.byteEnd - 1,
                                            expiry);
      if (!url) return reply::error(w, base::WithCode(base::Code::kInternal, url.error()));
      if (v2) {
        list.push_back({{"url", *url},
                        {"ranges", {{{"chunks", {{"start", range.chunkStart}, {"end", range.chunkEnd}}},
                                     {"bytes", {{"start", range.byteStart}, {"end", range.byteEnd - 1}}}}}}});
      } else {
        list.push_back({{"range", {{"start", range.chunkStart}, {"end", range.chunkEnd}}},
                        {"url", *url},
                        {"url_range", {{"start", range.byteStart}, {"end", range.byteEnd - 1}}}});
      }
    }
  }
  answer[v2 ? "xorbs" : "fetch_info"] = std::move(xorbs);
  json(w, answer);
}

}  // namespace hub
