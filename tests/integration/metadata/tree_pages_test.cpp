// Long listings of a custom repository in the commit layout: recursive
// trees paged like the Hub pages them (every item once, in order, however
// the pages are cut), cursors that belong to another listing or to none,
// and the description whose siblings name every file.
#include <set>

#include "base/strings.h"
#include "fixture.h"

namespace {

using metatest::MetadataTest;

constexpr int kFiles = 2500;

class TreePagesTest : public MetadataTest {
 protected:
  // team/big: kFiles files below data/, and names where git's order and
  // byte order of the names part (the directory "a" sorts as "a/": after
  // "a-b/c" and "a.txt", right before its own files); every third file LFS.
  commits::Manifest bigFiles() {
    commits::Manifest files;
    auto add = [&](std::string path, int64_t size) {
      commits::Entry e;
      e.path = std::move(path);
      e.size = size;
      e.sha256 = base::sha256Hex(e.path);
      e.lfs = files.size() % 3 == 0;
      if (!e.lfs) e.blob = base::sha1Hex(e.path);
      files.push_back(std::move(e));
    };
    for (int i = 0; i < kFiles; ++i)
      add("data/shard" + std::to_string(i / 100) + "/part-" + std::to_string(i) + ".bin", 1000 + i);
    for (const char* p : {"a b/y", "a-b/c", "a.txt", "a/x", "a/y-z/1", "a/y/2", "README.md", "x<&>y/z"})
      add(p, 7);
    return files;
  }

  void bigRepo() { putCommit("models", "team/big", "main", commit('b'), bigFiles()); }

  // What a listing holds, worked out the plain way: "type path" of every
  // file and directory level below `prefix` (the first level only without
  // recursive), in git's order (byte order of the paths, a directory's
  // followed by "/": depth first, a directory right before its contents).
  std::vector<std::string> expected(const std::string& prefix, bool recursive) {
    std::set<std::pair<std::string, std::string>> items;
    for (const auto& e : bigFiles()) {
      if (!base::startsWith(e.path, prefix)) continue;
      const std::string rest = e.path.substr(prefix.size());
      for (size_t s = rest.find('/'); s != std::string::npos; s = rest.find('/', s + 1)) {
        items.insert({prefix + rest.substr(0, s + 1), "directory"});
        if (!recursive) break;
      }
      if (recursive || rest.find('/') == std::string::npos) items.insert({e.path, "file"});
    }
    std::vector<std::string> out;
    for (const auto& [key, type] : items)
      out.push_back(type + " " + (type == "directory" ? key.substr(0, key.size() - 1) : key));
    return out;
  }

  static std::vector<std::string> shape(const std::vector<nlohmann::json>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it["type"].get<std::string>() + " " + it["path"].get<std::string>());
    return out;
  }
};

// However the pages are cut (the default 1,000, 50 with expand, a limit,
// a limit above the largest page), following Link gives every item once and
// in order, and no page is larger than it should be.
TEST_F(TreePagesTest, RecursiveTreesComeWholeAndInOrderPageByPage) {
  bigRepo();
  startServer();
  const std::string base = "/api/models/team/big/tree/main";
  struct Case {
    std::string target;
    std::string prefix;
    bool recursive;
    size_t firstPage;  // items on the first page
  } cases[] = {
      {base + "?recursive=true", "", true, 1000},
      {base + "?recursive=true&limit=5000", "", true, 1000},
      {base + "?recursive=true&expand=true", "", true, 50},
      {base + "/data?recursive=true&limit=333", "data/", true, 333},
      {base + "/a?recursive=true&limit=1", "a/", true, 1},
      {base + "/data/shard7?limit=9", "data/shard7/", false, 9},
      {base + "?limit=2", "", false, 2},
      {base, "", false, 7},
  };
  for (const auto& c : cases) {
    auto first = call("GET", c.target);
    ASSERT_EQ(first.status, 200) << c.target << ": " << first.body;
    EXPECT_EQ(first.json().size(), c.firstPage) << c.target;
    const auto want = expected(c.prefix, c.recursive);
    EXPECT_EQ(first.header("Link").empty(), want.size() <= c.firstPage) << c.target;
    auto all = followPages(c.target, 3000);
    EXPECT_EQ(shape(all), want) << c.target;
  }

  // The items themselves: an LFS file, a regular one, a directory, and an
  // expanded item's last commit.
  auto page = call("GET", base + "/a?limit=3&expand=true").json();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["path"], "a/x");
  EXPECT_EQ(page[1]["type"], "directory");
  EXPECT_EQ(page[1]["path"], "a/y-z");
  EXPECT_EQ(page[1]["oid"], base::sha1Hex(commit('b') + ":a/y-z"));
  EXPECT_EQ(page[1]["lastCommit"]["id"], commit('b'));
  EXPECT_EQ(page[2]["path"], "a/y");
  auto lfs = call("GET", base + "/data/shard0?limit=1").json();
  ASSERT_EQ(lfs.size(), 1u);
  EXPECT_EQ(lfs[0]["lfs"]["oid"], base::sha256Hex("data/shard0/part-0.bin"));
  EXPECT_EQ(lfs[0]["lfs"]["size"], 1000);
  // Text that is not HTML-safe is escaped as in every answer.
  auto odd = call("GET", base + "?limit=1000");
  EXPECT_NE(odd.body.find(R"("x\u003c\u0026\u003ey")"), std::string::npos);
}

