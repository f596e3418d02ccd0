// The tree and paths-info answers built from a snapshot's files.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "commits/model.h"
#include "hub/tree_items.h"

namespace {

using hub::repoTreeItem;

// The blob id is derived from the path so that a wrong OID in an item shows which file it came
// from. The sha256 is the same for all files and cannot serve for that.
commits::Entry file(std::string path, int64_t size, std::string commit = "c1") {
  commits::Entry e;
  e.path = std::move(path);
  e.sha256 = std::string(64, 'a');
  e.size = size;
  e.lfs = false;
  // Reads e.path, not the parameter, which was moved from above.
  e.blob = "oid-of-" + e.path;
  e.commit = std::move(commit);
  return e;
}

// Sorted by path, with one file nested two levels deep. a.txt and zz take the default commit c1,
// while the two files below dir have c2 and c3, which the newest-commit test relies on.
commits::Manifest files() {
  commits::Manifest m = {file("a.txt", 1), file("dir/b.txt", 2, "c2"), file("dir/sub/c.txt", 3, "c3"), file("zz", 5)};
  return m;
}

// "type path" for each item, in order.
std::vector<std::string> shape(const std::vector<repoTreeItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Type + " " + it.Path);
  return out;
}

TEST(TreeItems, PseudoOIDIsSHA1OfRevisionColonPath) {
  // A directory has no blob of its own, so its id is computed from revision and path. The same
  // directory therefore has different ids under main and v1.
  EXPECT_EQ(hub::pseudoTreeOID("main", "dir"), base::sha1Hex("main:dir"));
  EXPECT_EQ(hub::pseudoTreeOID("main", "dir").size(), 40u);
  EXPECT_NE(hub::pseudoTreeOID("main", "dir"), hub::pseudoTreeOID("v1", "dir"));
}

// The first segment is the revision and the rest is the path. One leading slash is skipped, and an
// empty revision becomes main. A slash ending the path is kept: "main/dir/sub/" gives "dir/sub/",
// so callers must accept that form.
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
    std::optional<std::vector<std::string>> want;  // nullopt: no such directory
  } cases[] = {
      {"", false, {{"file a.txt", "directory dir", "file zz"}}},
      // Recursive listings list the folders too.
      {"", true, {{"file a.txt", "directory dir", "file dir/b.txt", "directory dir/sub", "file dir/sub/c.txt", "file zz"}}},
      {"dir", false, {{"file dir/b.txt", "directory dir/sub"}}},
      {"dir/", false, {{"file dir/b.txt", "directory dir/sub"}}},
      {"dir", true, {{"file dir/b.txt", "directory dir/sub", "file dir/sub/c.txt"}}},
      {"dir/sub", false, {{"file dir/sub/c.txt"}}},
      {"di", false, std::nullopt},     // a prefix of a name is not a directory
      {"a.txt", false, std::nullopt},  // a file is not a directory
      {"nothing", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = hub::buildTree(files(), "main", c.sub, c.recursive);
    // Must be an ASSERT: the comparison below dereferences both optionals, and only equal presence
    // makes c.want usable when items is set.
    ASSERT_EQ(items.has_value(), c.want.has_value()) << c.sub;
    if (items) {
      EXPECT_EQ(shape(*items), *c.want) << c.sub << " recursive=" << c.recursive;
    }
  }

  auto top = *hub::buildTree(files(), "main", "", false);
  ASSERT_EQ(top.size(), 3u);
  // The OID of a plain file is its blob id, not its sha256.
  EXPECT_EQ(top[0].OID, "oid-of-a.txt");
  EXPECT_EQ(top[0].Size, 1);
  EXPECT_EQ(top[1].OID, hub::pseudoTreeOID("main", "dir"));
  EXPECT_EQ(top[1].Size, 0);
  // The hash covers the full path from the repository root, "dir/sub", even though the listing was
  // asked for "dir".
  EXPECT_EQ((*hub::buildTree(files(), "main", "dir", false))[1].OID, hub::pseudoTreeOID("main", "dir/sub"));
  // The root exists even without files, so the answer is an empty list and not the nullopt of an
  // unknown directory.
  EXPECT_TRUE(hub::buildTree({}, "main", "", true)->empty());
}

// A directory's last commit is the newest of its files'.
TEST(TreeItems, DirectoriesTakeTheirNewestCommit) {
  // The numbers are ages, higher being newer. Below dir lie c2 (3) and c3 (2), so c2 must win
  // although c3 is both the later name and the later file.
  const std::map<std::string, int> order = {{"c1", 1}, {"c2", 3}, {"c3", 2}};
  // at() throws for an id outside the map, so a comparison with an empty or foreign commit id
  // fails the test.
  hub::CommitOrder newer = [&](const std::string& a, const std::string& b) { return order.at(a) > order.at(b); };
  auto top = *hub::buildTree(files(), "main", "", false, newer);
  EXPECT_EQ(top[1].Path, "dir");
  EXPECT_EQ(top[1].lastCommit, "c2");
  EXPECT_EQ(top[0].lastCommit, "c1");
}

