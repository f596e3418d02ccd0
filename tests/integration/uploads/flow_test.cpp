// Whole uploads as the Hub's clients run them: a custom repository (a small
// file through the server, a large one in parts straight to the store), a
// mirrored repository whose branch resolves to an upstream commit, parts
// arriving out of order, and pre-uploads racing for one revision.
#include <thread>

#include "catalogue/repos.h"
#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

class UploadFlowTest : public uploadtest::UploadsTest {};

TEST_F(UploadFlowTest, CustomRepositorySmallAndMultipartFilesReachTheStoreAndTheCommit) {
  startServer();
  const Content small{"dir/a.txt", "hello"};
  const Content large{"weights.bin", testsupport::generatedBytes((16 << 20) + 1, 3)};
  ASSERT_EQ(createRepo("acme/demo", {{"visibility", "private"}}).status, 200);

  auto pre = preupload("acme/demo", {{" ./dir\\a.txt", "hello"}, large});
  ASSERT_EQ(pre.status, 201) << pre.body;
  const std::string commitID = pre.json()["commitID"];
  EXPECT_TRUE(catalogue::isCommitID(commitID)) << commitID;
  EXPECT_EQ(pre.json()["files"][0]["path"], "dir/a.txt");
  EXPECT_EQ(pre.json()["files"][0]["uploadMode"], "lfs");
  EXPECT_EQ(record("acme/demo", commitID), record("acme/demo", "main"));  // the twin copy

  auto b = batch("acme/demo", {small, large});
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(b.json()["transfer"], "multipart");
  EXPECT_EQ(b.json()["hash_algo"], "sha_256");
  auto single = actionOf(b, small.oid());
  ASSERT_FALSE(single.is_null()) << b.body;
  EXPECT_EQ(single["expires_in"], 86400);
  EXPECT_EQ(single["header"]["x-commit-id"], commitID);
  EXPECT_EQ(single["header"]["Authorization"], "Bearer " + token());
  auto multi = actionOf(b, large.oid());
  ASSERT_FALSE(multi.is_null()) << b.body;
  EXPECT_EQ(multi["header"]["chunk_size"], "16777216");
  EXPECT_TRUE(multi["header"].contains("00001") && multi["header"].contains("00002"));
  EXPECT_EQ(multi["header"].size(), 3u);
  const std::string href = multi["href"];
  EXPECT_LT(href.find("bucket="), href.find("prefix="));
  EXPECT_LT(href.find("prefix="), href.find("uploadId="));
  // The record now carries the object ids.
  EXPECT_EQ(record("acme/demo")["files"][0]["oid"], small.oid());

  // Both clients send these without credentials.
  EXPECT_EQ(send("PUT", single["href"], small.bytes).status, 200);
  auto parts = putParts(multi, large.bytes, {2, 1});
  auto done = complete(multi, large.oid(), parts);
  ASSERT_EQ(done.status, 200) << done.body;

  EXPECT_EQ(getObject("models/acme/demo/main/dir/a.txt"), small.bytes);
  auto st = statObject("models/acme/demo/main/dir/a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->UserMetadata["Commit"], commitID);
  auto stored = getObject("models/acme/demo/main/weights.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::sha256Hex(*stored), large.oid());
  // The commit given when the upload was started stays on the object.
  EXPECT_EQ(statObject("models/acme/demo/main/weights.bin")->UserMetadata["Commit"], commitID);
  // The single-part upload made the revision's resource info record.
  EXPECT_EQ(resourceInfo("acme/demo")["revision"], "main");

  auto c = commit("acme/demo", {small, large});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json(), (nlohmann::json{{"success", true},
                                      {"commitOid", commitID},
                                      {"commitUrl", baseUrl() + "/acme/demo/commit/" + commitID}}));
  EXPECT_TRUE(eventually([&] { return resourceInfo("acme/demo").value("sha", "") == commitID; }));
  auto siblings = resourceInfo("acme/demo")["siblings"];
  ASSERT_EQ(siblings.size(), 2u) << siblings;
  EXPECT_EQ(siblings[0], (nlohmann::json{{"rfilename", "dir/a.txt"}, {"size", 5}, {"blob_id", small.oid()}}));
  EXPECT_EQ(siblings[1]["blob_id"], large.oid());

  // A second batch of the same files asks for nothing.
  auto again = batch("acme/demo", {small, large});
  EXPECT_EQ(again.json()["objects"], nlohmann::json::array());
}

TEST_F(UploadFlowTest, MirroredRepositoryUploadsUnderTheResolvedCommit) {
  const std::string sha(40, 'c');
  hub().addModel("up/mirror").branch("main", sha);
  startServer();
  const Content f{"extra.txt", "mirrored bytes"};

  auto pre = preupload("up/mirror", {f});
  ASSERT_EQ(pre.status, 201) << pre.body;
  EXPECT_EQ(pre.json()["commitID"].get<std::string>().size(), 36u);  // a UUID until the commit
  EXPECT_TRUE(record("up/mirror", pre.json()["commitID"]).is_null());

  auto b = batch("up/mirror", {f});
  ASSERT_EQ(b.status, 201) << b.body;
  auto action = actionOf(b, f.oid());
  ASSERT_FALSE(action.is_null()) << b.body;
  // The revision segment is the upstream commit; the link names the record
  // under the branch name.
  const std::string href = action["href"];
  EXPECT_NE(href.find("/api/lfs/upload/models/up/mirror/" + sha + "/extra.txt?"), std::string::npos) << href;
  EXPECT_NE(href.find("record=main"), std::string::npos) << href;
  ASSERT_EQ(send("PUT", href, f.bytes).status, 200);
  EXPECT_EQ(getObject("models/up/mirror/" + sha + "/extra.txt"), f.bytes);

  auto c = commit("up/mirror", {f});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json()["commitOid"], sha);
  EXPECT_TRUE(eventually([&] { return resourceInfo("up/mirror", sha).contains("siblings"); }));
  EXPECT_EQ(resourceInfo("up/mirror", sha)["siblings"][0]["blob_id"], f.oid());
  // The record under the branch name is gone once the commit resolved it.
  EXPECT_TRUE(eventually([&] { return !exists("metadata/upload/models/up/mirror/main.json"); }));
}

