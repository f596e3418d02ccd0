// The CAS API and the token routes over real HTTP against the real store:
// upload through Xet, commit, download through Xet and plainly; the
// refusals of bad xorbs, shards and tokens, with nothing stored after them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "integration/xet/fixture.h"
#include "xet/chunker.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace {

using xettest::Answer;
using xettest::HandMade;
using xettest::handMade;
using xettest::randomBytes;

class XetCasTest : public xettest::XetTest {};

// The whole path of an upload through Xet: token, xorbs, shard, a commit
// naming the files by sha256, then every way of reading them back.
TEST_F(XetCasTest, UploadCommitAndDownloadEveryWay) {
  startServer();
  const std::string id = "acme/xet-flow";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string small = "hello through xet\n";
  const std::string big = randomBytes(3 << 20, 1);
  auto up = xetUpload(id, {small, big});
  ASSERT_EQ(up.files.size(), 2u);
  EXPECT_GE(up.xorbsUploaded, 1u);

  auto c = commit(id, {lfsFile("small.txt", small), lfsFile("weights/big.bin", big)});
  ASSERT_EQ(c.status, 200) << c.body;

  // The tree names each file's Xet hash.
  auto tree = call("GET", "/api/models/" + id + "/tree/main?recursive=true");
  ASSERT_EQ(tree.status, 200);
  std::map<std::string, std::string> xetHashes;
  for (const auto& e : tree.json())
    if (e.contains("xetHash")) xetHashes[e["path"]] = e["xetHash"];
  EXPECT_EQ(xetHashes["small.txt"], up.files[0].hash.hex());
  EXPECT_EQ(xetHashes["weights/big.bin"], up.files[1].hash.hex());

  const std::vector<std::pair<std::string, const std::string*>> files = {{"small.txt", &small},
                                                                         {"weights/big.bin", &big}};
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes] = files[i];
    SCOPED_TRACE(path);
    // What a Xet-aware client reads from resolve.
    auto head = call("HEAD", "/" + id + "/resolve/main/" + path);
    EXPECT_EQ(head.header("X-Xet-Hash"), up.files[i].hash.hex());
    const std::string link = head.header("Link");
    EXPECT_NE(link.find("rel=\"xet-auth\""), std::string::npos) << link;
    EXPECT_NE(link.find("/cas/v1/reconstructions/" + up.files[i].hash.hex() + ">; rel=\"xet-reconstruction-info\""),
              std::string::npos)
        << link;
    EXPECT_EQ(head.header("X-Linked-Etag"), "\"" + up.files[i].sha256 + "\"");
    // A plain client: a redirect to the file whole in the store (files
    // this small are written whole before the commit lands).
    EXPECT_EQ(download(id, "main", path), *bytes);
    EXPECT_TRUE(exists("repos/models/" + id + "/objects/" + up.files[i].sha256));
  }

  // Through Xet with a read token, whole and by ranges (first byte, a
  // range across chunk borders, the last byte, an open end).
  auto read = xetToken(id, false);
  auto cl = client();
  for (size_t i = 0; i < files.size(); ++i) {
    auto whole = cl.download(read, up.files[i].hash.hex());
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, *files[i].second);
  }
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 0}, {70000, 1500000}, {big.size() - 1, big.size() - 1}, {3000000, big.size() - 1}};
  for (const auto& [a, b] : ranges) {
    auto part = cl.download(read, up.files[1].hash.hex(), std::make_pair(a, b));
    ASSERT_TRUE(part) << a << "-" << b << ": " << part.error().text();
    EXPECT_EQ(*part, big.substr(a, b - a + 1)) << a << "-" << b;
  }
  // Past the end: 416.
  base::Headers past;
  past.set("Range", "bytes=" + std::to_string(big.size()) + "-");
  EXPECT_EQ(cas("GET", read, "/v2/reconstructions/" + up.files[1].hash.hex(), "", past).status, 416);
  // The deprecated v1 answer names the same ranges.
  auto v1 = cas("GET", read, "/v1/reconstructions/" + up.files[1].hash.hex());
  ASSERT_EQ(v1.status, 200) << v1.body;
  EXPECT_TRUE(v1.json().contains("fetch_info")) << v1.body;
  EXPECT_EQ(v1.json()["terms"].size(), cas("GET", read, "/v2/reconstructions/" + up.files[1].hash.hex())
                                           .json()["terms"]
                                           .size());
  // HEAD of a xorb (a question of uploads: write tokens only) and of a file.
  const std::string xorbPath = "/v1/xorbs/default/" + v1.json()["terms"][0]["hash"].get<std::string>();
  EXPECT_EQ(cas("HEAD", xetToken(id, true), xorbPath).status, 200);
  EXPECT_EQ(cas("HEAD", read, xorbPath).status, 403);
  auto fh = cas("HEAD", read, "/v1/files/" + up.files[1].hash.hex());
  EXPECT_EQ(fh.status, 200);
  EXPECT_EQ(fh.header("Content-Length"), std::to_string(big.size()));

  // Each xorb once, with its table; the repository's markers of them.
  const auto xorbs = xetKeys("xet/xorbs/");
  EXPECT_EQ(xorbs.size(), up.xorbsUploaded);
  EXPECT_EQ(xetKeys("xet/tables/").size(), up.xorbsUploaded);
  EXPECT_EQ(xetKeys("repos/models/" + id + "/xet/xorbs/").size(), up.xorbsUploaded);
}