// Items come back in listing order, not in the order asked: "dir", "a.txt" answers a.txt first.
// Slashes at either end are ignored, a repeated path answers once, and unknown paths are left out
// without an error. The empty path and "/" name no entry, so the root itself is not returned.
TEST(TreeItems, PathsInfoAnswersWhatExists) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  } cases[] = {
      // A folder path is one directory entry, not its children.
      {{"dir", "a.txt"}, {"file a.txt", "directory dir"}},
      {{"/a.txt"}, {"file a.txt"}},
      {{"missing"}, {}},
      {{"dir/"}, {"directory dir"}},
      {{"a.txt", "a.txt"}, {"file a.txt"}},
      {{"dir/sub", "dir/sub/c.txt"}, {"directory dir/sub", "file dir/sub/c.txt"}},
      {{"", "/"}, {}},
  };
  for (const auto& c : cases) {
    auto items = hub::buildPathsInfo(files(), "v1", c.paths);
    EXPECT_EQ(shape(items), c.want) << ::testing::PrintToString(c.paths);
  }
  auto dir = hub::buildPathsInfo(files(), "v1", {"dir"});
  EXPECT_EQ(dir[0].OID, hub::pseudoTreeOID("v1", "dir"));
}

TEST(TreeItems, UniqueNonEmpty) {
  // "/a" and " b " are trimmed to "a" and "b" before the comparison, which makes the later "a" and
  // "b" duplicates; "" and "/" trim to nothing and are dropped.
  EXPECT_EQ(hub::uniqueNonEmpty({"/a", " b ", "a", "", "/", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TreeItems, RequestedPathsWithDotSegmentsAreRefused) {
  // Only whole segments of one or two dots are refused, so "a..b" and ".hidden" pass. The empty
  // path passes too. A false result means no error.
  for (const char* ok : {"", "a", "dir/", "/a/b", "a..b", ".hidden", "dir/.gitattributes"})
    EXPECT_FALSE(hub::validateRepoPath(ok)) << ok;
  for (const char* bad : {".", "..", "a/../b", "./a", "a/.", "a\nb"}) {
    auto err = hub::validateRepoPath(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
  }
}

TEST(TreeItems, EncodedAsTheHubsItems) {
  // The last three fields are the LFS oid, the pointer size and the last commit; with an empty LFS
  // oid the item has no lfs member.
  std::vector<repoTreeItem> items = {{"file", "o1", 12, "a\"<b>.txt", "", 0, ""},
                                     {"directory", "o2", 0, "d\xff", "", 0, ""}};
  const std::string text = hub::encodeTreeItems(items);
  EXPECT_EQ(text.find('<'), std::string::npos);  // HTML-safe like every JSON text sent
  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 2u);
  // nlohmann::json sorts members by name when it dumps, so this checks the values only. The order
  // actually sent has to be read from the raw text.
  EXPECT_EQ(j[0].dump(), R"({"oid":"o1","path":"a\"<b>.txt","size":12,"type":"file"})");
  EXPECT_EQ(text.substr(0, 9), "[{\"type\":");  // member order: type, oid, size, path
  EXPECT_EQ(j[1]["path"], "d\xEF\xBF\xBD");     // invalid UTF-8 replaced
  EXPECT_EQ(hub::encodeTreeItems({}), "[]");

  // An LFS file carries the Hub's lfs member; expanded answers the last
  // commit of each item.
  std::vector<repoTreeItem> lfs = {{"file", "blob", 9, "w.bin", std::string(64, 'f'), 134, "c1"}};
  // The callback receives the item's last commit id and returns its summary. Without a callback
  // lastCommit is left out, even though the item carries c1.
  auto expanded = nlohmann::json::parse(hub::encodeTreeItems(lfs, [](const std::string& id) {
    return std::optional<hub::CommitSummary>({id, "title", "2024-01-01T00:00:00.000Z"});
  }));
  EXPECT_EQ(expanded[0]["lfs"].dump(), R"({"oid":")" + std::string(64, 'f') + R"(","pointerSize":134,"size":9})");
  EXPECT_EQ(expanded[0]["lastCommit"]["id"], "c1");
  EXPECT_FALSE(nlohmann::json::parse(hub::encodeTreeItems(lfs))[0].contains("lastCommit"));
}

}  // namespace
