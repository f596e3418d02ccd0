// The prefetch request's body and the patterns that choose its paths (as
// the Hub's clients match allow_patterns and ignore_patterns), and a job
// record read back.
#include <gtest/gtest.h>

#include "hub/prefetch.h"

namespace {

TEST(PrefetchRequest, Parses) {
  // The singular "dataset" comes back as the plural "datasets" used in routes and keys, and the
  // bare string in ignore_patterns becomes a list of one.
  auto r = hub::parsePrefetchRequest(
      R"({"type":"dataset","id":"o/d","revision":"refs/pr/1","allow_patterns":["*.json"],"ignore_patterns":"x/*"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->type, "datasets");
  EXPECT_EQ(r->id, "o/d");
  EXPECT_EQ(r->revision, "refs/pr/1");
  EXPECT_EQ(r->allow, std::vector<std::string>{"*.json"});
  EXPECT_EQ(r->ignore, std::vector<std::string>{"x/*"});
  // With just an id given, the type falls back to models, the revision to main, and the empty
  // allow list sets no limit.
  auto d = hub::parsePrefetchRequest(R"({"id":"o/m"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "models");
  EXPECT_EQ(d->revision, "main");
  EXPECT_TRUE(d->allow.empty());
}

TEST(PrefetchRequest, Refuses) {
  // Covers text that is not JSON, JSON that is not an object, an unknown type, an id that is
  // absent, empty or a number, revisions that are empty or contain "..", and pattern lists that
  // are an object or hold an empty or null entry.
  for (const char* body : {"", "[]", "null", R"({"type":"space","id":"o/m"})", R"({"type":"model"})",
                           R"({"id":""})", R"({"id":7})", R"({"id":"o/m","revision":""})",
                           R"({"id":"o/m","revision":"a..b"})", R"({"id":"o/m","allow_patterns":[""]})",
                           R"({"id":"o/m","allow_patterns":{"a":1}})", R"({"id":"o/m","ignore_patterns":[null]})"}) {
    auto r = hub::parsePrefetchRequest(body);
    EXPECT_FALSE(r) << body;
    // EXPECT_FALSE does not end the test, and error() may be read just when parsing failed.
    if (!r) {
      EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << body;
    }
  }
}

TEST(PrefetchRequest, PatternsAsTheClientsMatchThem) {
  using V = std::vector<std::string>;
  struct Case {
    V allow, ignore;
    const char* path;
    bool taken;
  } cases[] = {
      {{}, {}, "a/b/c.bin", true},
      {{"*.json"}, {}, "config.json", true},
      {{"*.json"}, {}, "sub/config.json", true},  // "*" crosses "/", as fnmatch does
      {{"*.json"}, {}, "model.bin", false},
      {{"weights/"}, {}, "weights/a.bin", true},
      {{"weights/"}, {}, "weights2/a.bin", false},
      {{"*.bin"}, {"extra/*"}, "extra/c.bin", false},
      {{}, {"*.md"}, "README.md", false},
      {{"model-0000?-of-*.safetensors"}, {}, "model-00001-of-00002.safetensors", true},
      {{"[ab].txt"}, {}, "c.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::takesPath(c.allow, c.ignore, c.path), c.taken) << c.path;
}

TEST(PrefetchJob, RoundTrips) {
  hub::PrefetchJob j;
  j.id = "0b7c";
  j.type = "datasets";
  j.repoId = "o/d";
  j.revision = "main";
  j.commit = std::string(40, 'a');
  j.allow = {"*.json"};
  j.state = "failed";
  // The counts agree with each other: 2 done and 1 failed make 3 files, 20 and 10 make 30 bytes.
  j.filesTotal = 3;
  j.filesDone = 2;
  j.filesFailed = 1;
  j.bytesTotal = 30;
  j.bytesDone = 20;
  j.bytesFailed = 10;
  j.failures = {{"x.bin", "upstream answered 500"}};
  auto back = hub::PrefetchJob::fromJSON(j.toJSON().dump());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->toJSON(), j.toJSON());
  for (const char* bad : {"{}", "[]", R"({"id":"x","repo":"o/d","commit":"nothex"})", "not json"})
    EXPECT_FALSE(hub::PrefetchJob::fromJSON(bad)) << bad;
}

}  // namespace
