// The files of a commit read as a tree (a sorted file list in memory):
// files and items by path, listings in git's tree order, paged by the key
// of the last item.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "commits/model.h"
#include "commits/tree.h"

namespace {

using commits::Entry;
using commits::Manifest;
using commits::TreeItem;

Entry file(std::string path, int64_t size = 1, std::string commit = "c1") {
  Entry e;
  e.path = std::move(path);
  e.sha256 = std::string(64, 'a');
  e.size = size;
  e.commit = std::move(commit);
  return e;
}

Manifest sorted(std::initializer_list<const char*> paths) {
  Manifest m;
  for (const char* p : paths) m.push_back(file(p));
  std::sort(m.begin(), m.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return m;
}

std::shared_ptr<const commits::FileTree> treeOf(Manifest m) {
  return commits::manifestTree(std::make_shared<const Manifest>(std::move(m)));
}

// "d path/" for a directory, "f path" for a file.
std::vector<std::string> shape(const std::vector<TreeItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.directory ? "d " + it.sortKey() : "f " + it.sortKey());
  return out;
}

// Names where byte order and git's order part: '-' and '.' sort before
// '/', '0' after it, so "a-b/c" and "a.txt" come before the directory "a"
// and "a0" after everything in it.
Manifest tricky() {
  return sorted({"a b/x", "a!", "a-b/c", "a-b/d/e", "a.txt", "a/x", "a/y-z/1", "a/y.txt", "a/y/2", "a/y/3", "a0",
                 "b", "c/d/e/f", "c/d-e", "c/d.e/g", "c/d/e-f", "z/z/z/z"});
}

// Git's walk worked out the plain way: a nested tree of names, each
// directory's entries sorted with directories named "name/", each
// directory's entry followed by what it holds.
struct Node {
  std::map<std::string, Node> dirs;
  std::vector<std::string> files;
};

void walk(const Node& n, const std::string& at, bool recursive, std::vector<std::string>& out) {
  std::vector<std::pair<std::string, const Node*>> entries;
  for (const auto& f : n.files) entries.push_back({f, nullptr});
  for (const auto& [name, child] : n.dirs) entries.push_back({name + "/", &child});
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, child] : entries) {
    out.push_back((child ? "d " : "f ") + at + name);
    if (child && recursive) walk(*child, at + name, true, out);
  }
}

std::vector<std::string> gitOrder(const Manifest& m, const std::string& prefix, bool recursive) {
  Node root;
  for (const auto& e : m) {
    Node* n = &root;
    size_t from = 0;
    for (size_t s = e.path.find('/'); s != std::string::npos; s = e.path.find('/', from = s + 1))
      n = &n->dirs[e.path.substr(from, s - from)];
    n->files.push_back(e.path.substr(e.path.rfind('/') + 1));
  }
  const Node* at = &root;
  size_t from = 0;
  for (size_t s = prefix.find('/'); s != std::string::npos; s = prefix.find('/', from = s + 1))
    at = &at->dirs.at(prefix.substr(from, s - from));
  std::vector<std::string> out;
  walk(*at, prefix, recursive, out);
  return out;
}

