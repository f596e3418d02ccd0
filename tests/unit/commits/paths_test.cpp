// Paths of repository files as clients send them.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "commits/paths.h"

namespace {

TEST(CommitPaths, Normalize) {
  // In the first case the outer spaces go, the backslashes become slashes and the leading "./" is
  // dropped. Dot segments further in, and "..", pass through unchanged; checkCommitPath is what
  // refuses them.
  const std::pair<const char*, const char*> cases[] = {
      {" ./dir\\sub\\a.bin ", "dir/sub/a.bin"},
      {"././x", "x"},
      {".//x", "x"},
      {"/./x", "./x"},  // the "./" pass does not run again after the "/" pass
      {"./", ""},
      {".", ""},
      {"   ", ""},
      {"a/./b", "a/./b"},
      {"../x", "../x"},
      {"///a", "a"},
      {"models\\weights.bin", "models/weights.bin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(commits::normalizeCommitPath(in), want) << base::quote(in);
}

TEST(CommitPaths, PathsThatCouldAddressOtherKeysAreRefused) {
  // Dots are refused only as a whole segment, "." or "..", so "..hidden" and "x..y" are ordinary
  // names.
  for (const char* ok : {"a.bin", "dir/sub/a.bin", "a b/c.txt", "..hidden", "x..y/z"})
    EXPECT_FALSE(commits::checkCommitPath(ok)) << ok;
  for (const char* bad : {"", "a//b", "/a", "a/", "../x", "a/../b", "a/./b", "./x", ".", "a\tb", "a\nb", "a\x7f"}) {
    base::Error err = commits::checkCommitPath(bad);
    ASSERT_TRUE(err) << base::quote(bad);
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
  }
}

// git keeps ".git" for the repository itself: no file is added under it,
// whatever its letter case or depth; names that only look alike are files.
TEST(CommitPaths, NoFileIsAddedUnderAGitFolder) {
  for (const char* ok : {"a.bin", ".gitattributes", ".gitignore", "dir/.github/x.yml", "x.git", ".git2/a", "a/git/b",
                         ".gi/t"}) {
    EXPECT_FALSE(commits::hasGitSegment(ok)) << ok;
    EXPECT_FALSE(commits::checkFilePath(ok)) << ok;
  }
  for (const char* bad : {".git", ".git/config", ".git/hooks/post-checkout", "sub/.git/config", "a/b/.git",
                          ".GIT/config", "sub/.Git/HEAD"}) {
    EXPECT_TRUE(commits::hasGitSegment(bad)) << bad;
    base::Error err = commits::checkFilePath(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
    EXPECT_FALSE(commits::checkCommitPath(bad)) << bad << ": still a path a deletion may name";
  }
  // What checkCommitPath refuses stays refused.
  EXPECT_TRUE(commits::checkFilePath("../x"));
  EXPECT_TRUE(commits::checkFilePath(""));
}

}  // namespace
