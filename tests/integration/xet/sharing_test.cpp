// Xorbs shared across repositories: deduplication through the chunk query,
// deletion keeping what another repository still uses, and the Git LFS
// batch's "xet" transfer.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/xet/fixture.h"
#include "xet/chunker.h"

namespace {

using xettest::randomBytes;

class XetSharingTest : public xettest::XetTest {};

// `bytes` with about `fraction` of it changed, in `places` scattered runs
// after the first 256 KiB (the clients look a file up by its first chunk).
std::string changed(std::string bytes, double fraction, size_t places, uint32_t seed) {
  const size_t run = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction / places));
  const std::string noise = randomBytes(run * places, seed);
  for (size_t i = 0; i < places; ++i) {
    const size_t at = (256 << 10) + (bytes.size() - (256 << 10) - run) / places * i;
    bytes.replace(at, run, noise.substr(i * run, run));
  }
  return bytes;
}

// A second repository uploading a copy with 1% changed stores a small
// fraction of new xorb bytes; an identical copy none at all.
TEST_F(XetSharingTest, DeduplicationAcrossRepositories) {
  startServer();
  for (auto id : {"acme/dedup-a", "acme/dedup-b", "acme/dedup-c"}) ASSERT_EQ(createRepo(id).status, 200);
  const std::string first = randomBytes(12 << 20, 11);
  auto a = xetUpload("acme/dedup-a", {first});
  ASSERT_EQ(commit("acme/dedup-a", {lfsFile("w.bin", first)}).status, 200);
  const uint64_t before = storedXorbBytes();
  EXPECT_GE(before, first.size());

  const std::string second = changed(first, 0.01, 20, 12);
  auto b = xetUpload("acme/dedup-b", {second});
  ASSERT_EQ(commit("acme/dedup-b", {lfsFile("w.bin", second)}).status, 200);
  EXPECT_GE(b.dedupHits, 1u);
  const uint64_t added = storedXorbBytes() - before;
  // 20 changed places each cost the chunks around them (about 2 x 64 KiB).
  EXPECT_LT(added, second.size() / 4) << "new xorb bytes " << added << " of " << second.size();
  EXPECT_EQ(added, b.newXorbBytes);

  auto c = xetUpload("acme/dedup-c", {first});
  EXPECT_EQ(c.xorbsUploaded, 0u);
  EXPECT_EQ(c.files[0].hash, a.files[0].hash);
  ASSERT_EQ(commit("acme/dedup-c", {lfsFile("w.bin", first)}).status, 200);

  // Each repository reads its own file, through Xet and plainly.
  EXPECT_EQ(*client().download(xetToken("acme/dedup-b", false), b.files[0].hash.hex()), second);
  EXPECT_EQ(download("acme/dedup-c", "main", "w.bin"), first);
  EXPECT_EQ(download("acme/dedup-b", "main", "w.bin"), second);
}

