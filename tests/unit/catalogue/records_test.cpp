// Repository records over an in-memory bucket: one per type and id, records
// of earlier versions (one per id) still counted for the type they name,
// the redirect a move leaves, and a repository that exists only by its
// record.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "support/memory_bucket.h"

namespace {

using catalogue::RepoRecord;
using layout::RepoRef;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What an earlier version left: a typed record, an untyped one, and a
    // typed one that a record of the per-type key shadows.
    bucket->putRaw(keys.legacyRepoRecord("old/ds"), R"({"id":"old/ds","private":true,"type":"datasets"})");
    bucket->putRaw(keys.legacyRepoRecord("old/both"), R"({"id":"old/both","private":false})");
    bucket->putRaw(keys.legacyRepoRecord("old/shadowed"), R"({"id":"old/shadowed","private":true,"type":"models"})");
    bucket->putRaw(keys.repoRecord({"models", "old/shadowed"}),
                   R"({"id":"old/shadowed","private":false,"type":"models"})");
    // A record that names another id than its key: the key decides.
    bucket->putRaw(keys.repoRecord({"datasets", "new/d"}), R"({"id":"someone/else","private":false})");
    bucket->putRaw(keys.repoRecord({"models", "new/moved"}), R"({"id":"new/moved","movedTo":"new/there"})");
    bucket->putRaw(keys.repoRecord({"models", "new/damaged"}), "{not json");
  }

  std::optional<RepoRecord> read(const RepoRef& repo) {
    auto r = records.read(repo);
    EXPECT_TRUE(r) << repo.str() << ": " << r.error().text();
    return r ? *r : std::nullopt;
  }

  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"p"};
  catalogue::RepoRecords records{bucket, keys};
};

TEST_F(RecordsTest, EachTypeReadsItsOwnRecordOrAnEarlierOneThatHoldsIt) {
  struct Case {
    RepoRef repo;
    bool found;
    bool isPrivate;
    bool legacy;
  } const cases[] = {
      {{"datasets", "old/ds"}, true, true, true},
      {{"models", "old/ds"}, false, false, false},  // the earlier record names datasets only
      {{"models", "old/both"}, true, false, true},
      {{"datasets", "old/both"}, true, false, true},
      {{"models", "old/shadowed"}, true, false, false},  // the per-type record wins
      {{"datasets", "new/d"}, true, false, false},
      {{"models", "new/d"}, false, false, false},
      {{"models", "nobody/here"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto got = read(c.repo);
    ASSERT_EQ(got.has_value(), c.found) << c.repo.str();
    if (!got) continue;
    EXPECT_EQ(got->id, c.repo.ID) << c.repo.str();
    EXPECT_TRUE(got->holds(c.repo.Type)) << c.repo.str();
    EXPECT_EQ(got->isPrivate, c.isPrivate) << c.repo.str();
    EXPECT_EQ(got->legacy, c.legacy) << c.repo.str();
  }
  auto moved = read({"models", "new/moved"});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->isRepository());
  EXPECT_EQ(moved->movedTo, "new/there");
  auto damaged = read({"models", "new/damaged"});
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->damaged);
  EXPECT_TRUE(damaged->isPrivate);
}

TEST_F(RecordsTest, CreationRefusesARecordOfEitherKeyAndReplacesARedirect) {
  const std::pair<RepoRef, std::optional<base::Code>> cases[] = {
      {{"datasets", "old/ds"}, base::Code::kAlreadyExists},
      {{"models", "old/both"}, base::Code::kAlreadyExists},
      {{"models", "old/shadowed"}, base::Code::kAlreadyExists},
      {{"models", "new/damaged"}, base::Code::kAlreadyExists},
      {{"models", "old/ds"}, std::nullopt},  // the model of an id whose earlier record is a dataset's
      {{"models", "new/d"}, std::nullopt},
      {{"models", "new/moved"}, std::nullopt},
  };
  for (const auto& [repo, want] : cases) {
    RepoRecord r;
    r.id = repo.ID;
    r.type = repo.Type;
    base::Error err = records.create(r);
    EXPECT_EQ(err ? std::optional<base::Code>(err.code()) : std::nullopt, want) << repo.str() << ": " << err.text();
  }
  EXPECT_TRUE(read({"models", "new/moved"})->isRepository());
  // A creation writes the per-type key only; the earlier ones stay as they were.
  EXPECT_TRUE(bucket->has(keys.repoRecord({"models", "old/ds"})));
  EXPECT_EQ(bucket->bytes(keys.legacyRepoRecord("old/ds")), R"({"id":"old/ds","private":true,"type":"datasets"})");
  RepoRecord untyped;
  untyped.id = "x/y";
  EXPECT_EQ(records.create(untyped).code(), base::Code::kInvalidArgument);
}

