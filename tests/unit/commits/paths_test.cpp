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

}  // namespace
