// The tree and paths-info answers built from a snapshot's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "commits/model.h"
#include "commits/tree.h"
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

std::shared_ptr<const commits::FileTree> treeOf(commits::Manifest m) {
  return commits::manifestTree(std::make_shared<const commits::Manifest>(std::move(m)));
}

// The whole listing below a sub-path; nullopt when it is no directory.
std::optional<std::vector<repoTreeItem>> buildTree(const commits::Manifest& m, std::string_view revision,
                                                   std::string_view sub, bool recursive,
                                                   const hub::CommitOrder& newer = nullptr) {
  auto page = hub::treePage(*treeOf(m), revision, sub, recursive, "", SIZE_MAX, newer);
  if (!page) {
    EXPECT_EQ(page.error().code(), base::Code::kNotFound) << page.error().text();
    return std::nullopt;
  }
  EXPECT_FALSE(page->more);
  return std::move(page->items);
}

std::vector<repoTreeItem> pathsInfo(const commits::Manifest& m, std::string_view revision,
                                    const std::vector<std::string>& paths) {
  auto items = hub::buildPathsInfo(*treeOf(m), revision, paths);
  EXPECT_TRUE(items) << items.error().text();
  return items ? *items : std::vector<repoTreeItem>{};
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
    auto items = buildTree(files(), "main", c.sub, c.recursive);
    ASSERT_EQ(items.has_value(), c.want.has_value()) << c.sub;
    if (items) {
      EXPECT_EQ(shape(*items), *c.want) << c.sub << " recursive=" << c.recursive;
    }
  }

  auto top = *buildTree(files(), "main", "", false);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].OID, "oid-of-a.txt");
  EXPECT_EQ(top[0].Size, 1);
  EXPECT_EQ(top[1].OID, hub::pseudoTreeOID("main", "dir"));
  EXPECT_EQ(top[1].Size, 0);
  EXPECT_EQ((*buildTree(files(), "main", "dir", false))[1].OID, hub::pseudoTreeOID("main", "dir/sub"));
  EXPECT_TRUE(buildTree({}, "main", "", true)->empty());
}

// Names where git's order and plain byte order of the names part: the
// directory "a" sorts as "a/", after "a-b/c", "a.txt" and "a b/x" and
// right before its first file "a/x"; "a0" after all of them.
commits::Manifest trickyFiles() {
  commits::Manifest m;
  for (const char* p : {"a b/x", "a!", "a-b/c", "a-b/d/e", "a.txt", "a/x", "a/y-z/1", "a/y.txt", "a/y/2", "a/y/3",
                        "a0", "b", "c/d/e/f", "c/d-e", "c/d.e/g", "c/d/e-f", "z/z/z/z"})
    m.push_back(file(p, 1));
  std::sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  return m;
}

// Every item of a listing worked out the plain way: all files and every
// directory level below the prefix (the first level only without
// recursive), in git's order: by path, a directory's followed by "/".
std::vector<std::string> reference(const commits::Manifest& m, const std::string& prefix, bool recursive) {
  std::set<std::string> items;
  for (const auto& e : m) {
    if (!e.path.starts_with(prefix)) continue;
    const std::string rest = e.path.substr(prefix.size());
    for (size_t s = rest.find('/'); s != std::string::npos; s = rest.find('/', s + 1)) {
      items.insert(prefix + rest.substr(0, s) + "/");
      if (!recursive) break;
    }
    if (recursive || rest.find('/') == std::string::npos) items.insert(e.path);
  }
  std::vector<std::string> out;
  for (const auto& it : items)
    out.push_back(it.ends_with('/') ? "directory " + it.substr(0, it.size() - 1) : "file " + it);
  return out;
}

// Pages of every size, followed from the first with the last path as the
// cursor, give each item of the plain listing once and in order; a page
// says more follow exactly when they do.
TEST(TreeItems, PagesConcatenateToTheWholeListing) {
  const auto m = trickyFiles();
  const auto tree = treeOf(m);
  for (const std::string prefix : {"", "a/", "c/", "c/d/"}) {
    for (bool recursive : {false, true}) {
      const auto want = reference(m, prefix, recursive);
      EXPECT_EQ(shape(*buildTree(m, "main", prefix, recursive)), want) << prefix << " " << recursive;
      for (size_t limit = 1; limit <= want.size() + 1; ++limit) {
        std::vector<repoTreeItem> all;
        std::string after;
        for (int pages = 0; pages < 100; ++pages) {
          auto page = hub::treePage(*tree, "main", prefix, recursive, after, limit);
          ASSERT_TRUE(page);
          ASSERT_LE(page->items.size(), limit);
          all.insert(all.end(), page->items.begin(), page->items.end());
          EXPECT_EQ(page->more, all.size() < want.size()) << prefix << " limit " << limit;
          if (!page->more || page->items.empty()) break;
          // The key of the page's last item: a directory's path with "/".
          EXPECT_EQ(page->last, page->items.back().Path + (page->items.back().Type == "directory" ? "/" : ""));
          after = page->last;
        }
        EXPECT_EQ(shape(all), want) << prefix << " recursive=" << recursive << " limit " << limit;
      }
    }
  }
  // A cursor between items, or past the end.
  auto page = hub::treePage(*tree, "main", "", true, "a-a", 3);
  EXPECT_EQ(shape(page->items), (std::vector<std::string>{"directory a-b", "file a-b/c", "directory a-b/d"}));
  EXPECT_TRUE(hub::treePage(*tree, "main", "", true, "zzz", 3)->items.empty());
  // Git's order: "a-b", "a.txt" and "a b" before the directory "a", whose
  // files follow it at once; "a0" after them.
  EXPECT_EQ(shape(hub::treePage(*tree, "main", "", false, "", 6)->items),
            (std::vector<std::string>{"directory a b", "file a!", "directory a-b", "file a.txt", "directory a",
                                      "file a0"}));
}

