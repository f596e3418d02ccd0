#include "hub/cas_api.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "credentials/credentials.h"
#include "hub/common.h"
#include "hub/uploads.h"
#include "hub/xet.h"
#include "reply/reply.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace hub {

namespace {

// Presigned xorb ranges are valid for one hour, like other download links.

BASE_DEFINE_ERROR(errReadScope, "the xet token may only read", base::Code::kPermissionDenied)
BASE_DEFINE_ERROR(errXetLengthRequired, "missing Content-Length", base::Code::kLengthRequired)
BASE_DEFINE_ERROR(errNoSuchFile, "file not found", base::Code::kNotFound)

base::Result<xet::Hash> hashOf(const web::Request& r, const char* var) {
  auto it = r.vars.find(var);
  auto h = xet::Hash::parse(it == r.vars.end() ? std::string() : it->second);
  if (!h) return base::Fail(base::Errorf("invalid hash in the path", base::Code::kInvalidArgument));
  return *h;
}

// The key prefix of a route ("default"; the deduplication route also takes
// the name the published description gives it).
base::Error checkPrefix(const web::Request& r, bool dedup) {
  auto it = r.vars.find("prefix");
  const std::string prefix = it == r.vars.end() ? std::string() : it->second;
  if (prefix == "default" || (dedup && prefix == "default-merkledb")) return {};
  return base::Errorf("unknown prefix " + base::quote(prefix), base::Code::kInvalidArgument);
}

void json(web::ResponseWriter& w, const nlohmann::ordered_json& j) { reply::json(w, 200, j); }

}  // namespace

base::Result<cas::Grant> CasApi::grantOf(const cas::Tokens& tokens, const web::Request& r, cas::Scope scope) {
  const std::string token = credentials::BearerToken(r.header("Authorization"));
  if (token.empty()) return base::Fail(base::errUnauthorized());
  auto grant = tokens.verify(token, std::chrono::system_clock::now());
  if (!grant) return base::Fail(grant.error());
  if (!grant->allows(scope)) return base::Fail(errReadScope());
  return grant;
}

void CasApi::xorb(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "HEAD"})) return;
  const bool upload = r.method == "POST";
  auto grant = grantOf(*d_.tokens, r, upload ? cas::Scope::kWrite : cas::Scope::kRead);
  if (!grant) return reply::error(w, grant.error());
  if (auto err = checkPrefix(r, false)) return reply::error(w, err);
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());

  if (!upload) {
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
  auto inserted = d_.store->putXorb(r.ctx, *repo, *hash, *r.body, r.contentLength);
  if (!inserted) return reply::error(w, inserted.error());
  if (!*inserted) {
    // Stored already: the body is read and dropped, since clients send it
    // whole before they read the answer.
    char sink[64 * 1024];
    for (;;) {
      auto got = r.body->read(sink, sizeof sink);
      if (!got || *got == 0) break;
    }
  }
  json(w, nlohmann::ordered_json{{"was_inserted", *inserted}});
}

void CasApi::shard(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto grant = grantOf(*d_.tokens, r, cas::Scope::kWrite);
  if (!grant) return reply::error(w, grant.error());
  auto repo = Uploads::linkedRepo(*d_.repos, grant->repo.Type + "/" + grant->repo.ID);
  if (!repo) return reply::error(w, repo.error());
  // A shard is at most 64 MiB (the clients cut larger ones).
  auto body = readBody(r, xet::kMaxShardSize);
  if (!body) return reply::error(w, body.error());
  auto done = d_.store->registerShard(r.ctx, *repo, *body);
  if (!done) return reply::error(w, done.error());
  TLOG_DEBUG("xet: shard of " + repo->str() + ": " + std::to_string(done->files.size()) + " files" +
             (done->inserted ? "" : " (registered before)"));
  json(w, nlohmann::ordered_json{{"result", done->inserted ? 1 : 0}});
}

void CasApi::chunk(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  auto grant = grantOf(*d_.tokens, r, cas::Scope::kRead);
  if (!grant) return reply::error(w, grant.error());
  if (auto err = checkPrefix(r, true)) return reply::error(w, err);
  auto hash = hashOf(r, "hash");
  if (!hash) return reply::error(w, hash.error());
  auto answer = d_.store->dedup(r.ctx, *hash);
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
  auto grant = grantOf(*d_.tokens, r, cas::Scope::kRead);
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
  auto grant = grantOf(*d_.tokens, r, cas::Scope::kRead);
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