TEST(ManifestTree, ListsInGitsOrder) {
  struct Case {
    Manifest files;
    const char* dir;
    bool recursive;
    std::vector<std::string> want;
  } cases[] = {
      {sorted({"a", "a.txt", "a-b/c", "a0"}), "", false, {"f a", "d a-b/", "f a.txt", "f a0"}},
      {sorted({"a.txt", "a-b/c", "a/x", "a0"}), "", false, {"d a-b/", "f a.txt", "d a/", "f a0"}},
      {sorted({"a.txt", "a-b/c", "a/x", "a0"}), "", true, {"d a-b/", "f a-b/c", "f a.txt", "d a/", "f a/x", "f a0"}},
      {sorted({"a/b/c", "a/b.c", "a/b-c/d"}), "a", true, {"d a/b-c/", "f a/b-c/d", "f a/b.c", "d a/b/", "f a/b/c"}},
      {sorted({"a/b/c", "a/b.c", "a/b-c/d"}), "/a/", false, {"d a/b-c/", "f a/b.c", "d a/b/"}},
      {sorted({"x/y/z"}), "", true, {"d x/", "d x/y/", "f x/y/z"}},
      {Manifest{}, "", true, {}},
  };
  for (const auto& c : cases) {
    auto listed = treeOf(c.files)->list(c.dir, c.recursive, "", 100);
    ASSERT_TRUE(listed) << c.dir;
    EXPECT_EQ(shape(listed->items), c.want) << c.dir << " recursive=" << c.recursive;
    EXPECT_FALSE(listed->more);
  }
}

// Pages of every size, each from the key of the previous page's last item,
// give the unpaged listing, item by item; a page says more follow exactly
// when they do.
TEST(ManifestTree, PagesJoinToTheWholeListing) {
  const auto tree = treeOf(tricky());
  for (const std::string dir : {"", "a/", "a/y/", "c/", "c/d/", "z/"}) {
    for (bool recursive : {false, true}) {
      const auto want = gitOrder(tricky(), dir, recursive);
      auto whole = tree->list(dir, recursive, "", 1000);
      ASSERT_TRUE(whole);
      ASSERT_EQ(shape(whole->items), want) << dir << " recursive=" << recursive;
      for (size_t limit = 1; limit <= want.size() + 1; ++limit) {
        std::vector<TreeItem> all;
        std::string after;
        for (size_t pages = 0; pages <= want.size(); ++pages) {
          auto page = tree->list(dir, recursive, after, limit);
          ASSERT_TRUE(page);
          ASSERT_LE(page->items.size(), limit);
          all.insert(all.end(), page->items.begin(), page->items.end());
          EXPECT_EQ(page->more, all.size() < want.size()) << dir << " limit " << limit;
          if (!page->more || page->items.empty()) break;
          after = page->items.back().sortKey();
        }
        EXPECT_EQ(shape(all), want) << dir << " recursive=" << recursive << " limit " << limit;
      }
    }
  }
}

// A cursor that names no item starts at the first item after it.
TEST(ManifestTree, CursorBetweenItems) {
  const auto tree = treeOf(tricky());
  struct Case {
    const char* dir;
    bool recursive;
    const char* after;
    std::vector<std::string> want;
  } cases[] = {
      {"", true, "a-a", {"d a-b/", "f a-b/c", "d a-b/d/"}},
      {"", true, "a/", {"f a/x", "d a/y-z/", "f a/y-z/1"}},
      // Inside "a/y/": the directories above are listed already.
      {"", true, "a/y/", {"f a/y/2", "f a/y/3", "f a0"}},
      {"", true, "a/y/2", {"f a/y/3", "f a0", "f b"}},
      {"", false, "a.txt", {"d a/", "f a0", "f b"}},
      {"", false, "a/", {"f a0", "f b", "d c/"}},
      // A cursor from inside a directory, in a listing of one level.
      {"", false, "a/y/2", {"f a0", "f b", "d c/"}},
      {"c", false, "c/d.e/", {"d c/d/"}},
      {"", true, "zzz", {}},
      {"", true, "", {"d a b/", "f a b/x", "f a!"}},
  };
  for (const auto& c : cases) {
    auto page = tree->list(c.dir, c.recursive, c.after, 3);
    ASSERT_TRUE(page) << c.after;
    EXPECT_EQ(shape(page->items), c.want) << c.dir << " after " << c.after;
  }
}

