// Upload records, custom revision lookups and resource info records against
// the real store.
#include "integration/catalogue/fixture.h"

#include "catalogue/repos.h"

namespace {

using catalogue::isCommitID;

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Records : public catatest::CatalogueTest {
 protected:
  // Builds an upload record listing one LFS file, w.bin. The arguments are pasted into the JSON
  // unescaped, so they must hold no quotes or backslashes; an empty commit gives a record that has
  // no commit ID yet.
  static std::string record(const std::string& commit, const std::string& id = "o/n") {
    return R"({"commitID":")" + commit + R"(","files":[{"uploadMode":"lfs","path":"w.bin","oid":"x","shouldIgnore":false,"size":5,"sample":""}],"id":")" +
           id + R"("})";
  }
};

TEST_F(Records, BranchLookupGivesTheRecordACommitAndWritesBothCopies) {
  put("metadata/upload/models/o/n/main.json", record(""));
  // An empty or blank revision stands for main, and blanks around a name are ignored, so all four
  // spellings must reach the same record.
  for (const char* asked : {"", "  ", "main", " main "}) {
    auto info = records_->getCustomRevisionInfo("models", "o/n", asked);
    ASSERT_TRUE(info) << base::quote(asked) << ": " << info.error().text();
    EXPECT_EQ(info->Revision, "main");
    EXPECT_EQ(info->LookupType, "models");
    ASSERT_TRUE(isCommitID(info->CommitID));
    // Equal to its own lower-case form, so the ID that was handed out has no capitals.
    EXPECT_EQ(info->CommitID, base::toLower(info->CommitID));
  }
  // The twin's key is formed from this ID, so the lookup must return the one that was stored.
  const std::string commit = records_->getCustomRevisionInfo("models", "o/n", "main")->CommitID;
  auto stored = get("metadata/upload/models/o/n/main.json");
  auto twin = get("metadata/upload/models/o/n/" + commit + ".json");
  ASSERT_TRUE(stored && twin);
  // The copies must match byte for byte, and the next check shows that the new ID is inside them,
  // not only in the returned value.
  EXPECT_EQ(*stored, *twin);
  EXPECT_NE(stored->find(commit), std::string::npos);

  // By commit, in any case: the branch that carries it, not the twin's name.
  auto byCommit = records_->getCustomRevisionInfo("models", "o/n", upper(commit));
  ASSERT_TRUE(byCommit) << byCommit.error().text();
  EXPECT_EQ(byCommit->Revision, "main");
  ASSERT_TRUE(byCommit->UploadInfo && byCommit->UploadInfo->Files);
  EXPECT_EQ(byCommit->UploadInfo->Files->at(0).Path, "w.bin");

  // Only the twin left: the commit itself is the revision.
  ASSERT_FALSE(bucket_->remove(ctx_, keys_.uploadRecord({"models", "o/n"}, "main")));
  // The branch record is gone by now (remove() returns an error value, hence ASSERT_FALSE), so
  // only the record named after the commit can answer.
  byCommit = records_->getCustomRevisionInfo("models", "o/n", commit);
  ASSERT_TRUE(byCommit) << byCommit.error().text();
  EXPECT_EQ(byCommit->Revision, commit);
}

TEST_F(Records, CommitLookupPrefersTheFirstBranchInKeyOrderAndFindsNestedNames) {
  const std::string c = "0123456789abcdef0123456789abcdef01234567";
  // zeta is written before alpha, so the expected alpha shows that key order decides, not write
  // order. The twin's key starts with 0 and sorts before both, yet a branch name still wins over
  // it.
  put("metadata/upload/models/o/n/zeta.json", record(c));
  put("metadata/upload/models/o/n/alpha.json", record(c));
  put("metadata/upload/models/o/n/" + c + ".json", record(c));
  EXPECT_EQ(records_->getCustomRevisionInfo("models", "o/n", c)->Revision, "alpha");

  const std::string d = "fedcba9876543210fedcba9876543210fedcba98";
  // The branch name itself contains slashes, so the search by commit has to look below the
  // repository's first level and return the whole relative name, refs/pr/1.
  put("metadata/upload/models/o/n/refs/pr/1.json", record(d));
  EXPECT_EQ(records_->getCustomRevisionInfo("models", "o/n", d)->Revision, "refs/pr/1");
  EXPECT_EQ(records_->getCustomRevisionInfo("models", "o/n", "refs/pr/1")->CommitID, d);
}

