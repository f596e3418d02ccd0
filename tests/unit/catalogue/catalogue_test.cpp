/*
 * Checks the rules for repository names, revisions and resource records in the catalogue and
 * entities code. The validators return an error that is empty for good input, so EXPECT_FALSE on
 * the result means the name was accepted. Most tests walk a table of inputs and print the failing
 * row. The record tests cover the merging of commit and branch records, the exact JSON written and
 * read back, and the metadata taken from a README.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "entities/resource_info.h"

namespace {

using catalogue::isCommitID;

// Empty segments, the segments . and .., and control characters are refused, since a key built
// from them could name something outside its repository. The number of segments is not limited
// here: "single" and "o/n/resolve/main" both pass.
TEST(RepoIDs, KeyFragmentsThatCouldEscapeTheirRepositoryAreRefused) {
  for (const char* ok : {"o/n", "single", "o/n.with.dots", "o/-_~x", "o/n/resolve/main"})
    EXPECT_FALSE(catalogue::validateKeyFragment(ok, "repository ID")) << ok;
  for (const char* bad : {"", "o//n", "/o/n", "o/n/", "../n", "o/..", "o/./n", ".", "o/n\n", "o/\x01n", "o/n\x7f"}) {
    base::Error err = catalogue::validateKeyFragment(bad, "repository ID");
    // Quoted so that control characters show up in the failure message.
    ASSERT_TRUE(err) << base::quote(bad);
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
    // The label passed in becomes part of the message, so callers can name the kind of value that
    // was wrong.
    EXPECT_TRUE(base::startsWith(err.text(), "invalid repository ID ")) << err.text();
  }
}

// The type is the segment after "api", with or without a leading slash. Types other than models
// and datasets, and paths without "api", give an empty string.
TEST(RepoIDs, ResourceTypeFromPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/datasets/owner/name/paths-info/main", "datasets"},
      {"/api/models/o/n/tree/main", "models"},
      {"api/models", "models"},
      {"/api/spaces/x", ""},
      {"/", ""},
      {"/datasets", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(catalogue::resourceTypeFromPath(path), want) << path;
}

// Exactly 40 hex digits in either case; the refused values miss by one digit in length or by one
// letter.
TEST(Revisions, CommitIDForm) {
  EXPECT_TRUE(isCommitID("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_TRUE(isCommitID("0123456789ABCDEF0123456789ABCDEF01234567"));
  EXPECT_FALSE(isCommitID("0123456789abcdef0123456789abcdef0123456"));    // 39
  EXPECT_FALSE(isCommitID("0123456789abcdef0123456789abcdef012345678"));  // 41
  EXPECT_FALSE(isCommitID("0123456789abcdef0123456789abcdef0123456g"));
  EXPECT_FALSE(isCommitID(""));
}

// A record with just the fields that deduplication looks at.
entities::ResourceInfo rec(std::string id, std::string revision, std::string sha = "") {
  entities::ResourceInfo r;
  r.ID = std::move(id);
  r.Revision = std::move(revision);
  r.Sha = std::move(sha);
  return r;
}

// A record whose revision is a commit id goes away when a branch record of the same repository has
// that commit as its sha. Case is ignored, and the records kept stay in order. In the second row
// the upper-case commit comes first and is still dropped, because main's sha is the same hash in
// lower case.
TEST(ResourceInfos, DeduplicateDropsCommitRecordsThatABranchNames) {
  const std::string h = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string hUpper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string g = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  struct Case {
    const char* name;
    std::vector<entities::ResourceInfo> in;
    std::vector<std::string> want;  // revisions kept, in order
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"branch and its commit, case ignored", {rec("o/n", hUpper), rec("o/n", "main", h)}, {"main"}},
      {"commit record without sha matched by revision", {rec("o/n", "main", hUpper), rec("o/n", h)}, {"main"}},
      {"commit of another branch head kept", {rec("o/n", "main", h), rec("o/n", g, g)}, {"main", g}},
      {"two commits, no branch: both kept", {rec("o/n", h, h), rec("o/n", g, g)}, {h, g}},
      {"other repository's branch does not count", {rec("o/m", "main", h), rec("o/n", h, h)}, {"main", h}},
  };
  for (const auto& c : cases) {
    auto out = catalogue::deduplicateResourceInfos(c.in);
    std::vector<std::string> got;
    for (const auto& r : out) got.push_back(r.Revision);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Pins the text byte for byte: the order of the fields, empty ones left out, and private written
// even when false.
TEST(ResourceInfos, WrittenFormIsExact) {
  entities::ResourceInfo r;
  r.ID = "o/n";
  EXPECT_EQ(*entities::encode(r), R"({"id":"o/n","private":false})");
  r.Author = "a<b>&c";
  r.LibraryName = "transformers";
  r.Tags = {"text-generation", "en"};
  // Keys come out sorted at both levels, whatever order they were read in.
  r.Config = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  r.Siblings = {{"w.bin", 5, "oid"}};
  r.Sha = "0123456789abcdef0123456789abcdef01234567";
  r.Revision = "main";
  EXPECT_EQ(*entities::encode(r),
            R"({"id":"o/n","author":"a\u003cb\u003e\u0026c","private":false,"library_name":"transformers",)"
            R"("tags":["text-generation","en"],"config":{"a":{"b":3,"y":2},"z":1},)"
            R"("siblings":[{"rfilename":"w.bin","size":5,"blob_id":"oid"}],)"
            R"("sha":"0123456789abcdef0123456789abcdef01234567","revision":"main"})");
  auto back = entities::decodeResourceInfo(*entities::encode(r));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two encodings covers every field that is written.
  EXPECT_EQ(*entities::encode(*back), *entities::encode(r));
  // A known field of the wrong type fails the decoding, while an unknown field is skipped.
  EXPECT_FALSE(entities::decodeResourceInfo(R"({"id":5})"));
  EXPECT_TRUE(entities::decodeResourceInfo(R"({"id":"x","unknown":[1,2]})"));
}

// A README without a mapping at its top is an error, but a field of an unexpected type is merely
// ignored. In the mixed list, "2" stays because it is quoted, while 1, true and the nested mapping
// are dropped.
TEST(ResourceInfos, FrontMatter) {
  struct Case {
    const char* name;
    const char* readme;
    bool ok;
    std::optional<std::string> library;
    std::optional<std::vector<std::string>> tags;
  };
  const Case cases[] = {
      {"front matter", "---\nlibrary_name: transformers\ntags: [text-generation, en]\n---\n# Model\n\ntext: x\n", true,
       "transformers", std::vector<std::string>{"text-generation", "en"}},
      {"markdown after the closing line is never read", "---\ntags:\n- a\n---\n# T\n: : not yaml [\n", true,
       std::nullopt, std::vector<std::string>{"a"}},
      {"only string tags kept", "---\ntags: [a, 1, true, {k: v}, \"2\"]\n---\n", true, std::nullopt,
       std::vector<std::string>{"a", "2"}},
      {"library that is not a string is ignored", "---\nlibrary_name: 12\n---\n", true, std::nullopt, std::nullopt},
      {"tags that are not a list are ignored", "---\ntags: single\n---\n", true, std::nullopt, std::nullopt},
      {"plain markdown is not a mapping", "# Title\n\nSome text.\n", false, std::nullopt, std::nullopt},
      {"empty", "", false, std::nullopt, std::nullopt},
      {"broken yaml", "---\nlibrary_name: [\n---\n", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fm = catalogue::parseFrontMatter(c.readme);
    ASSERT_EQ(fm.has_value(), c.ok) << c.name;
    // The refused rows end here, as there is no result to compare.
    if (!fm) continue;
    EXPECT_EQ(fm->libraryName, c.library) << c.name;
    EXPECT_EQ(fm->tags, c.tags) << c.name;
  }
}

// Close to Git's own rules for ref names: no "..", blanks, control characters, ~ ^ : ? * [ or
// backslash, no empty segments, none that starts with a dot, and no ending in "." or ".lock".
// Slashes inside a name and # are fine.
TEST(Revisions, NamesARefCannotHaveAreRefused) {
  for (const char* ok : {"main", "v1.0", "feature/x", "refs/pr/1", "release-2024_01", "main#1"})
    EXPECT_FALSE(catalogue::validateRevision(ok)) << ok;
  for (const char* bad : {"", "main?junk=1", "a..b", "a b", "x~1", "x^", "a:b", "a*", "a[b", "a\\\\b", "@{u}x",
                          "/main", "main/", "a//b", ".hidden", "a/.b", "x.lock", "x.", "ctl\x01"}) {
    base::Error err = catalogue::validateRevision(bad);
    ASSERT_TRUE(err) << base::quote(bad);
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
  }
  // Every character is allowed here, so it is the length of 256 that is refused.
  EXPECT_TRUE(catalogue::validateRevision(std::string(256, 'a')));
}

}  // namespace
