// What a Xet client that does not play by the rules can make the server do,
// over real HTTP against the real store: shards that ask for far more work
// than their size, sha256 claims that would stand in for other content,
// references to xorbs a repository never sent, questions about content of
// repositories the token may not read, and tokens that outlive the reader's
// right to read.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "cas/store.h"
#include "integration/xet/fixture.h"

namespace {

using xettest::Answer;
using xettest::handMade;
using xettest::HandMade;
using xettest::randomBytes;

class XetAbuseTest : public xettest::XetTest {
 protected:
  // The most memory the server process has held (VmHWM), in bytes.
  uint64_t serverPeakMemory() {
    std::ifstream status("/proc/" + std::to_string(server().pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for the server";
    return 0;
  }

  // Store requests of a method the server has sent so far.
  double storeRequests(const std::string& method) {
    auto a = call("GET", "/metrics");
    EXPECT_EQ(a.status, 200);
    const std::regex line("tessary_store_requests_total\\{[^}]*method=\"" + method + "\"[^}]*\\} ([0-9.e+]+)");
    double total = 0;
    for (std::sregex_iterator it(a.body.begin(), a.body.end(), line), end; it != end; ++it)
      total += std::stod((*it)[1]);
    return total;
  }

  // A named account token (POST /admin/tokens).
  std::string namedToken(const std::string& name, const std::string& role, std::vector<std::string> namespaces) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    // No namespaces: a token of every owner (the member left out).
    nlohmann::json body{{"name", name}, {"role", role}};
    if (!namespaces.empty()) body["namespaces"] = namespaces;
    auto a = call("POST", "/admin/tokens", body.dump(), h, false);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json().value("token", "");
  }

  // A read token asked for with `bearer` ("" for none).
  testsupport::XetToken readTokenAs(const std::string& bearer, const std::string& id) {
    base::Headers h;
    if (!bearer.empty()) h.set("Authorization", "Bearer " + bearer);
    auto a = call("GET", "/api/models/" + id + "/xet-read-token/main", "", h, false);
    EXPECT_EQ(a.status, 200) << a.body;
    return testsupport::XetToken{a.json().value("accessToken", ""), 0, baseUrl() + "/cas"};
  }

  Answer setPrivate(const std::string& id, bool isPrivate) {
    return callJSON("PUT", "/api/models/" + id + "/settings", {{"private", isPrivate}});
  }

  // The xorb of one-byte chunks, as many as a xorb holds.
  static xet::XorbBuilder::Built tinyChunksXorb() {
    xet::XorbBuilder b;
    for (size_t i = 0; i < xet::kMaxXorbChunks; ++i) {
      const uint8_t byte[1] = {static_cast<uint8_t>(i)};
      EXPECT_FALSE(b.add(std::span<const uint8_t>(byte, 1)));
    }
    auto built = b.finish();
    EXPECT_TRUE(built);
    return *built;
  }
};

// A 96 KB shard whose terms each name all 8,192 chunks of one small stored
// xorb asked for 8 million chunks of hashing and 0.66 MiB of memory per
// term; it is refused from its own size, before any chunk is looked at.
TEST_F(XetAbuseTest, AShardNamingMoreChunksThanItsSizeAllowsIsRefusedCheaply) {
  startServer();
  const std::string id = "acme/xet-amplify";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  const auto xorb = tinyChunksXorb();
  ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + xorb.info.hash.hex(), xorb.bytes).status, 200);

  std::vector<xet::Hash> hashes;
  for (const auto& c : xorb.info.chunks) hashes.push_back(c.hash);
  const xet::Hash verification = xet::verificationHash(hashes);
  xet::Shard shard;
  xet::ShardFile file;
  file.hash.bytes[0] = 1;
  for (int i = 0; i < 1000; ++i) {
    file.terms.push_back(xet::FileTerm{xorb.info.hash, static_cast<uint32_t>(xet::kMaxXorbChunks), 0,
                                       static_cast<uint32_t>(xet::kMaxXorbChunks), 0});
    file.verification.push_back(verification);
  }
  shard.files.push_back(file);
  const std::string bytes = xet::serializeShard(shard);
  ASSERT_LT(bytes.size(), 100u << 10);

