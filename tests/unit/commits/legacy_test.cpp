// Upload records of earlier versions: the commit ids they are given.
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "catalogue/repos.h"
#include "commits/legacy_records.h"

namespace {

// The same repository and revision are passed each time, so the ids cannot depend on these two
// alone.
TEST(UploadRecords, CommitIDsAreFreshLowerCaseSha1) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = commits::generateCustomCommitID("acme/demo", "main");
    ASSERT_TRUE(id);
    EXPECT_TRUE(catalogue::isCommitID(*id));
    // isCommitID accepts upper case as well, so lower case needs its own check.
    EXPECT_EQ(*id, base::toLower(*id));
    EXPECT_TRUE(seen.insert(*id).second) << "repeated commit id";
  }
}

// The returned flag tells whether the commit id was replaced, not whether the record changed: here
// ID goes from "old" to "o/n" and the flag is still false. A valid hash keeps its upper case.
TEST(UploadRecords, NormalizeKeepsCommitHashesAndSetsID) {
  entities::UploadInfo r;
  r.CommitID = "0123456789ABCDEF0123456789ABCDEF01234567";
  r.ID = "old";
  auto changed = commits::normalizeCustomUploadInfo("o/n", "main", r);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(r.CommitID, "0123456789ABCDEF0123456789ABCDEF01234567");
  EXPECT_EQ(r.ID, "o/n");
  // An empty id, a UUID and a short string are not commit hashes, so each is replaced by a
  // generated one.
  for (const char* before : {"", "3f0c6a4e-6b7e-4a37-9a55-0d5b1c9d2f11", "abc"}) {
    r.CommitID = before;
    changed = commits::normalizeCustomUploadInfo("o/n", "main", r);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed) << before;
    EXPECT_TRUE(catalogue::isCommitID(r.CommitID));
  }
}

}  // namespace

namespace {

// Surrounding blanks are trimmed first; an empty name or exactly "HEAD" then means main.
// Lower-case "head" is an ordinary name and is kept.
TEST(Revisions, CustomRevisionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "main"}, {"  ", "main"}, {"HEAD", "main"}, {" v1 ", "v1"}, {"head", "head"}, {"refs/pr/1", "refs/pr/1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(commits::customRevisionName(in), want) << in;
}

}  // namespace