TEST_F(Records, UnknownRevisionsAreNotFoundAndDatasetsAreTheLegacyFallback) {
  // One name that cannot be a commit ID and one with the form of one, so both kinds of lookup must
  // end in not found rather than another error.
  for (const char* rev : {"nope", "0000000000000000000000000000000000000000"}) {
    auto info = records_->getCustomRevisionInfo("models", "o/n", rev);
    ASSERT_FALSE(info) << rev;
    EXPECT_TRUE(info.error().is(base::errNotFound())) << rev << ": " << info.error().text();
  }
  // The record exists only under datasets while models is asked for; LookupType then reports where
  // it was found.
  put("metadata/upload/datasets/o/n/main.json", record(std::string(40, 'b')));
  auto legacy = records_->getCustomRevisionInfo("models", "o/n", "main");
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(legacy->LookupType, "datasets");
  // A record for main does not stand in for another revision.
  EXPECT_FALSE(records_->getCustomRevisionInfo("datasets", "o/n", "dev"));
}

TEST_F(Records, CreateResourceInfoFromTheReadmeFrontMatter) {
  // The expected text is compared exactly, so it also pins the member order and the absence of a
  // sha: main is not a commit ID. The revision comes from the argument, not from the front matter.
  put("models/o/n/main/README.md", "---\nlibrary_name: transformers\ntags: [text-generation, en]\n---\n# Model\n");
  infos_->describeFromReadme({"models", "o/n"}, "main");
  EXPECT_EQ(get("metadata/models/o/n/main.json"),
            R"({"id":"o/n","private":false,"library_name":"transformers","tags":["text-generation","en"],"revision":"main"})");

  // Without a README the existing record's fields survive a refresh.
  put("metadata/models/o/n/dev.json", R"({"id":"o/n","private":false,"library_name":"x","tags":["t"],"sha":")" +
                                          std::string(40, 'c') + R"(","extra":1})");
  // library_name, tags and sha are carried over and the revision is added, while the member
  // "extra" is dropped when the record is rewritten.
  infos_->describeFromReadme({"models", "o/n"}, "dev");
  EXPECT_EQ(get("metadata/models/o/n/dev.json"), R"({"id":"o/n","private":false,"library_name":"x","tags":["t"],"sha":")" +
                                                     std::string(40, 'c') + R"(","revision":"dev"})");

  // Neither a README nor an earlier record exists here. Since the revision is itself a commit ID,
  // it fills both sha and revision, and library_name and tags are left out.
  const std::string h(40, 'd');
  infos_->describeFromReadme({"datasets", "o/m"}, h);
  EXPECT_EQ(get("metadata/datasets/o/m/" + h + ".json"),
            R"({"id":"o/m","private":false,"sha":")" + h + R"(","revision":")" + h + R"("})");
}

TEST_F(Records, ListResourcesWalksThreeLevelsInKeyOrderAndDeduplicates) {
  // With no records at all, the listing is an empty success, not an error.
  auto empty = infos_->listEntries("models");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  const std::string h(40, 'a');
  // Two records of o/n share one sha and must become one entry. The commit's key (a...) sorts
  // before main.json, yet the entry kept is the one for main.
  put("metadata/models/o/n/main.json", R"({"id":"o/n","sha":")" + h + R"(","revision":"main"})");
  put("metadata/models/o/n/" + h + ".json", R"({"id":"o/n","sha":")" + h + R"(","revision":")" + h + R"("})");
  put("metadata/models/o/m/v1.json", R"({"id":"o/m","revision":"v1"})");
  // An ID without an owner has its record one level higher and is still listed.
  put("metadata/models/single/main.json", R"({"id":"single","revision":"main"})");
  put("metadata/models/o/n/refs/pr/1.json", R"({"id":"o/n","revision":"refs/pr/1"})");  // deeper: skipped
  put("metadata/models/o/n/.mirror-heads/main", "not a record");                       // not .json: skipped
  put("metadata/datasets/o/d/main.json", R"({"id":"o/d","revision":"main"})");          // other type
  auto listed = infos_->listEntries("models");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> got;
  for (const auto& r : *listed) got.push_back(r.Info.ID + "@" + r.Info.Revision);
  EXPECT_EQ(got, (std::vector<std::string>{"o/m@v1", "o/n@main", "single@main"}));

  // One record that cannot be read does not take the listing down for
  // everyone: it is left out.
  put("metadata/models/o/z/main.json", "{broken");
  // This is valid JSON, so only its size, more than 17 << 20 = 17825792 bytes, can keep it out.
  // Its key sorts before o/m and the broken o/z falls between o/n and single, so the walk must
  // continue past both to give the same three entries.
  put("metadata/models/o/big/main.json", R"({"id":"o/big","pad":")" + std::string(17 << 20, 'x') + R"("})");
  listed = infos_->listEntries("models");
  ASSERT_TRUE(listed) << listed.error().text();
  got.clear();
  for (const auto& r : *listed) got.push_back(r.Info.ID + "@" + r.Info.Revision);
  EXPECT_EQ(got, (std::vector<std::string>{"o/m@v1", "o/n@main", "single@main"}));
}

}  // namespace
