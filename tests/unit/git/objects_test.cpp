// Object encodings and ids, checked against what Debian's git computes for
// the same content (hash-object, mktree, commit-tree, mktag), and the
// strict parsers' refusals as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/objects.h"
#include "git_cli.h"

namespace {

using gittest::GitRepo;

git::Oid mustOid(std::string_view hex) {
  auto id = git::Oid::parse(hex);
  EXPECT_TRUE(id) << hex;
  return id ? *id : git::Oid{};
}

std::string binaryBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(GitObjects, BlobIdsMatchGitHashObjectWholeAndStreamed) {
  GitRepo repo;
  const std::vector<std::string> blobs = {"", "hello\n", std::string("a\0b\0", 4), binaryBytes(200 * 1024 + 7)};
  for (const auto& body : blobs) {
    repo.write("blob.bin", body);
    const git::Oid want = mustOid(repo.line("hash-object blob.bin"));
    EXPECT_EQ(git::objectId(git::Kind::kBlob, body), want) << body.size();
    for (size_t piece : {1u, 7u, 4096u, 65536u}) {
      if (piece == 1 && body.size() > 10000) continue;
      git::ObjectHasher h(git::Kind::kBlob, body.size());
      for (size_t at = 0; at < body.size(); at += piece) h.update(std::string_view(body).substr(at, piece));
      auto id = h.finish();
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, want) << body.size() << " in pieces of " << piece;
    }
  }
}

TEST(GitObjects, StreamedHasherRefusesTheWrongByteCount) {
  git::ObjectHasher shortOne(git::Kind::kBlob, 10);
  shortOne.update("12345");
  EXPECT_FALSE(shortOne.finish());
  git::ObjectHasher longOne(git::Kind::kBlob, 3);
  longOne.update("1234");
  EXPECT_FALSE(longOne.ok());
  EXPECT_FALSE(longOne.finish());
}

TEST(GitObjects, EncodedObjectSplitsBack) {
  const std::string enc = git::encodeObject(git::Kind::kTag, "abc");
  EXPECT_EQ(enc, std::string("tag 3\0abc", 9));
  auto v = git::parseObject(enc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, git::Kind::kTag);
  EXPECT_EQ(v->body, "abc");
  for (std::string bad : {std::string("tag 4\0abc", 9), std::string("tag 03\0abc", 10), std::string("tog 3\0abc", 9),
                          std::string("tag3\0abc", 8), std::string("tag 3abc")})
    EXPECT_FALSE(git::parseObject(bad)) << bad;
}