// A directory's last commit is the newest of its files'.
TEST(TreeItems, DirectoriesTakeTheirNewestCommit) {
  const std::map<std::string, int> order = {{"c1", 1}, {"c2", 3}, {"c3", 2}};
  hub::CommitOrder newer = [&](const std::string& a, const std::string& b) { return order.at(a) > order.at(b); };
  auto top = *buildTree(files(), "main", "", false, newer);
  EXPECT_EQ(top[1].Path, "dir");
  EXPECT_EQ(top[1].lastCommit, "c2");
  EXPECT_EQ(top[0].lastCommit, "c1");
}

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
    auto items = pathsInfo(files(), "v1", c.paths);
    EXPECT_EQ(shape(items), c.want) << ::testing::PrintToString(c.paths);
  }
  auto dir = pathsInfo(files(), "v1", {"dir"});
  EXPECT_EQ(dir[0].OID, hub::pseudoTreeOID("v1", "dir"));
}

// A tree that knows its directories' git ids (as a tree of git objects
// does) and fails to read "broken" as a store outage would.
class GitLikeTree final : public commits::FileTree {
 public:
  explicit GitLikeTree(commits::Manifest m) : inner_(treeOf(std::move(m))) {}
  size_t fileCount() const override { return inner_->fileCount(); }
  int64_t totalBytes() const override { return inner_->totalBytes(); }
  base::Result<std::optional<commits::Entry>> file(std::string_view path) const override { return inner_->file(path); }
  base::Result<std::optional<commits::TreeItem>> item(std::string_view path,
                                                      const commits::CommitOrder& newer) const override {
    if (path == "broken") return base::Fail(outage());
    auto found = inner_->item(path, newer);
    if (found && *found) named(**found);
    return found;
  }
  base::Result<commits::TreeListing> list(std::string_view dir, bool recursive, std::string_view after, size_t limit,
                                          const commits::CommitOrder& newer) const override {
    if (dir == "broken") return base::Fail(outage());
    auto listed = inner_->list(dir, recursive, after, limit, newer);
    if (listed)
      for (auto& item : listed->items) named(item);
    return listed;
  }
  base::Error forEachFile(const std::function<bool(const commits::Entry&)>& visit) const override {
    return inner_->forEachFile(visit);
  }

 private:
  static base::Error outage() { return base::Errorf("store unreachable", base::Code::kUnavailable); }
  static void named(commits::TreeItem& item) {
    if (item.directory) item.treeOid = "tree-of-" + item.path;
  }
  std::shared_ptr<const commits::FileTree> inner_;
};

// A directory's id is the tree's own when it has one; a tree that cannot
// be read fails the answer (never an empty or missing entry).
TEST(TreeItems, DirectoriesTakeTheTreesIdsAndFailuresPassOn) {
  const GitLikeTree tree(files());
  auto top = hub::treePage(tree, "main", "", true, "", 10);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->items[1].Path, "dir");
  EXPECT_EQ(top->items[1].OID, "tree-of-dir");
  EXPECT_EQ(top->items[3].OID, "tree-of-dir/sub");
  EXPECT_EQ(top->items[0].OID, "oid-of-a.txt");
  auto info = hub::buildPathsInfo(tree, "main", {"dir/sub", "a.txt"});
  ASSERT_TRUE(info);
  EXPECT_EQ(shape(*info), (std::vector<std::string>{"file a.txt", "directory dir/sub"}));
  EXPECT_EQ((*info)[1].OID, "tree-of-dir/sub");

  auto listed = hub::treePage(tree, "main", "broken", false, "", 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), base::Code::kUnavailable);
  auto asked = hub::buildPathsInfo(tree, "main", {"a.txt", "broken"});
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code(), base::Code::kUnavailable);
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
