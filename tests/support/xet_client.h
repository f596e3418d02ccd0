// A Xet client for tests and benchmarks, doing what the official clients do
// against a server's token routes and CAS API: cut files into chunks, ask
// the deduplication route for the first chunk of each file and for indexed
// chunks at most every 4 MB, pack the chunks it cannot reference into xorbs,
// upload them and a shard; download files through the reconstruction route
// and the presigned ranges it names. Header-only, so that only targets that
// use it link lib/xet and the HTTP client.
//
//   testsupport::XetClient c(baseUrl, hubToken);
//   auto t = c.token("models", "acme/demo", "main", true);
//   auto up = c.upload(*t, {bytes});
//   auto back = c.download(*t, up->files[0].hash.hex());
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "httpc/client.h"
#include "xet/chunker.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace testsupport {

// What token() reads out of the server's answer. upload() and download() put casUrl in front of
// their own paths (/v1/..., /v2/...) and send accessToken as the bearer; exp is carried for the
// caller. A field absent from the answer is left empty or 0.
struct XetToken {
  std::string accessToken;
  long long exp = 0;
  std::string casUrl;
};

// An HTTP error status is still an answer: send() fails just when the exchange or the reading of
// the body fails, so callers have to check status themselves.
struct XetAnswer {
  int status = 0;
  std::string body;
  base::Headers headers;
};

// The result of upload(). A refused shard does not make upload() fail: its status and body are
// stored here as they came, so a caller must look at shardStatus before counting the files as
// registered.
struct XetUploaded {
  struct File {
    xet::Hash hash;
    std::string sha256;  // hex
    uint64_t size = 0;
  };
  // In the order of the contents given to upload().
  std::vector<File> files;
  uint64_t newXorbBytes = 0;  // serialized bytes of the xorbs uploaded
  size_t xorbsUploaded = 0;
  // Counts every query sent, also those answered 404; dedupHits counts the ones answered with a
  // shard that parsed.
  size_t dedupQueries = 0;
  size_t dedupHits = 0;
  int shardStatus = 0;
  std::string shardBody;
};

class XetClient {
 public:
  XetClient(std::string baseUrl, std::string hubToken)
      : baseUrl_(std::move(baseUrl)), hubToken_(std::move(hubToken)), http_(httpc::TransportOptions{}) {}

