// Helpers of the Xet tests: the server on loopback against the real store
// (hubtest::HubServerTest), a Xet client speaking to its token routes and
// CAS API as the official clients do, and the bucket's Xet keys.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "integration/hub_fixture.h"
#include "support/xet_client.h"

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
  // Serialized bytes of every stored xorb.
  uint64_t storedXorbBytes() {
    uint64_t n = 0;
    for (const auto& k : listKeys("xet/xorbs/"))
      if (auto st = statObject(k)) n += static_cast<uint64_t>(st->Size);
    return n;
  }
};

}  // namespace xettest