// A cursor this server did not make for this repository's tree is refused
// before anything is listed: another repository's (or type's), one without
// a repository, one naming a path no listing has, one that is not base64.
TEST_F(TreePagesTest, CursorsOfAnotherListingOrNoneAre400) {
  bigRepo();
  putCommit("models", "team/other", "main", commit('d'), bigFiles());
  startServer();
  const std::string base = "/api/models/team/big/tree/main?recursive=true&cursor=";
  auto theirs = call("GET", "/api/models/team/other/tree/main?recursive=true&limit=2");
  const std::string link = theirs.header("Link");
  ASSERT_FALSE(link.empty());
  const std::string theirCursor = link.substr(link.find("cursor=") + 7, link.find('>') - link.find("cursor=") - 7);
  auto ownFirst = call("GET", "/api/models/team/big/tree/main?recursive=true&limit=2");
  const std::string ownLink = ownFirst.header("Link");
  const std::string ownCursor =
      ownLink.substr(ownLink.find("cursor=") + 7, ownLink.find('>') - ownLink.find("cursor=") - 7);

  struct Case {
    const char* what;
    std::string cursor;
    int status;
  } cases[] = {
      {"this tree's own", ownCursor, 200},
      {"another repository's", theirCursor, 400},
      {"another type's", base::base64UrlEncode("datasets/team/big\na.txt"), 400},
      {"a bare path", base::base64UrlEncode("a.txt"), 400},
      {"a path with a dot-dot segment", base::base64UrlEncode("models/team/big\n../../other/x"), 400},
      {"a control character", base::base64UrlEncode(std::string("models/team/big\na\x01")), 400},
      {"not base64", "!!", 400},
      {"empty", "", 400},
  };
  for (const auto& c : cases) {
    auto a = call("GET", base + c.cursor);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.json()["code"], 400) << c.what;
    }
  }
}

// The description with blobs names every file once, in order, with its
// size, blob id and LFS member, and keeps its members' order.
TEST_F(TreePagesTest, DescriptionWithBlobsNamesEverySibling) {
  bigRepo();
  startServer();
  auto a = call("GET", "/api/models/team/big/revision/main?blobs=true");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_TRUE(base::endsWith(a.body, "}\n"));
  auto j = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> members;
  for (const auto& [key, value] : j.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"_id", "id", "modelId", "author", "sha", "lastModified", "private",
                                               "gated", "disabled", "downloads", "likes", "tags", "siblings",
                                               "createdAt", "usedStorage", "revision"}));
  auto files = bigFiles();
  std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  ASSERT_EQ(j["siblings"].size(), files.size());
  int64_t used = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& s = j["siblings"][i];
    const auto& f = files[i];
    used += f.size;
    ASSERT_EQ(s["rfilename"], f.path) << i;
    EXPECT_EQ(s["size"], f.size) << f.path;
    EXPECT_EQ(s["blobId"], f.oid()) << f.path;
    EXPECT_EQ(s.contains("lfs"), f.lfs) << f.path;
    if (f.lfs) {
      EXPECT_EQ(s["lfs"]["sha256"], f.sha256);
      EXPECT_EQ(s["lfs"]["pointerSize"], commits::lfsPointer(f.sha256, f.size).size());
    }
  }
  EXPECT_EQ(j["usedStorage"], used);
  EXPECT_EQ(j["revision"], "main");

  // Without blobs: names only, no usedStorage, no revision member.
  auto plain = nlohmann::ordered_json::parse(call("GET", "/api/models/team/big").body);
  EXPECT_EQ(plain["siblings"][0], (nlohmann::ordered_json{{"rfilename", files[0].path}}));
  EXPECT_FALSE(plain.contains("usedStorage"));
  EXPECT_FALSE(plain.contains("revision"));
}

}  // namespace
