// Which files are kept in LFS: the .gitattributes patterns as git matches
// them, the size bound and the binary sample.
#include <gtest/gtest.h>

#include <string>

#include "commits/lfs_rules.h"

namespace {

using commits::LfsRules;

TEST(LfsRulesTest, AttributePatternsMatchAsGitDoes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // Matching is case-sensitive: "[Rr]eadme.md" takes the R of "README.md" but then wants a
  // lower-case "eadme", so that row expects no match. "*.tar.*" needs a second dot after "tar",
  // which "data.tar" lacks, and "?" stands for exactly one character, so "model-12.bin" has one
  // too many.
  const Case cases[] = {
      {"*.bin", "pytorch_model.bin", true},
      {"*.bin", "sub/dir/w.bin", true},  // no "/": the name at any depth
      {"*.bin", "w.bin.json", false},
      {"*.bin", "bin", false},
      {"*.tar.*", "data.tar.gz", true},
      {"*.tar.*", "data.tar", false},
      {"*tfevents*", "runs/events.out.tfevents.1.host", true},
      {"saved_model/**/*", "saved_model/variables/v.data", true},
      {"saved_model/**/*", "saved_model/v.pb", true},  // "**/" is also no folder
      {"saved_model/**/*", "other/saved_model/v.pb", false},  // with "/": from the root
      {"saved_model/**/*", "saved_model", false},
      {"/top.txt", "top.txt", true},
      {"/top.txt", "sub/top.txt", false},
      {"data/*.csv", "data/a.csv", true},
      {"data/*.csv", "data/x/a.csv", false},  // "*" never crosses "/"
      {"**/logs/*.log", "logs/a.log", true},
      {"**/logs/*.log", "a/b/logs/a.log", true},
      {"a/**", "a/b/c", true},
      {"model-?.bin", "model-1.bin", true},
      {"model-?.bin", "model-12.bin", false},
      {"[Rr]eadme.md", "README.md", false},
      {"[Rr]eadme.md", "readme.md", true},
      {"*.[!j]son", "a.json", false},
      {"*.[a-c]at", "a.bat", true},
      {"folder/", "folder/a.bin", false},  // a folder pattern names no file
      {"tokenizer.json", "tokenizer.json", true},
      {"tokenizer.json", "sub/tokenizer.json", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commits::matchesAttributePattern(c.pattern, c.path), c.matches) << c.pattern << " / " << c.path;
}

TEST(LfsRulesTest, LastMatchingLineDecides) {
  // The text mixes the line forms a parser has to get through: a comment, a leading tab, runs of
  // spaces, a CRLF ending, a line with no filter attribute and a pattern with no attributes at
  // all.
  const LfsRules rules = LfsRules::parse(
      "# comment\n"
      "*.json filter=lfs diff=lfs merge=lfs -text\n"
      "config.json -filter -diff -merge text\n"
      "\t*.txt   filter=lfs  \r\n"
      "notes.txt text\n"  // says nothing about the filter
      "*.md filter=other\n"
      "lonely\n");
  EXPECT_EQ(rules.byPattern("tokenizer.json"), true);
  // Both "*.json" and "config.json" match; the later line unsets the filter, which gives a
  // definite false and not nullopt.
  EXPECT_EQ(rules.byPattern("config.json"), false);
  // The "*.txt" line turned LFS on, and the later "notes.txt text" line leaves that answer
  // standing. It also shows that the tab and the "\r" did not end up in the pattern or the filter
  // value.
  EXPECT_EQ(rules.byPattern("notes.txt"), true);
  // A filter other than lfs still counts as an answer: false, not undecided.
  EXPECT_EQ(rules.byPattern("README.md"), false);
  // With no matching line the answer is nullopt, a third state apart from false. Rules that were
  // never parsed give the same.
  EXPECT_EQ(rules.byPattern("a.py"), std::nullopt);
  EXPECT_EQ(LfsRules().byPattern("a.bin"), std::nullopt);
}

TEST(LfsRulesTest, BinarySamples) {
  struct Case {
    const char* name;
    std::string sample;
    bool binary;
  };
  const std::string utf8 = "{\"name\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}\n";
  // Samples holding a NUL are built with an explicit length, since a plain literal would end at
  // the first zero byte. A sequence cut off by the end of the sample is still text, while "\xe9"
  // followed by a space is broken in the middle and so binary.
  const Case cases[] = {
      {"empty", "", false},
      {"json", "{\"hidden_size\": 768}\n", false},
      {"utf-8 text", utf8, false},
      {"a character cut at the end", "caf\xc3", false},
      {"a NUL byte", std::string("ab\0cd", 5), true},
      {"safetensors header", std::string("\x08\x00\x00\x00\x00\x00\x00\x00{", 9), true},
      {"not utf-8", "caf\xe9 au lait", true},
      {"a lone continuation byte", "a\x80z", true},
      {"mostly control characters", "\x01\x02\x03\x04 abc", true},
      {"a few escapes and tabs", "\x1b[1mbold\x1b[0m\ttab\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commits::looksBinary(c.sample), c.binary) << c.name;
}

TEST(LfsRulesTest, TheHubsDecision) {
  const LfsRules defaults = LfsRules::parse(commits::defaultGitAttributes("models"));
  struct Case {
    const char* path;
    int64_t size;
    std::string sample;
    bool lfs;
  };
  const std::string text = "{\"a\": 1}\n";
  // Size 0 wins over the patterns: "empty.bin" stays regular although "tiny.bin" goes to LFS by
  // its name. The size bound is inclusive, so a text file of exactly kMaxRegularSize is regular
  // and one byte more is LFS. An empty sample with a non-zero size does not count as binary.
  const Case cases[] = {
      {"config.json", 19, text, false},
      {"README.md", 1000, "# Title\n", false},
      {"tiny.bin", 3, "abc", true},  // a default pattern, whatever the size
      {"model.safetensors", 100, text, true},
      {"saved_model/variables/x", 5, "hello", true},
      {"empty.bin", 0, "", false},  // empty files are always regular
      {"big.json", commits::kMaxRegularSize + 1, text, true},
      {"edge.json", commits::kMaxRegularSize, text, false},
      {"image.raw", 600, std::string("\x89PNG\r\n\x1a\n\0\0", 10), true},
      {"no-sample.txt", 10, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commits::storedAsLfs(defaults, c.path, c.size, c.sample), c.lfs) << c.path;
  // Datasets keep media in LFS too.
  const LfsRules datasets = LfsRules::parse(commits::defaultGitAttributes("datasets"));
  // The same small text sample is used in both calls, so the differing answers can come only from
  // the default patterns of the two repository types.
  EXPECT_TRUE(commits::storedAsLfs(datasets, "images/a.png", 10, "abc"));
  EXPECT_FALSE(commits::storedAsLfs(defaults, "images/a.png", 10, "abc"));
}

}  // namespace
