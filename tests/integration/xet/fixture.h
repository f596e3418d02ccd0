// Helpers of the Xet tests: the server on loopback against the real store
// (hubtest::HubServerTest), a Xet client speaking to its token routes and
// CAS API as the official clients do, and the bucket's Xet keys.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "integration/hub_fixture.h"
#include "support/xet_client.h"
#include "xet/chunker.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace xettest {

using hubtest::Answer;

// Bytes that do not compress and never repeat between seeds.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// One file made by hand as a client makes it: its chunks in one xorb, the
// shard that registers it.
struct HandMade {
  std::string content;
  std::string xorb;  // serialized
  xet::XorbInfo info;
  xet::ShardFile file;
  xet::Shard shard;
  std::string sha256;
};

inline HandMade handMade(std::string content) {
  HandMade h;
  h.content = std::move(content);
  const auto chunks = xet::chunkAll(xet::asBytes(h.content));
  xet::XorbBuilder b;
  std::vector<xet::Hash> hashes;
  size_t pos = 0;
  for (const auto& c : chunks) {
    EXPECT_FALSE(b.add(xet::asBytes(h.content).subspan(pos, c.size)));
    hashes.push_back(c.hash);
    pos += c.size;
  }
  auto built = b.finish();
  EXPECT_TRUE(built);
  h.xorb = built->bytes;
  h.info = built->info;
  h.file.hash = xet::fileHash(chunks);
  h.file.terms.push_back(xet::FileTerm{h.info.hash, static_cast<uint32_t>(h.content.size()), 0,
                                       static_cast<uint32_t>(chunks.size()), 0});
  h.file.verification.push_back(xet::verificationHash(hashes));
  const std::string digest = base::sha256(h.content);
  h.sha256 = base::hexEncode(digest);
  h.file.sha256 = xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(digest.data()), 32));
  h.shard.files.push_back(h.file);
  h.shard.xorbs.push_back(xet::shardXorbFor(h.info));
  return h;
}

class XetTest : public hubtest::HubServerTest {
 protected:
  testsupport::XetClient client() { return testsupport::XetClient(baseUrl(), token()); }

  testsupport::XetToken xetToken(const std::string& id, bool write, const std::string& type = "models") {
    auto t = client().token(type, id, "main", write);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t.value_or(testsupport::XetToken{});
  }

  // Uploads files through Xet into `id` (a model); the upload's account.
  testsupport::XetUploaded xetUpload(const std::string& id, const std::vector<std::string>& contents) {
    auto up = client().upload(xetToken(id, true), contents);
    EXPECT_TRUE(up) << (up ? "" : up.error().text());
    if (!up) return {};
    EXPECT_EQ(up->shardStatus, 200) << up->shardBody;
    return *up;
  }

  // A CAS call with a Xet token (or any bearer text).
  Answer cas(const std::string& method, const testsupport::XetToken& t, const std::string& path,
             const std::string& body = "", base::Headers headers = {}) {
    headers.set("Authorization", "Bearer " + t.accessToken);
    return call(method, "/cas" + path, body, std::move(headers), false);
  }

  // The Xet keys of the bucket below `rel` ("xet/xorbs/", "repos/...").
  std::vector<std::string> xetKeys(const std::string& rel) { return listKeys(rel); }
  // Removes an object (the state a bucket of an earlier version can be in).
  void removeObject(const std::string& name) { (void)store_->RemoveObject(ctx_, env_.bucket, key(name), {}); }
  // Serialized bytes of every stored xorb.
  uint64_t storedXorbBytes() {
    uint64_t n = 0;
    for (const auto& k : listKeys("xet/xorbs/"))
      if (auto st = statObject(k)) n += static_cast<uint64_t>(st->Size);
    return n;
  }
};

}  // namespace xettest