TEST(GitObjects, TreeIdsAndOrderMatchGitMktree) {
  GitRepo repo;
  const git::Oid blob = git::objectId(git::Kind::kBlob, "x\n");
  const git::Oid sub = git::objectId(git::Kind::kTree, "");
  const git::Oid commit = mustOid("0123456789abcdef0123456789abcdef01234567");
  // "foo" the directory sorts as "foo/": after "foo.txt" and "foo-bar"
  // ('-' and '.' are below '/'), before "foo0".
  std::vector<git::TreeEntry> entries = {
      {git::Mode::kFile, "foo0", blob},       {git::Mode::kTree, "foo", sub},
      {git::Mode::kExecutable, "foo.txt", blob}, {git::Mode::kSymlink, "foo-bar", blob},
      {git::Mode::kGitlink, "module", commit},  {git::Mode::kFile, "Zeta", blob},
      {git::Mode::kFile, "\xc3\xa9t\xc3\xa9 space", blob},
  };
  auto body = git::encodeTree(entries);
  ASSERT_TRUE(body) << body.error().text();
  std::string mktree;
  for (const auto& e : entries) {
    const std::string mode = e.mode == git::Mode::kTree ? "040000" : std::string(git::modeText(e.mode));
    mktree += mode + " " + std::string(git::kindName(git::modeKind(e.mode))) + " " + e.oid.hex() + "\t" + e.name + "\n";
  }
  const git::Oid want = mustOid(repo.line("mktree --missing", mktree));
  EXPECT_EQ(git::objectId(git::Kind::kTree, *body), want);

  // git's own body parses to the same entries, sorted as git sorts them.
  const std::string gitBody = repo.run("cat-file tree " + want.hex());
  EXPECT_EQ(gitBody, *body);
  auto parsed = git::parseTree(gitBody);
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::vector<std::string> names;
  for (const auto& e : *parsed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "foo-bar", "foo.txt", "foo", "foo0", "module",
                                             "\xc3\xa9t\xc3\xa9 space"}));
  auto again = git::encodeTree(*parsed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, gitBody);
  // The empty tree.
  EXPECT_EQ(git::objectId(git::Kind::kTree, *git::encodeTree({})).hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(GitObjects, TreeEncodeRefusesBadNames) {
  const git::Oid id = git::objectId(git::Kind::kBlob, "");
  const std::vector<std::string> bad = {"", "a/b", "/", std::string("a\0b", 3), ".", "..", ".git", ".GIT", ".Git", ".gIT",
                                        // What NTFS and HFS+ take for .git.
                                        ".git.", ".git  ", ".git. .", ".git::$INDEX_ALLOCATION", ".git:x", "git~1", "GIT~1",
                                        "git~1.", ".g\xe2\x80\x8cit", "\xef\xbb\xbf.GIT", ".git\xe2\x81\xaf"};
  for (const auto& name : bad) {
    auto r = git::encodeTree({{git::Mode::kFile, name, id}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument);
  }
  for (const std::string ok : {"...", ".gitignore", "git", ".git~", "a..b", " ", ".git.x", "git~10", "git~2", ".gi",
                               ".g\xe2\x80\x90it", "\xe2\x80\x8c"})
    EXPECT_TRUE(git::encodeTree({{git::Mode::kFile, ok, id}})) << ok;
  // One name twice, as two files, or as a file and a directory (which do
  // not sort next to each other: "a", "a-b", "a/").
  EXPECT_FALSE(git::encodeTree({{git::Mode::kFile, "a", id}, {git::Mode::kExecutable, "a", id}}));
  EXPECT_FALSE(git::encodeTree({{git::Mode::kFile, "a", id}, {git::Mode::kFile, "a-b", id}, {git::Mode::kTree, "a", id}}));
}

std::string rawEntry(std::string_view mode, std::string_view name, const git::Oid& id) {
  std::string s(mode);
  s += ' ';
  s += name;
  s += '\0';
  s += id.raw();
  return s;
}

TEST(GitObjects, TreeParseRefusesWhatGitWouldNotWrite) {
  const git::Oid id = git::objectId(git::Kind::kBlob, "");
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"zero-padded directory mode", rawEntry("040000", "d", id)},
      {"group-writable file mode", rawEntry("100664", "f", id)},
      {"unknown mode", rawEntry("100000", "f", id)},
      {"mode with a sign", rawEntry("+40000", "f", id)},
      {"empty mode", rawEntry("", "f", id)},
      {"empty name", rawEntry("100644", "", id)},
      {"slash in name", rawEntry("100644", "a/b", id)},
      {"dot", rawEntry("40000", ".", id)},
      {"dot dot", rawEntry("40000", "..", id)},
      {".git", rawEntry("40000", ".git", id)},
      {".GiT", rawEntry("100644", ".GiT", id)},
      {"out of order", rawEntry("100644", "b", id) + rawEntry("100644", "a", id)},
      {"directory after a name it sorts before", rawEntry("40000", "a", id) + rawEntry("100644", "a.txt", id)},
      {"same name twice", rawEntry("100644", "a", id) + rawEntry("100644", "a", id)},
      {"file and directory of one name", rawEntry("100644", "a", id) + rawEntry("100644", "a-b", id) + rawEntry("40000", "a", id)},
      {"truncated id", rawEntry("100644", "a", id).substr(0, 20)},
      {"truncated name", std::string("100644 abc")},
      {"no space", std::string("100644")},
  };
  for (const auto& c : cases) {
    auto r = git::parseTree(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << c.what;
  }
  auto ok = git::parseTree(rawEntry("100644", "a.txt", id) + rawEntry("40000", "a", id) + rawEntry("100644", "a0", id));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
}

git::Commit sampleCommit(const git::Oid& tree) {
  git::Commit c;
  c.tree = tree;
  c.author = {"A U Thor", "author@example.com", 1700000000, "+0100"};
  c.committer = {"C O Mitter", "committer@example.com", 1700000100, "-0530"};
  c.message = "Subject line\n\nBody with trailing spaces  \n";
  return c;
}

TEST(GitObjects, CommitIdsMatchGitCommitTree) {
  GitRepo repo;
  const std::string emptyTree = repo.line("mktree", "");
  const git::Oid tree = mustOid(emptyTree);
  git::Commit c = sampleCommit(tree);
  // commit-tree takes the message as given on its standard input.
  const git::Oid root = mustOid(repo.line("commit-tree " + emptyTree, c.message));
  auto body = git::encodeCommit(c);
  ASSERT_TRUE(body);
  EXPECT_EQ(git::objectId(git::Kind::kCommit, *body), root);

  c.parents = {root, mustOid(repo.line("commit-tree " + emptyTree, "other\n"))};
  c.message = "merge\n";
  const git::Oid merge =
      mustOid(repo.line("commit-tree " + emptyTree + " -p " + c.parents[0].hex() + " -p " + c.parents[1].hex(), "merge\n"));
  body = git::encodeCommit(c);
  ASSERT_TRUE(body);
  EXPECT_EQ(git::objectId(git::Kind::kCommit, *body), merge);

  // git's bytes parse back to the same commit and encode to the same bytes.
  const std::string gitBody = repo.run("cat-file commit " + merge.hex());
  auto parsed = git::parseCommit(gitBody);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c);
  EXPECT_EQ(*git::encodeCommit(*parsed), gitBody);
}