// A file above the 16 MiB that used to be written whole only after the
// commit: written before it now, like every Xet file. Without its whole
// content (a commit an earlier version made, whose background copy did
// not land), it is served out of its xorbs and written whole meanwhile.
TEST_F(XetCasTest, LargeFileIsWholeAtTheCommitAndServedOutOfXorbsWithout) {
  startServer();
  const std::string id = "acme/xet-large";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string big = randomBytes((17 << 20) + 12345, 7);
  auto up = xetUpload(id, {big});
  ASSERT_EQ(up.files.size(), 1u);
  ASSERT_EQ(commit(id, {lfsFile("big.bin", big)}).status, 200);
  const std::string key = "repos/models/" + id + "/objects/" + up.files[0].sha256;
  ASSERT_TRUE(exists(key));
  EXPECT_EQ(statObject(key)->Size, static_cast<int64_t>(big.size()));

  removeObject(key);
  // Whichever way it is served now, the bytes are the file's.
  auto now = call("GET", "/" + id + "/resolve/main/big.bin");
  if (now.status == 200) EXPECT_EQ(now.body, big);
  else EXPECT_EQ(fetch(now.header("Location")).body, big);
  // A range before the copy is done (or after: the store serves it).
  base::Headers range;
  range.set("Range", "bytes=100-199");
  auto part = call("GET", "/" + id + "/resolve/main/big.bin", "", range);
  if (part.status == 206) EXPECT_EQ(part.body, big.substr(100, 100));
  else EXPECT_EQ(part.status, 302);

  ASSERT_TRUE(eventually([&] { return exists(key); }, std::chrono::seconds(60)));
  EXPECT_EQ(statObject(key)->Size, static_cast<int64_t>(big.size()));
  auto later = call("GET", "/" + id + "/resolve/main/big.bin");
  ASSERT_EQ(later.status, 302);
  EXPECT_EQ(fetch(later.header("Location")).body, big);
}

