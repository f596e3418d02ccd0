// The local tree and paths-info answers built from an upload record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "hub/tree_items.h"

namespace {

using hub::repoTreeItem;

entities::File file(std::string path, int64_t size, bool ignored = false) {
  entities::File f;
  f.UploadMode = "regular";
  f.Path = std::move(path);
  f.Oid = "oid-of-" + f.Path;
  f.Size = size;
  f.ShouldIgnore = ignored;
  return f;
}

entities::UploadInfo record() {
  entities::UploadInfo r;
  r.CommitID = std::string(40, 'c');
  r.ID = "acme/demo";
  r.Files = std::vector<entities::File>{file("dir/sub/c.txt", 3), file("a.txt", 1), file("dir/b.txt", 2),
                                        file("secret/x.txt", 9, true), file("", 4), file("zz", 5)};
  return r;
}

// "type path" for each item, in order.
std::vector<std::string> shape(const std::vector<repoTreeItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Type + " " + it.Path);
  return out;
}

TEST(TreeItems, PseudoOIDIsSHA1OfRevisionColonPath) {
  EXPECT_EQ(hub::pseudoTreeOID("main", "dir"), base::sha1Hex("main:dir"));
  EXPECT_EQ(hub::pseudoTreeOID("main", "dir").size(), 40u);
  EXPECT_NE(hub::pseudoTreeOID("main", "dir"), hub::pseudoTreeOID("v1", "dir"));
}

TEST(TreeItems, SplitRevisionAndPath) {
  struct Case {
    const char* in;
    const char* revision;
    const char* path;
  } cases[] = {{"", "main", ""},          {"/", "main", ""},         {"main", "main", ""},
               {"/v1", "v1", ""},         {"main/dir", "main", "dir"}, {"main/dir/sub/", "main", "dir/sub/"},
               {"abc/", "abc", ""}};
  for (const auto& c : cases) {
    auto got = hub::splitRevisionAndPath(c.in);
    EXPECT_EQ(got.Revision, c.revision) << c.in;
    EXPECT_EQ(got.Path, c.path) << c.in;
  }
}

TEST(TreeItems, TreeLevelsAndSubPaths) {
  struct Case {
    const char* sub;
    bool recursive;
    std::vector<std::string> want;
  } cases[] = {
      {"", false, {"file a.txt", "directory dir", "file zz"}},
      {"", true, {"file a.txt", "file dir/b.txt", "file dir/sub/c.txt", "file zz"}},
      {"dir", false, {"file dir/b.txt", "directory dir/sub"}},
      {"dir/", false, {"file dir/b.txt", "directory dir/sub"}},
      {"dir", true, {"file dir/b.txt", "file dir/sub/c.txt"}},
      {"dir/sub", false, {"file dir/sub/c.txt"}},
      {"di", false, {}},       // a prefix of a name is not a directory
      {"a.txt", false, {}},    // a file is not a directory
      {"secret", true, {}},    // ignored entries never appear
      {"nothing", false, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shape(hub::buildLocalRepoTree(record(), "main", c.sub, c.recursive)), c.want)
        << c.sub << " recursive=" << c.recursive;

  auto top = hub::buildLocalRepoTree(record(), "main", "", false);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].OID, "oid-of-a.txt");
  EXPECT_EQ(top[0].Size, 1);
  EXPECT_EQ(top[1].OID, hub::pseudoTreeOID("main", "dir"));
  EXPECT_EQ(top[1].Size, 0);
  EXPECT_EQ(hub::buildLocalRepoTree(record(), "main", "dir", false)[1].OID, hub::pseudoTreeOID("main", "dir/sub"));

  entities::UploadInfo empty;
  EXPECT_TRUE(hub::buildLocalRepoTree(empty, "main", "", true).empty());
}

TEST(TreeItems, PathsInfo) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  } cases[] = {
      {{"dir", "a.txt"}, {"file a.txt", "directory dir", "file dir/b.txt", "file dir/sub/c.txt"}},
      {{"/a.txt"}, {"file a.txt"}},
      {{"missing"}, {"directory missing"}},
      {{"secret/x.txt"}, {"directory secret/x.txt"}},  // ignored: as if absent
      {{"a.txt", "a.txt"}, {"file a.txt", "file a.txt"}},
      {{"dir/sub", "dir/sub/c.txt"}, {"directory dir/sub", "file dir/sub/c.txt", "file dir/sub/c.txt"}},
      {{"", "/"}, {}},
  };
  for (const auto& c : cases) {
    auto items = hub::buildLocalPathsInfo(record(), "v1", c.paths);
    EXPECT_EQ(shape(items), c.want) << ::testing::PrintToString(c.paths);
  }
  auto dir = hub::buildLocalPathsInfo(record(), "v1", {"dir"});
  EXPECT_EQ(dir[0].OID, hub::pseudoTreeOID("v1", "dir"));
}

TEST(TreeItems, UniqueNonEmpty) {
  EXPECT_EQ(hub::uniqueNonEmpty({"/a", " b ", "a", "", "/", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TreeItems, RequestedPathsWithDotSegmentsAreRefused) {
  for (const char* ok : {"", "a", "dir/", "/a/b", "a..b", ".hidden", "dir/.gitattributes"})
    EXPECT_FALSE(hub::validateRepoPath(ok)) << ok;
  for (const char* bad : {".", "..", "a/../b", "./a", "a/.", "a\nb"}) {
    auto err = hub::validateRepoPath(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
  }
}

TEST(TreeItems, EncodedAsTheHubsItems) {
  std::vector<repoTreeItem> items = {{"file", "o1", 12, "a\"<b>.txt"}, {"directory", "o2", 0, "d\xff"}};
  const std::string text = hub::encodeTreeItems(items);
  EXPECT_EQ(text.find('<'), std::string::npos);  // HTML-safe like every JSON text sent
  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].dump(), R"({"oid":"o1","path":"a\"<b>.txt","size":12,"type":"file"})");
  EXPECT_EQ(text.substr(0, 9), "[{\"type\":");  // member order: type, oid, size, path
  EXPECT_EQ(j[1]["path"], "d\xEF\xBF\xBD");     // invalid UTF-8 replaced
  EXPECT_EQ(hub::encodeTreeItems({}), "[]");
}

}  // namespace