  const uint64_t before = serverPeakMemory();
  auto a = cas("POST", t, "/v1/shards", bytes);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("may name"), std::string::npos) << a.body;
  const uint64_t grown = serverPeakMemory() - before;
  EXPECT_LT(grown, uint64_t{64} << 20) << "the server's peak memory grew by " << (grown >> 20) << " MiB";
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/files/").empty());

  // One term over the same xorb is an ordinary file.
  xet::Shard one;
  xet::ShardFile single = file;
  single.terms.resize(1);
  single.verification.resize(1);
  std::vector<xet::Chunk> merkle = xorb.info.merkleChunks();
  single.hash = xet::fileHash(merkle);
  one.files.push_back(single);
  auto ok = cas("POST", t, "/v1/shards", xet::serializeShard(one));
  EXPECT_EQ(ok.status, 200) << ok.body;

  // A few terms of one chunk each, over stored xorbs of the most chunks:
  // their chunk tables count against the same budget.
  xet::Shard tables;
  for (int i = 0; i < 3; ++i) {
    xet::XorbBuilder b;
    for (size_t c = 0; c < xet::kMaxXorbChunks; ++c) {
      const uint8_t byte[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8 ^ (i + 1) << 5)};
      ASSERT_FALSE(b.add(std::span<const uint8_t>(byte, 2)));
    }
    auto built = b.finish();
    ASSERT_TRUE(built);
    ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + built->info.hash.hex(), built->bytes).status, 200);
    xet::ShardFile f;
    f.terms.push_back(xet::FileTerm{built->info.hash, 2, 0, 1, 0});
    f.verification.push_back(xet::verificationHash(std::vector<xet::Hash>{built->info.chunks[0].hash}));
    f.hash = xet::fileHash(std::vector<xet::Chunk>{built->info.merkleChunks()[0]});
    tables.files.push_back(f);
  }
  auto many = cas("POST", t, "/v1/shards", xet::serializeShard(tables));
  EXPECT_EQ(many.status, 400) << many.body;
  EXPECT_NE(many.body.find("more than a shard of"), std::string::npos) << many.body;
  EXPECT_EQ(xetKeys("repos/models/" + id + "/xet/files/").size(), 1u);
}

// Files per shard are bounded (here by TESSARY_XET_SHARD_FILES), and a
// shard registered again costs no store write.
TEST_F(XetAbuseTest, ShardFilesAreBoundedAndARepeatedShardWritesNothing) {
  startServer({{"TESSARY_XET_SHARD_FILES", "2"}});
  const std::string id = "acme/xet-many-files";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  std::vector<HandMade> made;
  xet::Shard three;
  for (uint32_t i = 0; i < 3; ++i) {
    made.push_back(handMade(randomBytes(20000 + i, 40 + i)));
    ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + made.back().info.hash.hex(), made.back().xorb).status, 200);
    three.files.push_back(made.back().file);
    three.xorbs.push_back(made.back().shard.xorbs[0]);
  }
  auto refused = cas("POST", t, "/v1/shards", xet::serializeShard(three));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("at most 2 files"), std::string::npos) << refused.body;
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/files/").empty());
  EXPECT_TRUE(xetKeys("repos/models/" + id + "/xet/shards/").empty());

  xet::Shard two = three;
  two.files.pop_back();
  two.xorbs.pop_back();
  const std::string bytes = xet::serializeShard(two);
  auto first = cas("POST", t, "/v1/shards", bytes);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["result"], 1);
  EXPECT_EQ(xetKeys("repos/models/" + id + "/xet/files/").size(), 2u);

  const double puts = storeRequests("PUT");
  auto again = cas("POST", t, "/v1/shards", bytes);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["result"], 0);
  EXPECT_EQ(storeRequests("PUT"), puts) << "store writes for a shard registered before";
}