// Bad xorbs: each a 400 (or 411/413) and no object.
TEST_F(XetCasTest, BadXorbsAreRefusedAndNothingIsStored) {
  startServer();
  const std::string id = "acme/xet-badxorb";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  const HandMade good = handMade(randomBytes(600 << 10, 2));
  const HandMade other = handMade(randomBytes(300 << 10, 3));
  const std::string hex = good.info.hash.hex();

  std::string flipped = good.xorb;
  flipped[flipped.size() / 2] ^= 0x40;
  std::string badVersion = good.xorb;
  badVersion[0] = 7;
  struct Case {
    std::string name, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"hash of another xorb", hex, other.xorb, 400},
      {"a byte changed", hex, flipped, 400},
      {"truncated in a chunk", hex, good.xorb.substr(0, good.xorb.size() - 100), 400},
      {"truncated in a header", hex, good.xorb.substr(0, good.info.chunks[0].serializedSize + 3), 400},
      {"unknown chunk version", hex, badVersion, 400},
      {"bytes after the last chunk", hex, good.xorb + "xx", 400},
      {"not a xorb", hex, std::string(5000, 'z'), 400},
      {"empty", hex, "", 400},
      {"not a hash", "xyz", good.xorb, 400},
      {"hash too short", hex.substr(2), good.xorb, 400},
  };
  for (const auto& c : cases) {
    auto a = cas("POST", t, "/v1/xorbs/default/" + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Another prefix than the one the clients use.
  EXPECT_EQ(cas("POST", t, "/v1/xorbs/other/" + hex, good.xorb).status, 400);
  EXPECT_TRUE(xetKeys("xet/xorbs/").empty());
  EXPECT_TRUE(xetKeys("xet/tables/").empty());
  EXPECT_TRUE(xetKeys("xet/refs/").empty());
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/").empty());
  EXPECT_EQ(cas("HEAD", t, "/v1/xorbs/default/" + hex).status, 404);

  // The good one goes in once; the second upload stores nothing new.
  auto first = cas("POST", t, "/v1/xorbs/default/" + hex, good.xorb);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["was_inserted"], true);
  auto again = cas("POST", t, "/v1/xorbs/default/" + hex, good.xorb);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["was_inserted"], false);
  EXPECT_EQ(xetKeys("xet/xorbs/"), std::vector<std::string>{"xet/xorbs/" + hex});
  auto head = cas("HEAD", t, "/v1/xorbs/default/" + hex);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(good.xorb.size()));
}

// Bad shards: each a 400 and no file registered; a commit then finds no
// content. The good shard afterwards registers the file.
TEST_F(XetCasTest, BadShardsAreRefusedAndNothingIsRegistered) {
  startServer();
  const std::string id = "acme/xet-badshard";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  const HandMade good = handMade(randomBytes(500 << 10, 4));
  const HandMade missing = handMade(randomBytes(200 << 10, 5));  // its xorb never uploaded
  ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + good.info.hash.hex(), good.xorb).status, 200);

  auto variant = [&](auto change) {
    xet::Shard s = good.shard;
    change(s);
    return xet::serializeShard(s);
  };
  const std::string serialized = xet::serializeShard(good.shard);
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"not a shard", std::string(4000, 'q')},
      {"empty", ""},
      {"truncated", serialized.substr(0, serialized.size() - 50)},
      {"names a xorb not stored", xet::serializeShard(missing.shard)},
      {"file hash of other chunks", variant([&](xet::Shard& s) { s.files[0].hash = missing.file.hash; })},
      {"wrong verification hash",
       variant([&](xet::Shard& s) { s.files[0].verification[0] = missing.file.verification[0]; })},
      {"term past the xorb's chunks", variant([&](xet::Shard& s) { s.files[0].terms[0].chunkEnd += 1; })},
      {"term of the wrong size", variant([&](xet::Shard& s) { s.files[0].terms[0].size -= 1; })},
      {"no verification hashes", variant([&](xet::Shard& s) { s.files[0].verification.clear(); })},
      {"xorb entry with other chunks", variant([&](xet::Shard& s) { s.xorbs[0].chunks.pop_back(); })},
  };
  for (const auto& c : cases) {
    auto a = cas("POST", t, "/v1/shards", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
  }
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/files/").empty());
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/sha256/").empty());
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/shards/").empty());
  EXPECT_TRUE(xetKeys("xet/chunks/").empty());
  // The xorb that never came has no reference left behind.
  EXPECT_TRUE(xetKeys("xet/refs/" + missing.info.hash.hex() + "/").empty());
  EXPECT_EQ(commit(id, {lfsFile("a.bin", good.content)}).status, 400);

  auto ok = cas("POST", t, "/v1/shards", serialized);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["result"], 1);
  auto same = cas("POST", t, "/v1/shards", serialized);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json()["result"], 0);
  ASSERT_EQ(commit(id, {lfsFile("a.bin", good.content)}).status, 200);
  EXPECT_EQ(download(id, "main", "a.bin"), good.content);
}