TEST(GitObjects, CommitExtraHeadersSurviveAndGitAgreesOnTheId) {
  GitRepo repo;
  git::Commit c = sampleCommit(git::objectId(git::Kind::kTree, ""));
  c.extraHeaders =
      "encoding ISO-8859-1\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n"
      " \n"
      " iQEzBAABCAAdFiEE\n"
      " -----END PGP SIGNATURE-----\n";
  c.author.offset = "-0000";
  c.message = "";
  auto body = git::encodeCommit(c);
  ASSERT_TRUE(body);
  const git::Oid want = mustOid(repo.line("hash-object -t commit --stdin", *body));
  EXPECT_EQ(git::objectId(git::Kind::kCommit, *body), want);
  // git's own parse of it: fsck accepts it and shows the headers.
  repo.line("hash-object -t commit -w --stdin", *body);
  EXPECT_NE(repo.run("cat-file -p " + want.hex()).find("encoding ISO-8859-1\n"), std::string::npos);
  auto parsed = git::parseCommit(*body);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c);
}

TEST(GitObjects, CommitParseRefusesMalformedHeaders) {
  const std::string tree = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n";
  const std::string author = "author A <a@x> 1700000000 +0100\n";
  const std::string committer = "committer C <c@x> 1700000000 +0100\n";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no tree", author + committer + "\nmsg"},
      {"upper-case tree id", "tree 4B825DC642CB6EB9A060E54BF8D69288FBEE4904\n" + author + committer + "\n"},
      {"short tree id", "tree 4b825dc6\n" + author + committer + "\n"},
      {"no author", tree + committer + "\n"},
      {"no committer", tree + author + "\n"},
      {"committer before author", tree + committer + author + "\n"},
      {"no blank line", tree + author + committer},
      {"zero-padded time", tree + "author A <a@x> 01700000000 +0100\n" + committer + "\n"},
      {"negative time", tree + "author A <a@x> -1 +0100\n" + committer + "\n"},
      {"time past 64 bits", tree + "author A <a@x> 99999999999999999999 +0100\n" + committer + "\n"},
      {"no offset", tree + "author A <a@x> 1700000000\n" + committer + "\n"},
      {"long offset", tree + "author A <a@x> 1700000000 +01000\n" + committer + "\n"},
      {"offset without a sign", tree + "author A <a@x> 1700000000 01000\n" + committer + "\n"},
      {"no space before email", tree + "author A<a@x> 1700000000 +0100\n" + committer + "\n"},
      {"unterminated email", tree + "author A <a@x 1700000000 +0100\n" + committer + "\n"},
      {"'>' in name", tree + "author A> <a@x> 1700000000 +0100\n" + committer + "\n"},
      {"continuation without a header", tree + author + committer + " stray\n\n"},
      {"header without a value", tree + author + committer + "encoding\n\n"},
      {"parent after author", tree + author + "parent 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n" + committer + "\n"},
  };
  for (const auto& c : cases) {
    auto r = git::parseCommit(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << c.what;
  }
  EXPECT_TRUE(git::parseCommit(tree + "author  <> 0 +0000\n" + committer + "\n")) << "empty name and email";
}