TEST_F(RecordsTest, UpdatesLandWhereTheRecordLies) {
  ASSERT_FALSE(records.update({"datasets", "old/ds"}, [](RepoRecord& r) { r.sha = std::string(40, 'a'); }));
  EXPECT_FALSE(bucket->has(keys.repoRecord({"datasets", "old/ds"})));
  EXPECT_EQ(read({"datasets", "old/ds"})->sha, std::string(40, 'a'));
  ASSERT_FALSE(records.update({"models", "old/shadowed"}, [](RepoRecord& r) { r.isPrivate = true; }));
  EXPECT_EQ(bucket->bytes(keys.legacyRepoRecord("old/shadowed")),
            R"({"id":"old/shadowed","private":true,"type":"models"})");
  EXPECT_TRUE(read({"models", "old/shadowed"})->isPrivate);
  // No record, only a redirect, or a damaged one: nothing is written.
  for (const RepoRef& repo : {RepoRef{"models", "old/ds"}, RepoRef{"models", "new/moved"}}) {
    EXPECT_EQ(records.update(repo, [](RepoRecord& r) { r.isPrivate = false; }).code(), base::Code::kNotFound)
        << repo.str();
  }
  EXPECT_FALSE(bucket->has(keys.repoRecord({"models", "old/ds"})));
  EXPECT_EQ(records.update({"models", "new/damaged"}, [](RepoRecord&) {}).code(), base::Code::kInternal);
}

TEST_F(RecordsTest, ListGivesEachRepositoryOnceByItsKeys) {
  auto listed = records.list();
  ASSERT_TRUE(listed) << listed.error().text();
  std::map<std::string, RepoRecord> byRepo;
  for (const auto& r : *listed) EXPECT_TRUE(byRepo.emplace(r.type + ":" + r.id, r).second) << r.type << ":" << r.id;
  std::vector<std::string> got;
  for (const auto& [k, r] : byRepo) got.push_back(k);
  // The moved and the damaged records are not repositories of the list;
  // the shadowed earlier record is not listed beside its successor.
  EXPECT_EQ(got, (std::vector<std::string>{":old/both", "datasets:new/d", "datasets:old/ds", "models:old/shadowed"}));
  EXPECT_FALSE(byRepo["models:old/shadowed"].isPrivate);
  EXPECT_TRUE(byRepo["datasets:old/ds"].legacy);
}

// Without mirroring every id is custom by classification, but only a
// record makes one exist; an id without a record is not public.
TEST_F(RecordsTest, OnlyARecordMakesARepositoryExist) {
  auto hub = std::make_shared<upstream::Hub>(std::make_shared<httpc::Transport>(httpc::TransportOptions{}),
                                             upstream::HubOptions{"http://127.0.0.1:9"});
  catalogue::MirrorPolicy off;
  off.enabled = false;
  catalogue::Repos repos(bucket, hub, keys, off, std::chrono::milliseconds(0));
  // A branch head and content left without a record.
  bucket->putRaw(keys.branchHead({"models", "gone/p"}, "main"), std::string(40, 'c'));
  bucket->putRaw(keys.content({"models", "gone/p"}, std::string(64, 'a')), "bytes");
  struct Case {
    RepoRef repo;
    bool exists;
    bool isPrivate;
  } const cases[] = {
      {{"models", "gone/p"}, false, true},
      {{"datasets", "new/d"}, true, false},
      {{"models", "new/d"}, false, true},  // the dataset's record does not make the model
      {{"datasets", "old/ds"}, true, true},
      {{"models", "old/ds"}, false, true},
      {{"datasets", "old/both"}, true, false},
      {{"models", "new/moved"}, false, true},
      {{"models", "new/damaged"}, true, true},
  };
  for (const auto& c : cases) {
    auto exists = repos.hasAnyRecord(c.repo);
    ASSERT_TRUE(exists) << c.repo.str();
    EXPECT_EQ(*exists, c.exists) << c.repo.str();
    auto priv = repos.isPrivate(c.repo);
    ASSERT_TRUE(priv) << c.repo.str();
    EXPECT_EQ(*priv, c.isPrivate) << c.repo.str();
  }
  EXPECT_EQ(*repos.movedTo({"models", "new/moved"}), "new/there");
  // A path without its type is the model, whatever the dataset holds.
  EXPECT_EQ(repos.ParseRepoID("new/d")->Type, "models");
  EXPECT_EQ(repos.ParseRepoID("datasets/new/d")->Type, "datasets");
}

}  // namespace
