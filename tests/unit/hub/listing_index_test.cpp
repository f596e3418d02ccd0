// The model and dataset lists from the listing index against the lists from
// every record (what the index replaces), over an in-memory bucket of a few
// hundred repositories: a table of queries walked page by page, after
// deletions, moves, visibility changes and new summaries, from the server
// that wrote and from another one; a bucket of an earlier version (records
// and no index); writers that race each other, a rebuild, and lost or
// refused store answers.
#include <gtest/gtest.h>

#include <thread>

#include "catalogue/records.h"
#include "catalogue/repo_index.h"
#include "catalogue/resource_infos.h"
#include "hub/listing.h"
#include "hub/paging.h"
#include "support/memory_bucket.h"
#include "web/testing.h"

namespace {

using catalogue::RepoRecord;
using layout::RepoRef;

base::TimePoint minute(int m) { return base::TimePoint{} + std::chrono::hours(24 * 365 * 50) + std::chrono::minutes(m); }

RepoRecord newRecord(const RepoRef& repo, base::TimePoint created) {
  RepoRecord r;
  r.id = repo.ID;
  r.type = repo.Type;
  r.createdAt = created;
  return r;
}

hub::ListingQuery parseQuery(const std::string& target) {
  auto r = web::newTestRequest("GET", target);
  auto q = hub::listingQueryFrom(r);
  EXPECT_TRUE(q) << target;
  return q.value_or(hub::ListingQuery{});
}

// Every page of a query, each entry as the fields a list shows.
std::vector<std::string> walk(const std::vector<catalogue::ListedResource>& all, const std::string& target) {
  std::vector<std::string> out;
  std::string cursor;
  for (int pages = 0; pages < 1000; ++pages) {
    std::string t = target;
    if (!cursor.empty()) t += "&cursor=" + hub::encodeCursor(cursor);
    auto page = hub::selectListing(all, parseQuery(t));
    for (const auto& e : page.items) {
      std::string tags;
      for (const auto& tag : e.Info.Tags) tags += tag + ",";
      out.push_back(e.Info.ID + (e.Info.Private ? " private " : " public ") + e.Info.Sha + " " +
                    base::formatRFC3339NanoUTC(e.LastModified) + " " + base::formatRFC3339NanoUTC(e.CreatedAt) + " " +
                    tags + " " + e.Info.LibraryName);
    }
    out.push_back("-- page");
    if (page.next.empty()) break;
    cursor = page.next;
  }
  return out;
}

const char* const kQueries[] = {
    "/api/models?x=1",
    "/api/models?limit=7",
    "/api/models?search=REPO1&limit=5",
    "/api/models?author=owner3&limit=4",
    "/api/models?author=OWNER3&search=2",
    "/api/models?sort=id&direction=-1&limit=9",
    "/api/models?sort=lastModified&limit=11",
    "/api/models?sort=lastModified&direction=-1&limit=3",
    "/api/models?search=zzz",
    "/api/models?filter=x&full=true&limit=50",
    "/api/models?author=old",
};

class ListingIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<catalogue::RepoIndex> newIndex(std::chrono::milliseconds freshFor) {
    catalogue::RepoIndexOptions opts;
    opts.freshFor = freshFor;
    opts.rebuildInBackground = false;
    return std::make_shared<catalogue::RepoIndex>(bucket, keys, opts);
  }

  // The list of every record, and the list of the index, must agree on
  // every query's every page.
  void expectSameLists(catalogue::RepoIndex& index, const std::string& when) {
    for (const std::string type : {"models", "datasets"}) {
      auto fromRecords = catalogue::listRepositories(plain, infos, type);
      ASSERT_TRUE(fromRecords) << fromRecords.error().text();
      auto custom = index.records(type);
      ASSERT_TRUE(custom) << custom.error().text();
      auto fromIndex = catalogue::listRepositories(**custom, infos, type);
      ASSERT_TRUE(fromIndex) << fromIndex.error().text();
      for (std::string q : kQueries) {
        if (type == "datasets") q.replace(5, 6, "datasets");
        EXPECT_EQ(walk(*fromIndex, q), walk(*fromRecords, q)) << when << ": " << q;
      }
      // With the query's id filter applied first, as the lists do.
      for (std::string q : kQueries) {
        auto parsed = parseQuery(q);
        auto filtered = catalogue::listRepositories(**custom, infos, type,
                                                    [&](std::string_view id) { return hub::matchesQuery(id, parsed); });
        ASSERT_TRUE(filtered);
        EXPECT_EQ(walk(*filtered, q), walk(*fromRecords, q)) << when << " (filtered first): " << q;
      }
    }
  }