// Deleting a repository removes the xorbs only it used and keeps those
// another repository uses; the last user's deletion removes them all.
TEST_F(XetSharingTest, DeletionKeepsSharedXorbs) {
  startServer();
  for (auto id : {"acme/del-a", "acme/del-b"}) ASSERT_EQ(createRepo(id).status, 200);
  const std::string shared = randomBytes(2 << 20, 21);
  const std::string onlyA = randomBytes(1 << 20, 22);
  // Separate uploads, so that the xorbs of the file only A has are A's alone.
  xetUpload("acme/del-a", {shared});
  auto aOwn = xetUpload("acme/del-a", {onlyA});
  ASSERT_EQ(commit("acme/del-a", {lfsFile("s.bin", shared), lfsFile("a.bin", onlyA)}).status, 200);
  auto b = xetUpload("acme/del-b", {shared});
  EXPECT_EQ(b.xorbsUploaded, 0u);
  ASSERT_EQ(commit("acme/del-b", {lfsFile("s.bin", shared)}).status, 200);
  const auto all = xetKeys("xet/xorbs/");
  ASSERT_EQ(all.size(), 2u);

  // The deduplication entries of each file's first chunk.
  const std::string onlyAEntry = "xet/chunks/" + xet::chunkAll(xet::asBytes(onlyA))[0].hash.hex();
  const std::string sharedEntry = "xet/chunks/" + xet::chunkAll(xet::asBytes(shared))[0].hash.hex();
  ASSERT_TRUE(exists(onlyAEntry));
  ASSERT_TRUE(exists(sharedEntry));

  ASSERT_EQ(call("DELETE", "/api/models/acme/del-a").status, 204);
  const auto left = xetKeys("xet/xorbs/");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(xetKeys("xet/tables/").size(), 1u);
  EXPECT_EQ(std::count(all.begin(), all.end(), left[0]), 1);
  EXPECT_TRUE(xetKeys("repos/models/acme/del-a/").empty());
  EXPECT_TRUE(xetKeys("xet/deleting/").empty());
  // The entry naming only the removed xorb went; the shared one stays.
  EXPECT_FALSE(exists(onlyAEntry));
  EXPECT_TRUE(exists(sharedEntry));
  // The repository left keeps reading the shared file, through Xet (its
  // xorb) and plainly.
  EXPECT_EQ(*client().download(xetToken("acme/del-b", false), b.files[0].hash.hex()), shared);
  EXPECT_EQ(download("acme/del-b", "main", "s.bin"), shared);
  (void)aOwn;

  auto stale = xetToken("acme/del-b", true);
  ASSERT_EQ(call("DELETE", "/api/models/acme/del-b").status, 204);
  EXPECT_TRUE(xetKeys("xet/xorbs/").empty());
  EXPECT_TRUE(xetKeys("xet/tables/").empty());
  EXPECT_TRUE(xetKeys("xet/refs/").empty());
  EXPECT_TRUE(xetKeys("xet/chunks/").empty());
  // A token of the deleted repository writes nothing any more.
  auto again = client().upload(stale, {shared});
  ASSERT_FALSE(again) << "upload with the token of a deleted repository";
  EXPECT_NE(again.error().text().find("404"), std::string::npos) << again.error().text();
  EXPECT_TRUE(xetKeys("xet/xorbs/").empty());
  EXPECT_TRUE(xetKeys("xet/refs/").empty());
  EXPECT_TRUE(xetKeys("repos/models/acme/del-b/").empty());
}

// `hf cp` between repositories: the source duplicates a file uploaded
// through Xet into the target, which then commits it without its size; the
// target reads it through Xet and plainly, also after the source is gone,
// and no xorb was stored twice.
TEST_F(XetSharingTest, CopiesBetweenRepositoriesShareTheXetFile) {
  startServer();
  for (auto id : {"acme/cp-src", "acme/cp-dst"}) ASSERT_EQ(createRepo(id).status, 200);
  const std::string small = randomBytes(1 << 20, 31);                // written whole at the commit
  const std::string large = randomBytes((17 << 20) + 5, 32);         // written whole after it
  auto up = xetUpload("acme/cp-src", {small, large});
  ASSERT_EQ(up.files.size(), 2u);
  ASSERT_EQ(commit("acme/cp-src", {lfsFile("s.bin", small), lfsFile("l.bin", large)}).status, 200);
  const auto xorbs = xetKeys("xet/xorbs/");

  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : up.files)
    files.push_back({{"xetHash", f.hash.hex()}, {"sha256", f.sha256}, {"filename", "x"}});
  auto dup = callJSON("POST", "/api/models/acme/cp-src/lfs-files/duplicate",
                      {{"target", {{"type", "model"}, {"name", "acme/cp-dst"}}}, {"files", files}});
  ASSERT_EQ(dup.status, 200) << dup.body;
  EXPECT_EQ(dup.json()["failed"], nlohmann::json::array()) << dup.body;
  std::string body = line("header", {{"summary", "copy"}});
  for (const auto& [path, f] : {std::pair{"copy/s.bin", up.files[0]}, std::pair{"copy/l.bin", up.files[1]}})
    body += "\n" + line("lfsFile", {{"path", path}, {"algo", "sha256"}, {"oid", f.sha256}});
  auto c = call("POST", "/api/models/acme/cp-dst/commit/main", body);
  ASSERT_EQ(c.status, 200) << c.body;

  auto tree = call("GET", "/api/models/acme/cp-dst/tree/main/copy").json();
  ASSERT_EQ(tree.size(), 2u) << tree.dump();
  for (const auto& e : tree) {
    const auto& f = e["path"] == "copy/s.bin" ? up.files[0] : up.files[1];
    EXPECT_EQ(e.value("xetHash", ""), f.hash.hex()) << e.dump();
    EXPECT_EQ(e["lfs"]["oid"], f.sha256);
  }
  EXPECT_EQ(xetKeys("xet/xorbs/"), xorbs) << "no xorb stored again";

  ASSERT_EQ(call("DELETE", "/api/models/acme/cp-src").status, 204);
  EXPECT_EQ(*client().download(xetToken("acme/cp-dst", false), up.files[1].hash.hex()), large);
  EXPECT_EQ(download("acme/cp-dst", "main", "copy/s.bin"), small);
  EXPECT_EQ(base::sha256Hex(download("acme/cp-dst", "main", "copy/l.bin")), up.files[1].sha256);
}