// A shard's sha256 is a claim: it answers "held" to no LFS batch and
// satisfies no commit until the file's bytes were read and found to have
// it, whatever the file's size; one refuted stays refuted.
TEST_F(XetAbuseTest, Sha256ClaimsCountOnlyOnceTheBytesAreChecked) {
  startServer();
  const std::string id = "acme/xet-claims";
  ASSERT_EQ(createRepo(id).status, 200);
  // Above the size that used to be checked only after the commit.
  const std::string real = randomBytes((17 << 20) + 5, 50);
  const std::string realSha = base::sha256Hex(real);
  // Writer A registers other bytes under the sha256 of writer B's file.
  auto tA = xetToken(id, true);
  HandMade fake = handMade(randomBytes(real.size(), 51));
  const std::string digest = base::sha256(real);
  fake.shard.files[0].sha256 =
      xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(digest.data()), 32));
  ASSERT_EQ(cas("POST", tA, "/v1/xorbs/default/" + fake.info.hash.hex(), fake.xorb).status, 200);
  ASSERT_EQ(cas("POST", tA, "/v1/shards", xet::serializeShard(fake.shard)).status, 200);

  // B's batch, basic and Xet: the content is not held, so B uploads.
  auto plain = batch(id, {{realSha, static_cast<int64_t>(real.size())}});
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_TRUE(plain.json()["objects"][0]["actions"].contains("upload")) << plain.body;
  auto viaXet = callJSON("POST", "/" + id + ".git/info/lfs/objects/batch",
                         {{"operation", "upload"}, {"transfers", {"basic", "xet"}},
                          {"objects", {{{"oid", realSha}, {"size", real.size()}}}}, {"hash_algo", "sha256"}});
  ASSERT_EQ(viaXet.status, 201) << viaXet.body;
  EXPECT_TRUE(viaXet.json()["objects"][0]["actions"].contains("upload")) << viaXet.body;

  // A commit on the claim alone: refused, nothing stored under the sha256.
  const std::string line = lfsFile("w.bin", real);
  auto c = commit(id, {line});
  EXPECT_EQ(c.status, 400) << c.body;
  EXPECT_FALSE(exists("repos/models/" + id + "/objects/" + realSha));
  // The claim registered again, in another shard: still refuted.
  xet::Shard again = fake.shard;
  again.files.push_back(fake.shard.files[0]);
  ASSERT_EQ(cas("POST", tA, "/v1/shards", xet::serializeShard(again)).status, 200);
  EXPECT_EQ(commit(id, {line}).status, 400);
  EXPECT_EQ(call("HEAD", "/" + id + "/resolve/main/w.bin").status, 404);

  // B uploads the real bytes and commits: B's file is the one served.
  auto up = xetUpload(id, {real});
  ASSERT_EQ(up.files.size(), 1u);
  auto ok = commit(id, {line});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(call("HEAD", "/" + id + "/resolve/main/w.bin").header("X-Xet-Hash"), up.files[0].hash.hex());
  EXPECT_EQ(download(id, "main", "w.bin"), real);
  EXPECT_TRUE(exists("repos/models/" + id + "/objects/" + realSha));
  // Now held: no upload asked for.
  auto held = batch(id, {{realSha, static_cast<int64_t>(real.size())}});
  EXPECT_FALSE(held.json()["objects"][0]["actions"].contains("upload")) << held.body;
}

// Sending a xorb the bucket holds with a body that is not that xorb keeps
// no reference: the xorb still goes with the last repository that sent it.
TEST_F(XetAbuseTest, NamingAStoredXorbWithoutItsBytesKeepsNoReference) {
  startServer();
  for (auto id : {"acme/xet-owner", "acme/xet-squatter"}) ASSERT_EQ(createRepo(id).status, 200);
  const HandMade h = handMade(randomBytes(300 << 10, 60));
  const std::string hex = h.info.hash.hex();
  auto owner = xetToken("acme/xet-owner", true);
  ASSERT_EQ(cas("POST", owner, "/v1/xorbs/default/" + hex, h.xorb).status, 200);
  ASSERT_EQ(cas("POST", owner, "/v1/shards", xet::serializeShard(h.shard)).status, 200);

  auto squatter = xetToken("acme/xet-squatter", true);
  const HandMade other = handMade(randomBytes(300 << 10, 61));
  for (const std::string& body : {std::string("x"), h.xorb.substr(0, h.xorb.size() / 2), other.xorb}) {
    auto a = cas("POST", squatter, "/v1/xorbs/default/" + hex, body);
    EXPECT_EQ(a.status, 400) << body.size() << " bytes: " << a.body;
  }
  EXPECT_FALSE(exists("xet/refs/" + hex + "/models/acme/xet-squatter"));
  EXPECT_FALSE(exists("repos/models/acme/xet-squatter/xet/xorbs/" + hex));

  ASSERT_EQ(call("DELETE", "/api/models/acme/xet-owner").status, 204);
  EXPECT_TRUE(xetKeys("xet/xorbs/").empty());
  EXPECT_TRUE(xetKeys("xet/refs/").empty());

  // Sent whole, it is the squatter's own (stored again, kept).
  auto whole = cas("POST", squatter, "/v1/xorbs/default/" + hex, h.xorb);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(exists("xet/refs/" + hex + "/models/acme/xet-squatter"));
}

