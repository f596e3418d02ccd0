/*
 * Checks the URL helpers on fixed inputs: cleaning a path, splitting a request target, escaping a
 * path and decoding the query of a request. A target that can't be parsed gives an empty result,
 * so the tests assert success before they read its fields.
 */
#include <gtest/gtest.h>

#include "web/testing.h"
#include "web/url.h"

namespace {

// A trailing slash survives, but a final dot-dot leaves none: /a/b/../ becomes /a/ while /a/b/..
// becomes /a. Climbing above the root stays at the root.
TEST(CleanPathTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"//api//models", "/api/models"},
      {"/api/models/", "/api/models/"},
      {"/a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"/..a/b.", "/..a/b."},
      {"/a/.b/...", "/a/.b/..."},
      {"/org/name/resolve/main/a/b.txt", "/org/name/resolve/main/a/b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::cleanPath(c.in), c.want) << "path " << c.in;
}

TEST(ParseTargetTest, FormsAndErrors) {
  // %2F becomes a real slash in path, so only rawPath still tells it from a separator.
  auto t = web::parseTarget("/a%20b/c+d%2Fe?x=1&y=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rawPath, "/a%20b/c+d%2Fe");
  EXPECT_EQ(t->path, "/a b/c+d/e");  // "+" is literal in a path
  EXPECT_EQ(t->rawQuery, "x=1&y=%41");
  EXPECT_EQ(t->origin, "");

  // The scheme is lower-cased; user and password stay in origin but are left out of host.
  auto abs = web::parseTarget("HTTP://bob:pw@example.com:8080/p%21?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->origin, "http://bob:pw@example.com:8080");
  EXPECT_EQ(abs->host, "example.com:8080");
  EXPECT_EQ(abs->user, "bob");
  EXPECT_EQ(abs->path, "/p!");
  EXPECT_EQ(abs->rawQuery, "q");

  auto noPath = web::parseTarget("http://example.com?q=1");
  ASSERT_TRUE(noPath);
  EXPECT_EQ(noPath->path, "");
  EXPECT_EQ(noPath->rawQuery, "q=1");

  for (const char* bad : {"/a%zz", "/a%4", "", "example.com/x", "http:/x", "1http://x/"})
    EXPECT_FALSE(web::parseTarget(bad)) << bad;
}

TEST(EscapePathTest, KeepsPathCharacters) {
  EXPECT_EQ(web::escapePath("/api/models"), "/api/models");
  // Escaping works on bytes: ä is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(web::escapePath("/a b/ä?#%"), "/a%20b/%C3%A4%3F%23%25");
  EXPECT_EQ(web::escapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
}

TEST(QueryTest, FormDecoding) {
  web::Request r = web::newTestRequest("GET", "/x?a=1&b=two+words&a=%33&c&d=&e=%zz&f;g=1&&h=x%26y");
  // With a repeated name, query returns the first value and queryAll keeps them in order; %33
  // decodes to 3.
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.queryAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(r.query("b"), "two words");
  EXPECT_EQ(r.queryAll("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(r.queryAll("d"), (std::vector<std::string>{""}));
  EXPECT_TRUE(r.queryAll("e").empty());  // bad escape: pair skipped
  EXPECT_TRUE(r.queryAll("f").empty());  // semicolons are not separators
  EXPECT_TRUE(r.queryAll("g").empty());
  EXPECT_EQ(r.query("h"), "x&y");
  EXPECT_EQ(r.query("missing"), "");
}

}  // namespace