// The JavaScript client offers "xet" in its batch request and then
// uploads with the token of the answer's headers.
TEST_F(XetSharingTest, BatchNegotiatesXet) {
  startServer();
  const std::string id = "acme/xet-batch";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string bytes = randomBytes(700 << 10, 31);
  const std::string stored = "already stored through LFS";
  put(id, {{"old.txt", stored}});

  auto ask = [&](std::vector<std::string> transfers) {
    nlohmann::json objects = nlohmann::json::array();
    objects.push_back({{"oid", base::sha256Hex(bytes)}, {"size", bytes.size()}});
    objects.push_back({{"oid", base::sha256Hex(stored)}, {"size", stored.size()}});
    return callJSON("POST", "/" + id + ".git/info/lfs/objects/batch",
                    {{"operation", "upload"}, {"transfers", transfers}, {"objects", objects},
                     {"hash_algo", "sha256"}, {"ref", {{"name", "main"}}}});
  };
  // Without "xet" offered, the usual basic answer.
  auto plain = ask({"basic", "multipart"});
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_NE(plain.json().value("transfer", ""), "xet");

  auto a = ask({"basic", "multipart", "xet"});
  ASSERT_EQ(a.status, 201) << a.body;
  const auto doc = a.json();
  EXPECT_EQ(doc["transfer"], "xet");
  ASSERT_EQ(doc["objects"].size(), 2u);
  EXPECT_FALSE(doc["objects"][1].contains("actions")) << "stored content needs no upload: " << a.body;
  const auto action = doc["objects"][0]["actions"]["upload"];
  const auto header = action["header"];
  EXPECT_EQ(header["X-Xet-Cas-Url"], baseUrl() + "/cas");
  EXPECT_FALSE(header.value("X-Xet-Session-Id", "").empty());
  const long long exp = std::stoll(header["X-Xet-Token-Expiration"].get<std::string>());
  EXPECT_GT(exp, std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count());
  // The href refreshes the token.
  const std::string href = action["href"];
  ASSERT_EQ(href.rfind(baseUrl(), 0), 0u) << href;
  auto refreshed = call("GET", href.substr(baseUrl().size()));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(refreshed.json().value("accessToken", "").empty());

  testsupport::XetToken t{header["X-Xet-Access-Token"], exp, header["X-Xet-Cas-Url"]};
  auto up = client().upload(t, {bytes});
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_EQ(up->shardStatus, 200) << up->shardBody;
  ASSERT_EQ(commit(id, {lfsFile("new.bin", bytes)}).status, 200);
  EXPECT_EQ(download(id, "main", "new.bin"), bytes);
  // The LFS file keeps its plain download and carries no Xet hash.
  auto old = call("HEAD", "/" + id + "/resolve/main/old.txt");
  EXPECT_EQ(old.header("X-Xet-Hash"), "");
  EXPECT_EQ(download(id, "main", "old.txt"), stored);
}

}  // namespace
