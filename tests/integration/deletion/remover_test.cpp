// The deletion in process over the versioned bucket: the deletion marks that
// hold background copies off, the classification cache, each way of
// removing over more than one listing page, and an object that lands while
// the deletion runs.
#include <atomic>
#include <thread>

#include "base/parallel.h"
#include "fixture.h"

namespace {

using Keys = std::vector<std::string>;

class RemoverTest : public deltest::RemoverTest {
 protected:
  // A background copy's test: is a write of this relative key held off?
  bool copyHeldOff(const std::string& relKey) { return marks_->covers(keys_.withPrefix(relKey)); }

  template <class F>
  bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(RemoverTest, MarksHoldCopiesOffWhileTheDeletionRunsAndAfterIt) {
  put("metadata/repo/o/n.json");
  put("models/o/n/main/a.bin");
  // What a background copy would see while the files are being listed.
  std::atomic<int> seenDuring{-1};
  proxy_->setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (deltest::isVersionListing(r, keys_.filesPrefix({"models", "o/n"})) && seenDuring < 0)
      seenDuring = copyHeldOff("models/o/n/main/b.bin") && copyHeldOff("metadata/models/o/n/main.json") &&
                   copyHeldOff("metadata/upload/models/o/n/main.json");
    return std::nullopt;
  });
  EXPECT_FALSE(copyHeldOff("models/o/n/main/b.bin"));

  deletion::Options opts;
  opts.marksLinger = std::chrono::milliseconds(500);
  ASSERT_FALSE(remover(opts).deleteRepository({"models", "o/n"}));
  EXPECT_EQ(seenDuring, 1);
  // After it, for a while: the repository only; not another repository
  // whose id begins with the same characters, nor the dataset of the id.
  EXPECT_TRUE(copyHeldOff("models/o/n/main/b.bin"));
  EXPECT_FALSE(copyHeldOff("models/o/n2/main/b.bin"));
  EXPECT_FALSE(copyHeldOff("datasets/o/n/main/b.bin"));
  EXPECT_TRUE(eventually([&] { return !copyHeldOff("models/o/n/main/b.bin"); }));
  EXPECT_FALSE(copyHeldOff("models/o/n2/main/b.bin"));
}

TEST_F(RemoverTest, NothingToDeleteIsNotFoundAndMarksNothing) {
  auto err = remover().deleteRepository({"models", "o/absent"});
  EXPECT_TRUE(err.is(base::errNotFound())) << err.text();
  EXPECT_FALSE(copyHeldOff("models/o/absent/main/a.bin"));
  EXPECT_EQ(remover().deleteRepository({"models", ""}).code(), base::Code::kInvalidArgument);
}

TEST_F(RemoverTest, FailedDeletionKeepsItsMarksAndItsRecords) {
  put("metadata/repo/o/f.json");
  put("models/o/f/main/a.bin");
  proxy_->setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (!deltest::isVersionListing(r, keys_.filesPrefix({"models", "o/f"}))) return std::nullopt;
    return testsupport::StoreFaultProxy::storeError(403, "AccessDenied", "Access Denied");
  });
  deletion::Options opts;
  opts.marksLinger = std::chrono::milliseconds(100);
  auto err = remover(opts).deleteRepository({"models", "o/f"});
  EXPECT_TRUE(err.is(deletion::errFailedDeletingRepository())) << err.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(copyHeldOff("models/o/f/main/b.bin"));
  EXPECT_EQ(versions(), (Keys{"metadata/repo/o/f.json", "models/o/f/main/a.bin"}));

  // The repeat finishes and then lets the marks go.
  proxy_->setRule(nullptr);
  EXPECT_FALSE(remover(opts).deleteRepository({"models", "o/f"}));
  EXPECT_EQ(versions(), Keys{});
  EXPECT_TRUE(eventually([&] { return !copyHeldOff("models/o/f/main/b.bin"); }));
}

TEST_F(RemoverTest, ForgetsTheClassificationOfTheDeletedRepository) {
  put("metadata/repo/o/c.json");
  put("models/o/c/main/a.bin");
  ASSERT_EQ(repos_->classifyRepo({"models", "o/c"}), catalogue::repoKind::kCustom);
  const size_t before = hub_->requests().size();

  ASSERT_FALSE(remover().deleteRepository({"models", "o/c"}));
  // Without its record the id is asked about upstream again at once (the
  // fake does not know it: custom), not after the cache period.
  EXPECT_EQ(repos_->classifyRepo({"models", "o/c"}), catalogue::repoKind::kCustom);
  EXPECT_EQ(hub_->requests().size(), before + 1);
}

