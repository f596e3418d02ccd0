// Whole uploads as the Hub's clients run them: announce, batch, a small file
// through the server and a large one in parts straight to the store (parts
// arriving out of order), completion and commit; content lands under its
// sha256 and the commit places it at its path.
#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

class UploadFlowTest : public uploadtest::UploadsTest {
 protected:
  std::string contentKey(const std::string& id, const std::string& oid) {
    return "repos/models/" + id + "/objects/" + oid;
  }
};

TEST_F(UploadFlowTest, SmallAndMultipartFilesReachTheStoreByContentAndTheCommitPlacesThem) {
  startServer();
  const Content small{"dir/a.txt", "hello"};
  const Content large{"weights.bin", testsupport::generatedBytes((32 << 20) + 10, 3)};
  ASSERT_EQ(createRepo("acme/demo", {{"private", true}}).status, 200);

  // Paths are announced as the client wrote them and answered normalized;
  // small text and empty files go inline, weights through LFS (a client
  // may still send any file through LFS, as this one does below).
  auto pre = preupload("acme/demo", {{" ./dir\\a.txt", "hello"}, large, {"empty.txt", ""}});
  ASSERT_EQ(pre.status, 201) << pre.body;
  EXPECT_EQ(pre.json()["files"], nlohmann::json::parse(R"([
      {"path":"dir/a.txt","uploadMode":"regular","shouldIgnore":false},
      {"path":"weights.bin","uploadMode":"lfs","shouldIgnore":false},
      {"path":"empty.txt","uploadMode":"regular","shouldIgnore":false}])"));

  auto b = batch("acme/demo", {small, large});
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(b.json()["transfer"], "multipart");
  EXPECT_EQ(b.json()["hash_algo"], "sha_256");
  auto single = actionOf(b, small.oid());
  ASSERT_FALSE(single.is_null()) << b.body;
  EXPECT_EQ(single["expires_in"], 86400);
  auto multi = actionOf(b, large.oid());
  ASSERT_FALSE(multi.is_null()) << b.body;
  EXPECT_EQ(multi["header"]["chunk_size"], "16777216");
  EXPECT_EQ(multi["header"].size(), 4u) << "three parts and the chunk size";

  // Both clients send these without credentials; the parts may arrive in
  // any order.
  EXPECT_EQ(send("PUT", single["href"], small.bytes).status, 200);
  auto parts = putParts(multi, large.bytes, {3, 1, 2});
  auto done = complete(multi, large.oid(), parts);
  ASSERT_EQ(done.status, 200) << done.body;
  // A client that did not see the answer completes again: still done.
  EXPECT_EQ(complete(multi, large.oid(), parts).status, 200);

  EXPECT_EQ(getObject(contentKey("acme/demo", small.oid())), small.bytes);
  auto stored = getObject(contentKey("acme/demo", large.oid()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::sha256Hex(*stored), large.oid());
  EXPECT_TRUE(listKeys("incoming/").empty()) << "the checked upload leaves nothing behind";
  // Nothing is at a path before the commit.
  EXPECT_EQ(call("GET", "/acme/demo/resolve/main/dir/a.txt").status, 404);

  auto c = commit("acme/demo", {small, large});
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string id = c.json()["commitOid"];
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(c.json()["success"], true);
  EXPECT_EQ(c.json()["commitUrl"], baseUrl() + "/acme/demo/commit/" + id);
  EXPECT_EQ(download("acme/demo", "main", "dir/a.txt"), small.bytes);
  EXPECT_EQ(base::sha256Hex(download("acme/demo", id, "weights.bin")), large.oid());

  // Asked again, every object is answered and none needs an upload.
  auto again = batch("acme/demo", {small, large});
  ASSERT_EQ(again.json()["objects"].size(), 2u) << again.body;
  EXPECT_TRUE(actionOf(again, small.oid()).is_null()) << again.body;
  EXPECT_TRUE(actionOf(again, large.oid()).is_null()) << again.body;
}

}  // namespace