  // A few hundred repositories of 12 owners, both types, some private,
  // with summaries; written through the records that keep `index`.
  void populate(catalogue::RepoRecords& records) {
    for (int i = 0; i < 300; ++i) {
      RepoRecord r;
      r.type = i % 3 == 0 ? "datasets" : "models";
      r.id = "owner" + std::to_string(i % 12) + "/repo" + std::to_string(i);
      r.isPrivate = i % 5 == 0;
      r.createdAt = minute(i);
      ASSERT_FALSE(records.create(r));
      if (i % 4 != 0) {
        ASSERT_FALSE(records.update({r.type, r.id}, [&](RepoRecord& rec) {
          rec.sha = std::string(40, "0123456789abcdef"[i % 16]);
          rec.lastModified = minute(1000 - i % 37);
          if (i % 2) rec.tags = {"t" + std::to_string(i % 3), "x"};
          if (i % 6 == 1) rec.libraryName = "lib";
        }));
      }
    }
  }

  // Records of an earlier version: typed, untyped (both types), one
  // shadowed by a per-type record, and a mirrored repository's description.
  void earlierVersion() {
    bucket->putRaw(keys.legacyRepoRecord("old/ds"), R"({"id":"old/ds","private":true,"type":"datasets"})");
    bucket->putRaw(keys.legacyRepoRecord("old/model"), R"({"id":"old/model","private":false,"type":"models","sha":")" +
                                                           std::string(40, 'e') + R"("})");
    bucket->putRaw(keys.legacyRepoRecord("old/both"), R"({"id":"old/both","private":true})");
    bucket->putRaw(keys.resourceInfo({"models", "old/both"}, "main"), R"({"id":"old/both","private":false})");
    bucket->putRaw(keys.legacyRepoRecord("old/shadowed"), R"({"id":"old/shadowed","private":true,"type":"models"})");
    bucket->putRaw(keys.repoRecord({"models", "old/shadowed"}), R"({"id":"old/shadowed","private":false})");
    bucket->putRaw(keys.repoRecord({"models", "old/damaged"}), "{not json");
    bucket->putRaw(keys.resourceInfo({"models", "mirrored/one"}, "main"), R"({"id":"mirrored/one","private":false})");
  }

  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"p"};
  // The records without an index: what the lists read before.
  catalogue::RepoRecords plain{bucket, keys};
  catalogue::ResourceInfos infos{bucket, keys};
};