TEST(GitObjects, CommitEncodeRefusesWhatWouldNotParse) {
  git::Commit c = sampleCommit(git::Oid{});
  c.author.name = "Evil\nparent 0000";
  EXPECT_FALSE(git::encodeCommit(c));
  c = sampleCommit(git::Oid{});
  c.committer.email = "a>b";
  EXPECT_FALSE(git::encodeCommit(c));
  c = sampleCommit(git::Oid{});
  c.author.offset = "+100";
  EXPECT_FALSE(git::encodeCommit(c));
  c = sampleCommit(git::Oid{});
  c.extraHeaders = "encoding UTF-8";  // no newline
  EXPECT_FALSE(git::encodeCommit(c));
  c.extraHeaders = "encoding UTF-8\n\nsmuggled\n";
  EXPECT_FALSE(git::encodeCommit(c));
}

TEST(GitObjects, TagIdsMatchGitMktag) {
  GitRepo repo;
  const std::string emptyTree = repo.line("mktree", "");
  const git::Oid commit = mustOid(repo.line("commit-tree " + emptyTree, "root\n"));
  git::Tag t;
  t.object = commit;
  t.type = git::Kind::kCommit;
  t.name = "v1.0";
  t.tagger = git::Signature{"T Agger", "tagger@example.com", 1700000200, "+0200"};
  t.message = "Release 1.0\n";
  auto body = git::encodeTag(t);
  ASSERT_TRUE(body);
  const git::Oid want = mustOid(repo.line("mktag", *body));
  EXPECT_EQ(git::objectId(git::Kind::kTag, *body), want);
  auto parsed = git::parseTag(repo.run("cat-file tag " + want.hex()));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, t);

  // An old-style tag without a tagger.
  git::Tag old = t;
  old.tagger.reset();
  auto oldBody = git::encodeTag(old);
  ASSERT_TRUE(oldBody);
  auto oldParsed = git::parseTag(*oldBody);
  ASSERT_TRUE(oldParsed);
  EXPECT_EQ(*oldParsed, old);

  for (std::string bad : {std::string("object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag v\n"),
                          std::string("object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype thing\ntag v\n\n"),
                          std::string("type commit\nobject 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntag v\n\n"),
                          std::string("object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag \n\n"),
                          std::string("object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag v\ntagger x\n\n")})
    EXPECT_FALSE(git::parseTag(bad)) << bad;
}