// Deduplication and xorb queries answer only about xorbs of repositories
// the token's repository may read, and only to write tokens.
TEST_F(XetAbuseTest, DeduplicationAndXorbQueriesSeeOnlyReadableRepositories) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  for (auto id : {"acme/xet-secret", "acme/xet-open"}) ASSERT_EQ(createRepo(id).status, 200);
  ASSERT_EQ(setPrivate("acme/xet-secret", true).status, 200);
  put("acme/xet-open", {{"a.txt", "a file, so that read tokens name a revision"}});
  const std::string content = randomBytes(400 << 10, 70);
  auto up = xetUpload("acme/xet-secret", {content});
  ASSERT_EQ(up.files.size(), 1u);
  const std::string chunk = xet::chunkAll(xet::asBytes(content))[0].hash.hex();
  const std::string xorb = xetKeys("xet/xorbs/").at(0).substr(std::string("xet/xorbs/").size());

  auto secretWrite = xetToken("acme/xet-secret", true);
  auto secretRead = xetToken("acme/xet-secret", false);
  auto openWrite = xetToken("acme/xet-open", true);
  auto openRead = xetToken("acme/xet-open", false);
  auto anonymous = readTokenAs("", "acme/xet-open");
  struct Case {
    std::string name;
    testsupport::XetToken token;
    int chunkStatus, xorbStatus;
  };
  const std::vector<Case> cases = {
      {"the owner's write token", secretWrite, 200, 200},
      {"the owner's read token", secretRead, 403, 403},
      {"another repository's write token", openWrite, 404, 404},
      {"another repository's read token", openRead, 403, 403},
      {"an anonymous read token", anonymous, 403, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cas("GET", c.token, "/v1/chunks/default/" + chunk).status, c.chunkStatus) << c.name;
    EXPECT_EQ(cas("HEAD", c.token, "/v1/xorbs/default/" + xorb).status, c.xorbStatus) << c.name;
  }
  // Made public, its xorbs are there for every writer to build on.
  ASSERT_EQ(setPrivate("acme/xet-secret", false).status, 200);
  EXPECT_EQ(cas("GET", openWrite, "/v1/chunks/default/" + chunk).status, 200);
  EXPECT_EQ(cas("HEAD", openWrite, "/v1/xorbs/default/" + xorb).status, 200);
}

// A read token whose caller could read the repository only while public
// stops reading once it is private; one issued to nobody stops where
// anonymous reads are off.
TEST_F(XetAbuseTest, ReadTokensFollowTheRepositorysVisibility) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const std::string id = "acme/xet-visible";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string content = randomBytes(200 << 10, 80);
  auto up = xetUpload(id, {content});
  ASSERT_EQ(commit(id, {lfsFile("f.bin", content)}).status, 200);
  const std::string path = "/v2/reconstructions/" + up.files[0].hash.hex();

  auto anonymous = readTokenAs("", id);
  auto rival = readTokenAs(namedToken("rival-reader", "read", {"rival"}), id);
  auto owner = readTokenAs(namedToken("acme-reader", "read", {"acme"}), id);
  auto full = xetToken(id, false);
  for (const auto* t : {&anonymous, &rival, &owner, &full}) EXPECT_EQ(cas("GET", *t, path).status, 200);

  ASSERT_EQ(setPrivate(id, true).status, 200);
  EXPECT_EQ(cas("GET", anonymous, path).status, 404);
  EXPECT_EQ(cas("GET", rival, path).status, 404);
  EXPECT_EQ(cas("HEAD", rival, "/v1/files/" + up.files[0].hash.hex()).status, 404);
  EXPECT_EQ(cas("GET", owner, path).status, 200);
  EXPECT_EQ(cas("GET", full, path).status, 200);

  // Public again, on a server whose anonymous reads are off (the same
  // bucket, so the same token key).
  ASSERT_EQ(setPrivate(id, false).status, 200);
  EXPECT_EQ(cas("GET", anonymous, path).status, 200);
  startServer();
  auto refused = cas("GET", anonymous, path);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(cas("GET", owner, path).status, 200);
}