// A shard may claim any sha256: the bytes written whole are checked
// against it, and a file whose bytes have another is refused at the
// commit and never taken later.
TEST_F(XetCasTest, ShardClaimingAnotherSha256IsRefusedAtTheCommit) {
  startServer();
  const std::string id = "acme/xet-liar";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  HandMade h = handMade(randomBytes(400 << 10, 6));
  const std::string claimed = std::string(64, 'a');
  const std::string claimedDigest(32, '\xaa');
  h.shard.files[0].sha256 =
      xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(claimedDigest.data()), 32));
  ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb).status, 200);
  ASSERT_EQ(cas("POST", t, "/v1/shards", xet::serializeShard(h.shard)).status, 200);

  const std::string line = HubServerTest::line(
      "lfsFile", {{"path", "x.bin"}, {"algo", "sha256"}, {"oid", claimed}, {"size", h.content.size()}});
  auto c = commit(id, {line});
  EXPECT_EQ(c.status, 400) << c.body;
  EXPECT_FALSE(exists("repos/models/" + id + "/objects/" + claimed));
  EXPECT_EQ(commit(id, {line}).status, 400);
}

// Tokens: scope, repository, expiry, and the account tokens they are not.
TEST_F(XetCasTest, TokensAreLimitedToTheirRepositoryAndScope) {
  startServer();
  ASSERT_EQ(createRepo("acme/xet-a").status, 200);
  ASSERT_EQ(createRepo("acme/xet-b").status, 200);
  const std::string bytes = randomBytes(300 << 10, 8);
  auto up = xetUpload("acme/xet-a", {bytes});
  ASSERT_EQ(commit("acme/xet-a", {lfsFile("f.bin", bytes)}).status, 200);
  const HandMade h = handMade(randomBytes(100 << 10, 9));

  auto writeA = xetToken("acme/xet-a", true);
  auto readA = xetToken("acme/xet-a", false);
  auto writeB = xetToken("acme/xet-b", true);
  EXPECT_EQ(writeA.casUrl, baseUrl() + "/cas");
  EXPECT_GT(writeA.exp, std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count());
  testsupport::XetToken account{token(), 0, ""};
  testsupport::XetToken garbage{"xet1.e30.AAAA", 0, ""};
  testsupport::XetToken forged = writeA;
  forged.accessToken[10] = forged.accessToken[10] == 'A' ? 'B' : 'A';
  const std::string fileHash = up.files[0].hash.hex();

  struct Case {
    std::string name;
    testsupport::XetToken token;
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"read token uploads a xorb", readA, "POST", "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb, 403},
      {"read token uploads a shard", readA, "POST", "/v1/shards", xet::serializeShard(h.shard), 403},
      {"account token", account, "GET", "/v2/reconstructions/" + fileHash, "", 401},
      {"no token", testsupport::XetToken{}, "GET", "/v2/reconstructions/" + fileHash, "", 401},
      {"garbage", garbage, "GET", "/v2/reconstructions/" + fileHash, "", 401},
      {"changed signature", forged, "POST", "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb, 401},
      {"another repository's file", writeB, "GET", "/v2/reconstructions/" + fileHash, "", 404},
      {"another repository's file (v1)", writeB, "GET", "/v1/reconstructions/" + fileHash, "", 404},
      {"another repository's file (HEAD)", writeB, "HEAD", "/v1/files/" + fileHash, "", 404},
  };
  for (const auto& c : cases) {
    base::Headers hd;
    if (!c.token.accessToken.empty()) hd.set("Authorization", "Bearer " + c.token.accessToken);
    auto a = call(c.method, "/cas" + c.path, c.body, hd, false);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_TRUE(xetKeys("xet/xorbs/" + h.info.hash.hex()).empty());
  // The owner reads it.
  EXPECT_EQ(cas("GET", readA, "/v2/reconstructions/" + fileHash).status, 200);

  // The token routes themselves: an account token is needed, the
  // repository must exist, a read token names an existing revision.
  EXPECT_EQ(call("GET", "/api/models/acme/xet-a/xet-read-token/main", "", {}, false).status, 401);
  EXPECT_EQ(call("GET", "/api/models/acme/nothing/xet-write-token/main").status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/xet-a/xet-read-token/no-such-branch").status, 404);
  EXPECT_EQ(call("GET", "/api/datasets/acme/xet-a/xet-read-token/main").status, 404);
  // The Python client reads the token from the headers.
  auto headed = call("GET", "/api/models/acme/xet-a/xet-write-token/main");
  ASSERT_EQ(headed.status, 200);
  EXPECT_EQ(headed.header("X-Xet-Access-Token"), headed.json()["accessToken"].get<std::string>());
  EXPECT_EQ(headed.header("X-Xet-Cas-Url"), baseUrl() + "/cas");
  EXPECT_EQ(headed.header("X-Xet-Token-Expiration"), std::to_string(headed.json()["exp"].get<long long>()));
  // "None" (a pull request of the Python client) and an encoded ref name.
  EXPECT_EQ(call("GET", "/api/models/acme/xet-a/xet-write-token/None").status, 200);
  EXPECT_EQ(call("GET", "/api/models/acme/xet-a/xet-write-token/refs%2Fheads%2Fmain").status, 200);
  auto byCommit = call("GET", "/api/models/acme/xet-a/xet-read-token/" +
                                  call("HEAD", "/acme/xet-a/resolve/main/f.bin").header("X-Repo-Commit"));
  EXPECT_EQ(byCommit.status, 200) << byCommit.body;
}

// The status line the server answers to a request sent as raw bytes (a
// body announced but never sent), or "" when it answers nothing in 10 s.
std::string statusLineOf(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Bodies past the caps are refused from their Content-Length, before a
// byte of them is read; a xorb without a length is refused too.
TEST_F(XetCasTest, OversizeBodiesAreRefusedUnread) {
  startServer();
  ASSERT_EQ(createRepo("acme/xet-big").status, 200);
  auto t = xetToken("acme/xet-big", true);
  const std::string hash = std::string(64, '0');
  const std::string auth = "Authorization: Bearer " + t.accessToken + "\r\n";
  const std::string over = std::to_string((64 << 20) + 1);
  EXPECT_EQ(statusLineOf(server().port(), "POST /cas/v1/xorbs/default/" + hash + " HTTP/1.1\r\nHost: t\r\n" + auth +
                                              "Content-Length: " + over + "\r\n\r\n"),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(statusLineOf(server().port(),
                         "POST /cas/v1/shards HTTP/1.1\r\nHost: t\r\n" + auth + "Content-Length: " + over + "\r\n\r\n"),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(statusLineOf(server().port(), "POST /cas/v1/xorbs/default/" + hash + " HTTP/1.1\r\nHost: t\r\n" + auth +
                                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            "HTTP/1.1 411 Length Required");
  EXPECT_TRUE(xetKeys("xet/").empty());
}

TEST_F(XetCasTest, ExpiredTokensAreRefused) {
  startServer({{"TESSARY_XET_TOKEN_VALIDITY", "1s"}});
  ASSERT_EQ(createRepo("acme/xet-exp").status, 200);
  auto t = xetToken("acme/xet-exp", true);
  const HandMade h = handMade(randomBytes(100 << 10, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto a = cas("POST", t, "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb);
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_NE(a.body.find("expired"), std::string::npos) << a.body;
  EXPECT_TRUE(xetKeys("xet/").empty());
  // A fresh one works.
  EXPECT_EQ(cas("POST", xetToken("acme/xet-exp", true), "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb).status,
            200);
}

}  // namespace