TEST(GitObjects, LfsPointerTextAsGitLfsWritesIt) {
  const std::string oid = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";
  auto text = git::encodeLfsPointer({oid, 12345, {}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 12345\n");
  auto back = git::parseLfsPointer(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->oid, oid);
  EXPECT_EQ(back->size, 12345u);
  EXPECT_TRUE(git::parseLfsPointer("version https://git-lfs.github.com/spec/v1\noid sha256:" + oid + "\nsize 0\n"));
  EXPECT_FALSE(git::encodeLfsPointer({"4D7A" + oid.substr(4), 1, {}}));
  EXPECT_FALSE(git::encodeLfsPointer({oid.substr(1), 1, {}}));
}

TEST(GitObjects, LfsPointerParseIsStrict) {
  const std::string oid = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";
  const std::string v = "version https://git-lfs.github.com/spec/v1\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no version", "oid sha256:" + oid + "\nsize 1\n"},
      {"other version", "version https://hawser.github.com/spec/v1\noid sha256:" + oid + "\nsize 1\n"},
      {"size before oid", v + "size 1\noid sha256:" + oid + "\n"},
      {"no size", v + "oid sha256:" + oid + "\n"},
      {"no final newline", v + "oid sha256:" + oid + "\nsize 1"},
      {"CRLF", "version https://git-lfs.github.com/spec/v1\r\noid sha256:" + oid + "\r\nsize 1\r\n"},
      {"two spaces", v + "oid  sha256:" + oid + "\nsize 1\n"},
      {"other hash", v + "oid sha512:" + oid + "\nsize 1\n"},
      {"upper-case hex", v + "oid sha256:" + std::string(64, 'A') + "\nsize 1\n"},
      {"short hex", v + "oid sha256:" + oid.substr(2) + "\nsize 1\n"},
      {"leading zero", v + "oid sha256:" + oid + "\nsize 01\n"},
      {"negative size", v + "oid sha256:" + oid + "\nsize -1\n"},
      {"size past int64", v + "oid sha256:" + oid + "\nsize 9223372036854775808\n"},
      {"size with a sign", v + "oid sha256:" + oid + "\nsize +1\n"},
      {"extra key", v + "oid sha256:" + oid + "\nsize 1\nzzz x\n"},
      {"trailing blank line", v + "oid sha256:" + oid + "\nsize 1\n\n"},
      {"too long", v + "oid sha256:" + oid + "\nsize 1\n" + std::string(1024, 'x')},
      {"extension after oid", v + "oid sha256:" + oid + "\next-0-foo sha256:" + oid + "\nsize 1\n"},
      {"extension priorities out of order",
       v + "ext-1-foo sha256:" + oid + "\next-0-bar sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n"},
      {"extension priority twice",
       v + "ext-1-foo sha256:" + oid + "\next-1-bar sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n"},
      {"extension priority of two digits", v + "ext-10-foo sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n"},
      {"extension without a name", v + "ext-0- sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n"},
      {"extension name in capitals", v + "ext-0-Foo sha256:" + oid + "\noid sha256:" + oid + "\nsize 1\n"},
      {"extension without a hash", v + "ext-0-foo\noid sha256:" + oid + "\nsize 1\n"},
      {"extension with a short hash", v + "ext-0-foo sha256:abc\noid sha256:" + oid + "\nsize 1\n"},
  };
  for (const auto& c : cases) {
    auto r = git::parseLfsPointer(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << c.what;
  }
  EXPECT_EQ(git::parseLfsPointer(v + "oid sha256:" + oid + "\nsize 9223372036854775807\n")->size, 9223372036854775807ull);

  // Extensions, by ascending priority, before the oid.
  const std::string other(64, 'e');
  const std::string withExt = v + "ext-0-foo sha256:" + other + "\next-3-bar2 sha256:" + oid + "\noid sha256:" + oid + "\nsize 7\n";
  auto ext = git::parseLfsPointer(withExt);
  ASSERT_TRUE(ext) << ext.error().text();
  EXPECT_EQ(ext->extensions, (std::vector<git::LfsExtension>{{0, "foo", other}, {3, "bar2", oid}}));
  EXPECT_EQ(*git::encodeLfsPointer(*ext), withExt);
  EXPECT_FALSE(git::encodeLfsPointer({oid, 1, {{2, "a", oid}, {2, "b", oid}}}));
  EXPECT_FALSE(git::encodeLfsPointer({oid, 1, {{10, "a", oid}}}));
}

}  // namespace