TEST_F(UploadFlowTest, PartsArrivingOutOfOrderCompleteInPartNumberOrder) {
  startServer();
  const Content big{"big.bin", testsupport::generatedBytes((32 << 20) + 10, 9)};
  ASSERT_EQ(createRepo("acme/parts").status, 200);
  ASSERT_EQ(preupload("acme/parts", {big}).status, 201);
  auto b = batch("acme/parts", {big});
  auto action = actionOf(b, big.oid());
  ASSERT_FALSE(action.is_null()) << b.body;
  auto parts = putParts(action, big.bytes, {3, 1, 2});
  ASSERT_EQ(complete(action, big.oid(), parts).status, 200);
  auto stored = getObject("models/acme/parts/main/big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), big.bytes.size());
  EXPECT_EQ(base::sha256Hex(*stored), big.oid());
  // A second completion of the finished upload fails in the store.
  EXPECT_EQ(complete(action, big.oid(), parts).status, 500);
}

TEST_F(UploadFlowTest, ConcurrentPreuploadsToOneRevisionLeaveOneWholeRecord) {
  startServer();
  ASSERT_EQ(createRepo("acme/race").status, 200);
  ASSERT_EQ(preupload("acme/race", {{"first.txt", "1"}}).status, 201);
  const std::string commitID = record("acme/race")["commitID"];
  constexpr int kWriters = 8;
  std::vector<int> statuses(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      statuses[i] = preupload("acme/race", {{"f" + std::to_string(i) + ".txt", std::string(i + 1, 'x')}}).status;
    });
  for (auto& t : writers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);

  // Read, merge and write are not locked: the last writer's record stands.
  // It is whole, keeps what was there before every writer, and holds at
  // least its own file.
  auto rec = record("acme/race");
  ASSERT_TRUE(rec.is_object()) << rec;
  EXPECT_EQ(rec["commitID"], commitID);
  EXPECT_EQ(rec["files"][0]["path"], "first.txt");
  EXPECT_GE(rec["files"].size(), 2u);
  EXPECT_LE(rec["files"].size(), static_cast<size_t>(kWriters + 1));
}

}  // namespace