// A bucket written by an earlier version keeps its sha256 records as they
// were: unverified, they are claims like any other, checked by the next
// commit that names them (and refuted for good when the bytes differ).
TEST_F(XetAbuseTest, Sha256RecordsOfEarlierVersionsAreCheckedClaims) {
  startServer();
  const std::string id = "acme/xet-earlier";
  ASSERT_EQ(createRepo(id).status, 200);
  auto t = xetToken(id, true);
  const std::string prefix = "repos/models/" + id + "/xet/";
  struct Case {
    std::string name;  // also the file's name
    uint32_t seed;
    bool honest;
  };
  for (const Case& c : {Case{"honest", 90, true}, Case{"other-bytes", 91, false}}) {
    SCOPED_TRACE(c.name);
    HandMade h = handMade(randomBytes(300 << 10, c.seed));
    const std::string claimed = c.honest ? h.sha256 : std::string(64, 'b');
    ASSERT_EQ(cas("POST", t, "/v1/xorbs/default/" + h.info.hash.hex(), h.xorb).status, 200);
    ASSERT_EQ(cas("POST", t, "/v1/shards", xet::serializeShard(h.shard)).status, 200);
    // As an earlier version left it: no claim, a record without the mark.
    for (const auto& k : xetKeys(prefix + "claims/")) removeObject(k);
    putObject(prefix + "sha256/" + claimed, h.info.hash.hex(),
              {{"xet-hash", h.file.hash.hex()}, {"size", std::to_string(h.content.size())}});
    const std::string line = HubServerTest::line(
        "lfsFile", {{"path", c.name + ".bin"}, {"algo", "sha256"}, {"oid", claimed}, {"size", h.content.size()}});
    auto first = commit(id, {line});
    if (c.honest) {
      ASSERT_EQ(first.status, 200) << first.body;
      EXPECT_EQ(download(id, "main", c.name + ".bin"), h.content);
      EXPECT_EQ(statObject(prefix + "sha256/" + claimed)->UserMetadata.count("Verified"), 1u);
    } else {
      EXPECT_EQ(first.status, 400) << first.body;
      EXPECT_EQ(commit(id, {line}).status, 400);
      EXPECT_FALSE(exists("repos/models/" + id + "/objects/" + claimed));
    }
  }
}

// Claims are tried the committer's own first: however many claims another
// writer makes to the sha256 of a file (here more than the others tried),
// the committer's upload is the one checked, and none of the others' is
// read.
TEST_F(XetAbuseTest, AnotherWritersClaimsNeverHideTheCommittersOwn) {
  startServer();
  const std::string id = "acme/xet-crowd";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string real = randomBytes(200 << 10, 100);
  const std::string digest = base::sha256(real);
  const xet::Hash field =
      xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(digest.data()), 32));
  const std::string writer = namedToken("other-writer", "write", {});
  auto other = testsupport::XetClient(baseUrl(), writer).token("models", id, "main", true);
  ASSERT_TRUE(other) << other.error().text();
  xet::Shard crowd;
  for (uint32_t i = 0; i < cas::Store::kOtherClaims + 4; ++i) {
    HandMade fake = handMade(randomBytes(real.size(), 200 + i));
    ASSERT_EQ(cas("POST", *other, "/v1/xorbs/default/" + fake.info.hash.hex(), fake.xorb).status, 200);
    fake.shard.files[0].sha256 = field;
    crowd.files.push_back(fake.shard.files[0]);
    crowd.xorbs.push_back(fake.shard.xorbs[0]);
  }
  ASSERT_EQ(cas("POST", *other, "/v1/shards", xet::serializeShard(crowd)).status, 200);
  const std::string claims = "repos/models/" + id + "/xet/claims/" + base::sha256Hex(real) + "/";
  ASSERT_EQ(xetKeys(claims).size(), crowd.files.size());

  auto up = xetUpload(id, {real});
  ASSERT_EQ(up.files.size(), 1u);
  ASSERT_EQ(commit(id, {lfsFile("r.bin", real)}).status, 200);
  EXPECT_EQ(call("HEAD", "/" + id + "/resolve/main/r.bin").header("X-Xet-Hash"), up.files[0].hash.hex());
  EXPECT_EQ(download(id, "main", "r.bin"), real);
  size_t refuted = 0;
  for (const auto& k : xetKeys(claims)) refuted += statObject(k)->UserMetadata.count("Mismatch");
  EXPECT_EQ(refuted, 0u) << "claims of the other writer were read";
}

}  // namespace
