// Xet files through a repository's move and duplicate: the xorbs stay
// stored while any repository uses them, the new ids read the files
// through Xet and plainly, and the last repository's deletion frees them.
#include "fixture.h"

namespace {

using xettest::randomBytes;

class XetMovesTest : public xettest::XetTest {};

TEST_F(XetMovesTest, MovedAndDuplicatedRepositoriesKeepTheirXorbs) {
  startServer();
  ASSERT_EQ(createRepo("acme/src").status, 200);
  const std::string big = randomBytes(3 << 20, 7);
  auto up = xetUpload("acme/src", {big});
  ASSERT_EQ(up.files.size(), 1u);
  ASSERT_EQ(commit("acme/src", {lfsFile("w.bin", big)}).status, 200);
  const auto xorbs = xetKeys("xet/xorbs/");
  ASSERT_FALSE(xorbs.empty());

  auto dup = callJSON("POST", "/api/models/acme/src/duplicate", {{"repository", "acme/dup"}});
  ASSERT_EQ(dup.status, 200) << dup.body;
  auto moved = callJSON("POST", "/api/repos/move", {{"fromRepo", "acme/src"}, {"toRepo", "acme/moved"}, {"type", "model"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(xetKeys("repos/models/acme/src/").empty());
  EXPECT_EQ(xetKeys("xet/xorbs/"), xorbs);

  for (const char* id : {"acme/moved", "acme/dup"}) {
    SCOPED_TRACE(id);
    auto head = call("HEAD", std::string("/") + id + "/resolve/main/w.bin");
    EXPECT_EQ(head.header("X-Xet-Hash"), up.files[0].hash.hex());
    auto back = client().download(xetToken(id, false), up.files[0].hash.hex());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == big);
    EXPECT_TRUE(download(id, "main", "w.bin") == big);
  }
  for (const auto& k : xorbs) {
    const std::string hash = k.substr(std::string("xet/xorbs/").size());
    EXPECT_FALSE(exists("xet/refs/" + hash + "/models/acme/src")) << hash;
    EXPECT_TRUE(exists("xet/refs/" + hash + "/models/acme/moved")) << hash;
    EXPECT_TRUE(exists("xet/refs/" + hash + "/models/acme/dup")) << hash;
  }

  // Each deletion ends one use; the last one frees the xorbs.
  ASSERT_EQ(call("DELETE", "/api/models/acme/moved").status, 204);
  EXPECT_EQ(xetKeys("xet/xorbs/"), xorbs);
  EXPECT_TRUE(download("acme/dup", "main", "w.bin") == big);
  ASSERT_EQ(call("DELETE", "/api/models/acme/dup").status, 204);
  EXPECT_TRUE(xetKeys("xet/xorbs/").empty());
  EXPECT_TRUE(xetKeys("xet/refs/").empty());
}

}  // namespace