TEST_F(ListingIndexTest, ListsAsTheRecordsDoThroughEveryKindOfChangeOnEitherServer) {
  earlierVersion();
  // This server keeps its shards for long: its own changes must show at
  // once all the same. The other lists what is stored (its cache period
  // has passed).
  auto writerIndex = newIndex(std::chrono::hours(1));
  catalogue::RepoRecords writer(bucket, keys, writerIndex);
  populate(writer);
  auto otherIndex = newIndex(std::chrono::milliseconds(0));
  expectSameLists(*writerIndex, "after creation");
  expectSameLists(*otherIndex, "after creation, other server");
  EXPECT_TRUE(bucket->has(keys.indexComplete("models")));
  EXPECT_TRUE(bucket->has(keys.indexComplete("datasets")));

  // Visibility both ways, and commits that change the summary (one of an
  // earlier-version record too).
  for (int i : {0, 1, 5, 7, 10}) {
    const RepoRef repo{i % 3 == 0 ? "datasets" : "models", "owner" + std::to_string(i % 12) + "/repo" + std::to_string(i)};
    ASSERT_FALSE(writer.update(repo, [](RepoRecord& r) { r.isPrivate = !r.isPrivate; }));
  }
  for (const RepoRef& repo : {RepoRef{"models", "owner2/repo2"}, RepoRef{"models", "old/model"},
                             RepoRef{"datasets", "old/both"}}) {
    ASSERT_FALSE(writer.update(repo, [](RepoRecord& r) {
      r.sha = std::string(40, 'f');
      r.lastModified = minute(5000);
      r.tags = {"fresh"};
    }));
  }
  expectSameLists(*writerIndex, "after settings and commits");
  expectSameLists(*otherIndex, "after settings and commits, other server");

  // A move: the target's record, then the source's redirect.
  RepoRecord moved;
  ASSERT_TRUE(writer.read({"models", "owner4/repo4"}).has_value());
  moved = **writer.read({"models", "owner4/repo4"});
  moved.id = "owner9/moved4";
  ASSERT_FALSE(writer.create(moved));
  RepoRecord redirect;
  redirect.id = "owner4/repo4";
  redirect.type = "models";
  redirect.movedTo = "owner9/moved4";
  ASSERT_FALSE(writer.replace(redirect));
  // Deletions: through the records, and as a deletion removes them (the
  // keys themselves, then the index told).
  ASSERT_FALSE(writer.remove({"models", "owner1/repo1"}));
  ASSERT_FALSE(bucket->remove(base::Context::Background(), keys.repoRecord({"datasets", "owner3/repo3"})));
  ASSERT_FALSE(bucket->remove(base::Context::Background(), keys.legacyRepoRecord("old/both")));
  writer.reindex({"datasets", "owner3/repo3"});
  writer.reindex({"models", "old/both"});
  // A repository created again under a moved id.
  ASSERT_FALSE(writer.create(newRecord({"models", "owner4/repo4"}, minute(9000))));
  expectSameLists(*writerIndex, "after moves and deletions");
  expectSameLists(*otherIndex, "after moves and deletions, other server");
}

TEST_F(ListingIndexTest, AnEarlierVersionsBucketIsIndexedOnceFromItsRecords) {
  earlierVersion();
  populate(plain);  // written without any index
  EXPECT_FALSE(bucket->has(keys.indexComplete("models")));
  auto index = newIndex(std::chrono::milliseconds(0));
  expectSameLists(*index, "earlier version");
  // Once complete, a listing reads the shards and the completion object, no record.
  const size_t reads = bucket->calls("read");
  ASSERT_TRUE(index->records("models"));
  EXPECT_EQ(bucket->calls("read") - reads, catalogue::RepoIndex::kShards + 1);
  // A shard that no longer decodes makes the type rebuilt.
  bucket->putRaw(keys.indexShard("models", catalogue::RepoIndex::shardOf("owner1/repo1")), "{garbage");
  expectSameLists(*index, "after a damaged shard");
  // A completion object of another format too.
  bucket->putRaw(keys.indexComplete("datasets"), R"({"format":0})");
  bucket->putRaw(keys.repoRecord({"datasets", "late/one"}), R"({"id":"late/one","private":false})");
  expectSameLists(*index, "after an earlier format");
}

TEST_F(ListingIndexTest, AWriterThatReadTheRecordsBeforeAnotherWroteThemDoesNotLeaveTheirOlderForm) {
  auto index = newIndex(std::chrono::milliseconds(0));
  catalogue::RepoRecords first(bucket, keys, index), second(bucket, keys, index);
  const RepoRef repo{"models", "race/one"};
  ASSERT_FALSE(first.create(newRecord(repo, minute(1))));
  ASSERT_TRUE(index->records("models"));
  // The first writer makes the repository private and has read the records
  // for its index entry; before it reads the shard, the second makes it
  // public again and brings the index up to date, all of it.
  const std::string shard = keys.indexShard("models", catalogue::RepoIndex::shardOf(repo.ID));
  bool raced = false;
  bucket->setFaults([&](std::string_view op, const std::string& key) -> base::Error {
    if (op != "read" || key != shard || raced) return {};
    raced = true;
    std::thread([&] { ASSERT_FALSE(second.update(repo, [](RepoRecord& r) { r.isPrivate = false; })); }).join();
    return {};
  });
  ASSERT_FALSE(first.update(repo, [](RepoRecord& r) { r.isPrivate = true; }));
  bucket->setFaults({});
  ASSERT_TRUE(raced);
  auto listed = index->records("models");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_FALSE((*listed)->front().isPrivate);
  expectSameLists(*index, "after the race");
}