  // One request, the body read whole.
  base::Result<XetAnswer> send(const std::string& method, const std::string& url, const std::string& body = "",
                               base::Headers headers = {}) {
    httpc::Request req;
    req.method = method;
    req.url = url;
    // A redirect comes back to the caller as its 3xx status.
    req.followRedirects = false;
    req.headers = std::move(headers);
    // The request holds a plain pointer to this reader, so it has to stay alive until roundTrip is
    // done with the body.
    base::StringReader reader(body);
    // A POST or PUT with nothing to send still gets a reader and an explicit length of 0; a GET
    // with an empty body gets neither.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = static_cast<long long>(body.size());
    }
    auto resp = http_.roundTrip(std::move(req));
    if (!resp) return base::Fail(resp.error());
    XetAnswer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    auto bytes = base::readAll((*resp)->body());
    if (!bytes) return base::Fail(bytes.error());
    a.body = std::move(*bytes);
    return a;
  }

  base::Headers bearer(const std::string& token) const {
    base::Headers h;
    h.set("Authorization", "Bearer " + token);
    return h;
  }

  // GET /api/{type}/{id}/xet-{write,read}-token/{revision}.
  base::Result<XetToken> token(const std::string& type, const std::string& id, const std::string& revision,
                               bool write) {
    // This route takes the hub token; the CAS calls take the access token it hands out.
    auto a = send("GET", baseUrl_ + "/api/" + type + "/" + id + "/xet-" + (write ? "write" : "read") + "-token/" +
                             revision,
                  "", bearer(hubToken_));
    if (!a) return base::Fail(a.error());
    if (a->status != 200) return base::Fail(base::Errorf("token: " + std::to_string(a->status) + " " + a->body));
    // With exceptions off, malformed text gives a discarded value, for which is_object() is false,
    // so bad JSON and JSON of another shape end in the same error.
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    if (!j.is_object()) return base::Fail(base::Errorf("token: not JSON: " + a->body));
    return XetToken{j.value("accessToken", ""), j.value("exp", 0LL), j.value("casUrl", "")};
  }

  // Uploads the files' bytes: xorbs of the chunks it cannot reference,
  // then one shard naming every file.
  base::Result<XetUploaded> upload(const XetToken& t, const std::vector<std::string>& contents) {
    XetUploaded out;
    xet::XorbBuilder builder;
    // Chunks of this upload's xorbs, and of xorbs deduplication answers
    // named (by keyed hash, per key).
    std::unordered_map<xet::Hash, Place, xet::HashHasher> local;
    // One entry per deduplication answer. Each answer hashes its chunks under its own key, so a
    // lookup has to rehash the chunk once per entry.
    std::vector<std::pair<xet::Hash, std::unordered_map<xet::Hash, Place, xet::HashHasher>>> remote;
    std::vector<xet::ShardXorb> newXorbs;  // in the order sealed: a local xorb's number
    // Terms wait here, parallel to files, because the hash of a local xorb is unknown until the
    // xorb is sealed.
    std::vector<std::vector<Pending>> pendingFiles;
    std::vector<xet::ShardFile> files;
    base::Error failed;

    // Uploads what the builder holds as one xorb; an empty builder is a no-op, so the last call
    // may come with nothing left. The push onto newXorbs moves the number given to later chunks on
    // by one, so it has to happen once per sealed xorb. What follows relies on finish() leaving
    // the builder ready for a new xorb.
    auto seal = [&]() -> base::Error {
      if (builder.chunkCount() == 0) return {};
      auto built = builder.finish();
      if (!built) return built.error();
      auto a = send("POST", t.casUrl + "/v1/xorbs/default/" + built->info.hash.hex(), built->bytes,
                    bearer(t.accessToken));
      if (!a) return a.error();
      if (a->status != 200) return base::Errorf("xorb upload: " + std::to_string(a->status) + " " + a->body);
      out.newXorbBytes += built->bytes.size();
      ++out.xorbsUploaded;
      newXorbs.push_back(xet::shardXorbFor(built->info));
      return {};
    };

    // The builder and both lookup tables outlive one file: a xorb may hold chunks of several
    // files, and a chunk repeated in a later file is referenced instead of packed again.
    for (const auto& content : contents) {
      const auto bytes = xet::asBytes(content);
      std::vector<xet::Chunk> chunks = xet::chunkAll(bytes);
      std::vector<Pending> terms;
      uint64_t pos = 0;
      // The maximum stands for "no query yet in this file" and passes the spacing test. The
      // addition at the loop's end skips it, since adding to it would wrap round to a small number
      // and block the first query.
      uint64_t sinceQuery = UINT64_MAX;
      for (size_t i = 0; i < chunks.size(); ++i) {
        const xet::Chunk& c = chunks[i];
        std::optional<Place> place;
        if (auto it = local.find(c.hash); it != local.end()) place = it->second;
        // The first answer that knows the chunk wins; chunks already placed by this upload are
        // preferred and skip the rehashing.
        for (const auto& [key, map] : remote)
          if (!place)
            if (auto it = map.find(xet::keyedHash(key, c.hash)); it != map.end()) place = it->second;
        // Asks about an unplaced chunk if it opens the file or its hash word divides by 1024, and
        // if 4,000,000 bytes have passed since the last chunk asked about. After a query at offset
        // 0, an eligible chunk at 3,000,000 is packed without asking, while one at 4,100,000 is
        // asked about. If chunk 0 was found locally, the next eligible chunk may ask at once.
        if (!place && (i == 0 || c.hash.word(3) % 1024 == 0) && sinceQuery >= kQuerySpacing) {
          sinceQuery = 0;
          ++out.dedupQueries;
          auto a = send("GET", t.casUrl + "/v1/chunks/default/" + c.hash.hex(), "", bearer(t.accessToken));
          if (!a) return base::Fail(a.error());
          if (a->status == 200) {
            auto shard = xet::parseShard(xet::asBytes(a->body));
            // The footer carries the key of the hashes; without it no chunk could be matched.
            if (!shard || !shard->footer) return base::Fail(base::Errorf("dedup answer does not parse"));
            ++out.dedupHits;
            std::unordered_map<xet::Hash, Place, xet::HashHasher> map;
            // Every chunk of the named xorbs is kept, not just the one asked about, so the chunks
            // that follow in the file can match without another query.
            for (const auto& x : shard->xorbs)
              for (uint32_t j = 0; j < x.chunks.size(); ++j) map.emplace(x.chunks[j].hash, Place{x.hash, -1, j});
            remote.emplace_back(shard->footer->chunkHashKey, std::move(map));
            // If the answer does not list the chunk asked about, place stays empty and the chunk
            // is packed as new.
            if (auto it = remote.back().second.find(xet::keyedHash(remote.back().first, c.hash));
                it != remote.back().second.end())
              place = it->second;
          } else if (a->status != 404) {
            return base::Fail(base::Errorf("dedup: " + std::to_string(a->status) + " " + a->body));
          }
        }
        if (!place) {
          const auto span = bytes.subspan(pos, c.size);
          // A full xorb, by count or because add() refuses the chunk, is sealed and the chunk goes
          // into the next one. A refusal by a fresh builder is a real error.
          if (builder.chunkCount() == xet::kMaxXorbChunks || builder.add(span)) {
            if (auto err = seal()) return base::Fail(err);
            if (auto err = builder.add(span)) return base::Fail(err);
          }
          // Must come after a possible seal. The open xorb gets the number it will have in
          // newXorbs: with two sealed and this chunk the fifth in the builder, the place is xorb
          // 2, index 4.
          place = Place{xet::Hash{}, static_cast<int>(newXorbs.size()), static_cast<uint32_t>(builder.chunkCount() - 1)};
          local.emplace(c.hash, *place);
        }
        // Neighbouring chunks share a term: indices 3, 4, 5 of one xorb become [3, 6), and a
        // following 9 starts a new term. Stored xorbs all have localXorb -1, so their hashes are
        // compared too; for local ones the hash is still blank and the number decides.
        Pending* last = terms.empty() ? nullptr : &terms.back();
        if (last && last->localXorb == place->localXorb && (place->localXorb >= 0 || last->xorb == place->xorb) &&
            last->end == place->index) {
          last->end++;
        } else {
          terms.push_back(Pending{place->xorb, place->localXorb, place->index, place->index + 1, 0, {}});
          last = &terms.back();
        }
        last->size += static_cast<uint32_t>(c.size);
        last->hashes.push_back(c.hash);
        // Advances for referenced chunks as well, as pos is the offset in the file from which the
        // next new chunk is cut.
        pos += c.size;
        if (sinceQuery != UINT64_MAX) sinceQuery += c.size;
      }
      xet::ShardFile file;
      // Taken over all chunks of the file, referenced or packed, so deduplication does not change
      // it.
      file.hash = xet::fileHash(chunks);
      const std::string digest = base::sha256(content);
      // The digest is 32 raw bytes, viewed in place; the caller gets it as hex.
      file.sha256 = xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(digest.data()), 32));
      out.files.push_back({file.hash, base::hexEncode(digest), content.size()});
      files.push_back(std::move(file));
      pendingFiles.push_back(std::move(terms));
    }
    // The last xorb has no entry in newXorbs before this, and the loop below looks up its hash
    // there.
    if (auto err = seal()) return base::Fail(err);
    xet::Shard shard;
    for (size_t f = 0; f < files.size(); ++f) {
      for (const auto& p : pendingFiles[f]) {
        const xet::Hash xorb = p.localXorb >= 0 ? newXorbs[static_cast<size_t>(p.localXorb)].hash : p.xorb;
        files[f].terms.push_back(xet::FileTerm{xorb, p.size, p.start, p.end, 0});
        // One verification hash per term, in the same order as the terms.
        files[f].verification.push_back(xet::verificationHash(p.hashes));
      }
      shard.files.push_back(files[f]);
    }
    // Lists the xorbs uploaded here; those found by deduplication appear just as hashes in the
    // terms.
    shard.xorbs = newXorbs;
    auto a = send("POST", t.casUrl + "/v1/shards", xet::serializeShard(shard), bearer(t.accessToken));
    if (!a) return base::Fail(a.error());
    out.shardStatus = a->status;
    out.shardBody = a->body;
    return out;
  }

  // A file's bytes (or a range) through /v2/reconstructions and the
  // presigned ranges of its answer.
  base::Result<std::string> download(const XetToken& t, const std::string& fileHash,
                                     std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
    base::Headers h = bearer(t.accessToken);
    // Both ends are inclusive: {0, 99} asks for 100 bytes.
    if (range) h.set("Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
    auto a = send("GET", t.casUrl + "/v2/reconstructions/" + fileHash, "", h);
    if (!a) return base::Fail(a.error());
    if (a->status != 200) return base::Fail(base::Errorf("reconstruction: " + std::to_string(a->status) + " " + a->body));
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    if (!j.is_object()) return base::Fail(base::Errorf("reconstruction: not JSON"));
    // Decoded chunks by xorb hash and chunk index. Everything is fetched before assembly, so terms
    // may use the chunks in any order and more than once.
    std::map<std::pair<std::string, uint32_t>, std::string> chunks;
    for (const auto& [xorb, entries] : j["xorbs"].items()) {
      for (const auto& e : entries) {
        for (const auto& r : e["ranges"]) {
          base::Headers rh;
          rh.set("Range", "bytes=" + std::to_string(r["bytes"]["start"].get<uint64_t>()) + "-" +
                              std::to_string(r["bytes"]["end"].get<uint64_t>()));
          // The presigned URL carries its own authorization, so no bearer token goes along.
          auto got = send("GET", e["url"].get<std::string>(), "", rh);
          if (!got) return base::Fail(got.error());
          if (got->status != 206 && got->status != 200)
            return base::Fail(base::Errorf("xorb range: " + std::to_string(got->status) + " " + got->body));
          // Chunks are numbered by their place in the whole xorb, so counting starts where the
          // range does and goes up with each chunk decoded.
          uint32_t index = r["chunks"]["start"].get<uint32_t>();
          auto decoded = xet::decodeChunks(xet::asBytes(got->body), [&](size_t, std::span<const uint8_t> d) {
            chunks[{xorb, index++}] = std::string(reinterpret_cast<const char*>(d.data()), d.size());
            return base::Error();
          });
          if (!decoded) return base::Fail(decoded.error());
          // The end is exclusive: a range naming chunks 4 to 7 has to decode to exactly three.
          if (index != r["chunks"]["end"].get<uint32_t>())
            return base::Fail(base::Errorf("xorb range holds other chunks than it names"));
        }
      }
    }
    std::string out;
    for (const auto& term : j["terms"]) {
      const std::string xorb = term["hash"];
      for (uint32_t c = term["range"]["start"]; c < term["range"]["end"].get<uint32_t>(); ++c) {
        auto it = chunks.find({xorb, c});
        if (it == chunks.end()) return base::Fail(base::Errorf("no fetch for chunk " + std::to_string(c)));
        out += it->second;
      }
    }
    // Terms cover whole chunks, so the output may begin before the range. For bytes 100-199 in a
    // chunk starting at 60, 40 bytes are dropped here and 100 kept below; the cut at the front has
    // to come first.
    out.erase(0, j["offset_into_first_range"].get<uint64_t>());
    // The minimum keeps a range that runs past the end of the file from being padded with zero
    // bytes.
    if (range) out.resize(std::min<uint64_t>(out.size(), range->second - range->first + 1));
    return out;
  }

 private:
  // Where a chunk is: a stored xorb (localXorb -1) or the local xorb with
  // that sequence number, and its index there.
  struct Place {
    // Blank for a local xorb, whose hash comes with sealing.
    xet::Hash xorb;
    int localXorb = -1;
    uint32_t index = 0;
  };
  // A run of consecutive chunks, [start, end), of one xorb within one file. size sums their
  // unpacked bytes, and hashes keeps them in order for the verification hash.
  struct Pending {
    xet::Hash xorb;
    int localXorb = -1;
    uint32_t start = 0, end = 0, size = 0;
    std::vector<xet::Hash> hashes;
  };
  // Bytes between two deduplication queries, as the clients space them.
  static constexpr uint64_t kQuerySpacing = 4'000'000;

  std::string baseUrl_;
  std::string hubToken_;
  httpc::Transport http_;
};

}  // namespace testsupport