TEST(ManifestTree, FilesAndItemsByPath) {
  Manifest m = {file("a.txt", 3, "c1"), file("dir/b.txt", 5, "c2"), file("dir/sub/c.txt", 7, "c3"),
                file("dir0", 11, "c1")};
  const auto tree = treeOf(m);
  EXPECT_EQ(tree->fileCount(), 4u);
  EXPECT_EQ(tree->totalBytes(), 26);

  struct Case {
    const char* path;
    const char* want;  // shape of the item, "" none
  } cases[] = {
      {"a.txt", "f a.txt"}, {"dir", "d dir/"},     {"dir/", "d dir/"},   {"dir/sub", "d dir/sub/"},
      {"dir0", "f dir0"},   {"di", ""},           {"dir/b", ""},        {"a.txt/", "f a.txt"},
      {"nothing", ""},      {"dir/sub/c.txt", "f dir/sub/c.txt"},
  };
  for (const auto& c : cases) {
    auto item = tree->item(c.path);
    ASSERT_TRUE(item) << c.path;
    EXPECT_EQ(*item ? shape({**item})[0] : "", c.want) << c.path;
  }
  auto top = tree->item("");
  ASSERT_TRUE(top && *top);
  EXPECT_TRUE((*top)->directory);
  EXPECT_EQ((*top)->path, "");
  EXPECT_EQ((*top)->files, 4);

  EXPECT_EQ((*tree->file("dir/b.txt"))->size, 5);
  EXPECT_FALSE(*tree->file("dir"));  // a directory is no file
  EXPECT_FALSE(*tree->file("dir/b"));

  // Listing what is no directory.
  for (const char* dir : {"a.txt", "di", "nothing", "dir/b.txt"}) {
    auto listed = tree->list(dir, false, "", 10);
    ASSERT_FALSE(listed) << dir;
    EXPECT_EQ(listed.error().code(), base::Code::kNotFound) << dir;
  }
}

// A directory's last commit is the newest of its files' by the order
// given, else its last file's; it counts its files (and with the order its
// bytes, read on the same walk).
TEST(ManifestTree, DirectoriesTakeTheirNewestCommit) {
  Manifest m = {file("a.txt", 3, "c1"), file("dir/b.txt", 5, "c2"), file("dir/sub/c.txt", 7, "c3"),
                file("dir/z", 1, "c1")};
  const auto tree = treeOf(m);
  const std::map<std::string, int> age = {{"c1", 1}, {"c2", 3}, {"c3", 2}};
  commits::CommitOrder newer = [&](const std::string& a, const std::string& b) { return age.at(a) > age.at(b); };

  auto dir = *tree->item("dir", newer);
  EXPECT_EQ(dir->lastCommit, "c2");
  EXPECT_EQ(dir->files, 3);
  EXPECT_EQ(dir->bytes, 13);
  EXPECT_EQ((*tree->item("dir/sub", newer))->lastCommit, "c3");
  EXPECT_EQ((*tree->item("dir"))->lastCommit, "c1");  // no order: the last file's

  auto top = tree->list("", false, "", 10, newer);
  ASSERT_TRUE(top);
  ASSERT_EQ(shape(top->items), (std::vector<std::string>{"f a.txt", "d dir/"}));
  EXPECT_EQ(top->items[0].file.commit, "c1");
  EXPECT_EQ(top->items[1].lastCommit, "c2");
  EXPECT_EQ(top->items[1].files, 3);
  EXPECT_TRUE(top->items[1].treeOid.empty());  // a file list knows no git trees
}

TEST(ManifestTree, AllFilesUpToALimit) {
  const auto m = tricky();
  const auto tree = treeOf(m);
  auto all = commits::allFiles(*tree, m.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, m);
  auto over = commits::allFiles(*tree, m.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), base::Code::kTooLarge);

  std::vector<std::string> seen;
  ASSERT_FALSE(tree->forEachFile([&](const Entry& e) {
    seen.push_back(e.path);
    return seen.size() < 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a b/x", "a!", "a-b/c"}));
  EXPECT_EQ(commits::manifestTree(nullptr)->fileCount(), 0u);
}

}  // namespace