TEST_F(ListingIndexTest, AListingThatFindsNoIndexReadsOnlyAndRebuildsItOnAThreadOfItsOwn) {
  earlierVersion();
  populate(plain);
  auto index = std::make_shared<catalogue::RepoIndex>(bucket, keys, catalogue::RepoIndexOptions{});
  // Writes refused: the listing is made from the records all the same.
  bucket->setFaults([&](std::string_view op, const std::string&) -> base::Error {
    if (op == "write") return base::Errorf("injected: writes hang", base::Code::kUnavailable);
    return {};
  });
  auto custom = index->records("models");
  ASSERT_TRUE(custom) << custom.error().text();
  auto fromRecords = catalogue::listRepositories(plain, infos, "models");
  auto fromIndex = catalogue::listRepositories(**custom, infos, "models");
  ASSERT_TRUE(fromRecords && fromIndex);
  EXPECT_EQ(walk(*fromIndex, "/api/models?x=1"), walk(*fromRecords, "/api/models?x=1"));
  // Once writes go through, a later listing's rebuild completes the index.
  bucket->setFaults({});
  for (int i = 0; i < 500 && !bucket->has(keys.indexComplete("models")); ++i) {
    (void)index->records("models");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bucket->has(keys.indexComplete("models")));
  expectSameLists(*index, "after the rebuild on its own thread");
}

TEST_F(ListingIndexTest, RacingWritersAndARebuildKeepTheIndexWhole) {
  earlierVersion();
  populate(plain);
  // Every third index write of each thread is refused before it happens,
  // every fifth that happens loses its answer; the records' own writes go
  // through.
  const std::string shards = keys.withPrefix("metadata/index/");
  bucket->setFaults([&](std::string_view op, const std::string& key) -> base::Error {
    thread_local int writes = 0;
    if (op == "write" && key.starts_with(shards) && ++writes % 3 == 0)
      return base::Errorf("injected: store busy", base::Code::kUnavailable);
    return {};
  });
  bucket->setLostAnswers([&](std::string_view op, const std::string& key) -> base::Error {
    thread_local int landed = 0;
    if (op == "write" && key.starts_with(shards) && ++landed % 5 == 0)
      return base::Errorf("injected: answer lost", base::Code::kUnavailable);
    return {};
  });
  auto index = newIndex(std::chrono::milliseconds(0));
  std::vector<std::thread> threads;
  // A lister that rebuilds while the writers write, on its own server.
  threads.emplace_back([&] {
    auto other = newIndex(std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i) {
      auto listed = other->records(i % 2 ? "models" : "datasets");
      EXPECT_TRUE(listed) << listed.error().text();
    }
  });
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      catalogue::RepoRecords records(bucket, keys, index);
      for (int i = 0; i < 30; ++i) {
        // Overlapping repositories, so writers meet on records and shards.
        const int n = (t * 7 + i * 5) % 60;
        const RepoRef repo{n % 3 == 0 ? "datasets" : "models", "owner" + std::to_string(n % 12) + "/repo" + std::to_string(n)};
        switch ((t + i) % 4) {
          case 0:
            (void)records.update(repo, [&](RepoRecord& r) { r.isPrivate = !r.isPrivate; });
            break;
          case 1:
            (void)records.update(repo, [&](RepoRecord& r) {
              r.sha = std::string(40, 'a' + t);
              r.lastModified = minute(2000 + t * 100 + i);
            });
            break;
          case 2:
            (void)records.remove(repo);
            break;
          case 3:
            (void)records.create(newRecord(repo, minute(3000 + i)));
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  bucket->setFaults({});
  bucket->setLostAnswers({});
  expectSameLists(*index, "after racing writers");
}

}  // namespace
