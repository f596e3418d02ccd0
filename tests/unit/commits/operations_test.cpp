// How commit operations change a snapshot's files, and the stored forms of
// commits and their file lists.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "commits/model.h"
#include "commits/operations.h"

namespace {

using commits::Entry;
using commits::Manifest;
using commits::Operation;

// Builds an entry as an earlier commit left it, stamped "old". The tests tell untouched files from
// written ones by that stamp, so a file that an operation passes over must keep it.
Entry file(std::string path, std::string sha) {
  Entry e;
  e.path = std::move(path);
  e.sha256 = std::move(sha);
  e.size = 1;
  e.commit = "old";
  return e;
}

// Sets no kind, so it relies on the default kind of an Operation being the one that adds a file.
// The entry's own path and commit stay unset: applyOperations has to fill them from op.path and
// from the commit id it is given.
Operation put(std::string path, std::string sha) {
  Operation op;
  op.path = std::move(path);
  op.entry.sha256 = std::move(sha);
  op.entry.size = 1;
  return op;
}

// Leaves the entry at its defaults, since a deletion is described by its kind and path alone.
Operation del(Operation::Kind kind, std::string path) {
  Operation op;
  op.kind = kind;
  op.path = std::move(path);
  return op;
}

// "path=sha@commit" for each file, in order.
std::vector<std::string> shape(const Manifest& files) {
  // Size and the storage fields are left out, so a change to those alone does not show in the
  // comparisons below.
  std::vector<std::string> out;
  for (const auto& e : files) out.push_back(e.path + "=" + e.sha256 + "@" + e.commit);
  return out;
}

TEST(Operations, AppliedInOrder) {
  // The files are in path order, and so are the expected results: "new.txt" has to land between
  // "dir/sub/c.txt" and "z", not at the end.
  const Manifest base = {file("a.txt", "A"), file("dir/b.txt", "B"), file("dir/sub/c.txt", "C"), file("z", "Z")};
  using K = Operation::Kind;
  struct Case {
    const char* name;
    std::vector<Operation> ops;
    std::vector<std::string> want;  // empty with a code: refused
    // kUnknown stands for "expected to succeed", so a case cannot expect kUnknown itself as its
    // error.
    base::Code code = base::Code::kUnknown;
  };
  // Folder deletion goes by whole path segments: "di" is a prefix of the string "dir/b.txt" but
  // names no folder, so it is not found. Each operation sees the result of those before it, which
  // is why a.txt can be deleted and then added again, ending as A3 from c1.
  const Case cases[] = {
      {"add", {put("new.txt", "N")}, {"a.txt=A@old", "dir/b.txt=B@old", "dir/sub/c.txt=C@old", "new.txt=N@c1", "z=Z@old"}},
      {"overwrite keeps the new content", {put("a.txt", "A2")},
       {"a.txt=A2@c1", "dir/b.txt=B@old", "dir/sub/c.txt=C@old", "z=Z@old"}},
      {"delete a file", {del(K::kDeleteFile, "z")}, {"a.txt=A@old", "dir/b.txt=B@old", "dir/sub/c.txt=C@old"}},
      {"delete a folder and all below", {del(K::kDeleteFolder, "dir")}, {"a.txt=A@old", "z=Z@old"}},
      {"a folder named like a file's prefix is another", {del(K::kDeleteFolder, "dir/sub")},
       {"a.txt=A@old", "dir/b.txt=B@old", "z=Z@old"}},
      {"delete then add in one commit", {del(K::kDeleteFile, "a.txt"), put("a.txt", "A3")},
       {"a.txt=A3@c1", "dir/b.txt=B@old", "dir/sub/c.txt=C@old", "z=Z@old"}},
      {"a missing file", {del(K::kDeleteFile, "nope")}, {}, base::Code::kNotFound},
      {"a missing folder", {del(K::kDeleteFolder, "di")}, {}, base::Code::kNotFound},
      {"a file where a folder is", {put("dir", "X")}, {}, base::Code::kInvalidArgument},
      {"a file below a file", {put("a.txt/x", "X")}, {}, base::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    // Every case starts from the same const base, so the cases do not depend on each other or on
    // their order.
    auto got = commits::applyOperations(base, c.ops, "c1");
    if (c.code != base::Code::kUnknown) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code(), c.code) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(shape(*got), c.want) << c.name;
  }
}

// Git hashes the word "blob", the content's size and a zero byte ahead of the content, so these
// ids differ from a plain hash of the same bytes.
TEST(Model, GitIdsAsGitComputesThem) {
  // `printf 'hello\n' | git hash-object --stdin`
  EXPECT_EQ(commits::gitBlobID("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_EQ(commits::gitBlobID(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  const std::string sha = base::sha256Hex("x");
  // The newline after the size belongs to the pointer. The oid is computed over this exact text,
  // so changing one byte of it changes the oid of every LFS file.
  EXPECT_EQ(commits::lfsPointer(sha, 1),
            "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize 1\n");
  Entry lfs = file("w.bin", sha);
  lfs.lfs = true;
  EXPECT_EQ(lfs.oid(), commits::gitBlobID(commits::lfsPointer(sha, 1))) << "an LFS file's oid is its pointer's";
  Entry regular = file("r.txt", sha);
  regular.lfs = false;
  // A Git blob id cannot be worked out from a SHA-256, so a regular file has to carry its own, and
  // oid() returns that.
  regular.blob = commits::gitBlobID("x");
  EXPECT_EQ(regular.oid(), commits::gitBlobID("x"));
  // 1700000000123 ms is 1700000000 s plus 123 ms, and the fraction has to survive as ".123".
  EXPECT_EQ(commits::hubDate(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
}

TEST(Model, StoredFormsReadBackTheSame) {
  // These paths hold what JSON must escape (quotes, a backslash, a tab, a control byte) along with
  // two-byte and three-byte UTF-8 characters. A hex escape in a C++ literal runs on through any
  // hex digits after it, so keep a character such as "/" or "." behind it.
  Manifest files = {file("a \"quoted\" <name>.txt", std::string(64, 'a')),
                    file("back\\slash\ttab\x01/\xc3\xbc\xe6\x97\xa5.bin", std::string(64, 'c')), file("dir/b", "")};
  // The optional fields are spread over the entries: one has xet, another has a stored location
  // and a blob id. A field the encoder drops is noticed only if some entry here sets it.
  files[1].xet = std::string(64, 'e');
  files[2].at = "models/o/n/main/dir/b";
  files[2].lfs = false;
  files[2].blob = std::string(40, 'b');
  auto back = commits::decodeManifest(commits::encodeManifest(files));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, files);
  // The stored text itself, which buckets already hold.
  EXPECT_EQ(commits::encodeManifest({files[2]}),
            R"({"files":[{"path":"dir/b","size":1,"lfs":false,"blob":")" + std::string(40, 'b') +
                R"(","at":"models/o/n/main/dir/b","commit":"old"}]})");
  // Bytes that are not UTF-8 are replaced, not written as they are.
  auto replaced = commits::decodeManifest(commits::encodeManifest({file("bad\xff.bin", "")}));
  ASSERT_TRUE(replaced) << replaced.error().text();
  // The single byte 0xff comes back as the three bytes of U+FFFD, so such a path does not survive
  // the round trip unchanged.
  EXPECT_EQ(replaced->at(0).path, "bad\xef\xbf\xbd.bin");

  commits::Commit c;
  c.id = std::string(40, 'c');
  c.parents = {std::string(40, 'd')};
  c.author = "alice";
  c.title = "Add weights";
  c.message = "line one\nline two";
  // The odd 123 ms shows whether the stored date keeps its milliseconds, as the comparison of
  // dates below needs.
  c.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  c.fileCount = 2;
  auto again = commits::decodeCommit(commits::encodeCommit(c));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, c.id);
  EXPECT_EQ(again->parents, c.parents);
  EXPECT_EQ(again->message, c.message);
  EXPECT_EQ(again->date, c.date);
  EXPECT_FALSE(commits::decodeCommit(R"({"id":"short","date":"2024-01-01T00:00:00Z"})"));
  EXPECT_FALSE(commits::decodeManifest(R"({"files":[{"size":1}]})")) << "a file without a path";
}

}  // namespace