TEST_F(RemoverTest, EachWayOfRemovingClearsMoreThanOneListingPage) {
  // The store answers in pages of 10 keys (fixture): the 30 versions of 15
  // files take three pages.
  const int count = 15;
  for (auto removal : {deletion::Removal::kParallel, deletion::Removal::kBatch, deletion::Removal::kSequential}) {
    const std::string id = "o/w" + std::to_string(static_cast<int>(removal));
    SCOPED_TRACE(id);
    base::parallelFor(static_cast<size_t>(count) * 2, 16, [&](size_t i) {
      const std::string k = keys_.withPrefix("models/" + id + "/main/f" + std::to_string(i / 2));
      base::StringReader r("v");
      EXPECT_TRUE(bucket_->client()->PutObject(ctx_, bucket_->name(), k, r, 1, {}));
    });
    put("metadata/models/" + id + "/main.json");
    ASSERT_EQ(versions("models/" + id + "/").size(), static_cast<size_t>(count) * 2);

    deletion::Options opts;
    opts.removal = removal;
    opts.workers = 4;
    ASSERT_FALSE(remover(opts).deleteRepository({"models", id}));
    EXPECT_EQ(versions("models/" + id + "/"), Keys{});
    EXPECT_EQ(versions("metadata/models/" + id + "/"), Keys{});
  }
}

TEST_F(RemoverTest, ARefusedRemovalFailsTheDeletionAVersionAlreadyGoneDoesNot) {
  // The store refusing one removal, or saying the version is gone: as the
  // answer to a DELETE, and inside the answer to a multi-object delete.
  auto refusal = [](bool batch, const std::string& code, const std::string& message) {
    if (!batch) return testsupport::StoreFaultProxy::storeError(code == "NoSuchKey" ? 404 : 403, code, message);
    testsupport::LoopbackResponse resp = testsupport::LoopbackResponse::Text(
        200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Error><Key>k</Key><VersionId>v</VersionId>"
             "<Code>" + code + "</Code><Message>" + message + "</Message></Error></DeleteResult>");
    resp.headers.set("Content-Type", "application/xml");
    return resp;
  };
  for (auto removal : {deletion::Removal::kParallel, deletion::Removal::kBatch}) {
    const bool batch = removal == deletion::Removal::kBatch;
    const std::string id = batch ? "o/batch" : "o/single";
    const char* method = batch ? "POST" : "DELETE";
    SCOPED_TRACE(id);
    deletion::Options opts;
    opts.removal = removal;
    put("metadata/repo/" + id + ".json");
    put("models/" + id + "/main/a.bin");
    proxy_->setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
      if (r.method == method) return refusal(batch, "AccessDenied", "Access Denied");
      return std::nullopt;
    });
    auto err = remover(opts).deleteRepository({"models", id});
    EXPECT_TRUE(err.is(deletion::errFailedDeletingRepository())) << err.text();
    EXPECT_EQ(err.text(), "failed deleting repository: Access Denied");
    EXPECT_EQ(versions("models/" + id + "/").size(), 1u);

    // Already gone: the deletion goes on (its second pass removes the file
    // the fault kept).
    std::atomic<bool> once{false};
    proxy_->setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
      if (r.method == method && !once.exchange(true)) return refusal(batch, "NoSuchKey", "");
      return std::nullopt;
    });
    EXPECT_FALSE(remover(opts).deleteRepository({"models", id}));
    EXPECT_EQ(versions(), Keys{});
    proxy_->setRule(nullptr);
  }
}

TEST_F(RemoverTest, AnObjectLandingWhileTheDeletionRunsIsRemovedToo) {
  put("metadata/repo/o/late.json");
  put("models/o/late/main/a.bin");
  // Just after the files were listed (at the first removal request), a copy
  // that had looked at the marks before they were set writes its object.
  std::atomic<bool> landed{false};
  proxy_->setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (r.method == "DELETE" && !landed.exchange(true)) put("models/o/late/main/copied.bin");
    return std::nullopt;
  });
  ASSERT_FALSE(remover().deleteRepository({"models", "o/late"}));
  EXPECT_TRUE(landed);
  EXPECT_EQ(versions(), Keys{});
}

}  // namespace
