// The mirror copy against the real store and the fake upstream hub: what
// lands in the bucket, what never does, and how copies of one key exclude
// each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/fake_hub.h"
#include "support/store_env.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "transport/tls.h"
#include "transport/upstream.h"

namespace {

using testsupport::FakeHub;
using testsupport::FileFaults;
using testsupport::HubCall;

constexpr int64_t kMiB = 1 << 20;

// Copies files from a fake hub, which can slow down, cut or corrupt a download, into a real
// bucket, and then asks the bucket what was stored. Two mirrors share one bucket, hub client and
// set of deletion marks; they differ only in the size from which a file goes up in parts. Tests
// first add a file to the fake repository, then copy it by path, and compare the stored bytes with
// a hash computed from the same size and seed. Without a running store the tests are skipped.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    // A fresh prefix for each test keeps runs in the same bucket apart and lets TearDown delete by
    // prefix without touching other objects.
    prefix_ = "it-mirror/" + base::uuidV4();
    auto transport = transport::PrepareSTSClientTransport(false);
    ASSERT_TRUE(transport) << transport.error().text();
    transport_ = *transport;
    auto bucket = store::openS3Bucket(config(env_.bucket), transport_);
    ASSERT_TRUE(bucket) << bucket.error().text();
    bucket_ = *bucket;
    upstream::HubOptions o;
    o.baseURL = fake_.url();
    hub_ = std::make_shared<upstream::Hub>(transport::NewUpstreamClient(), o);
    mirror_ = std::make_shared<upstream::Mirror>(bucket_, hub_, marks_);
    // Files above 16 MiB as multipart uploads (otherwise from 5 GiB on).
    upstream::MirrorOptions multipart;
    multipart.singlePutLimit = 16 * kMiB;
    multipartMirror_ = std::make_shared<upstream::Mirror>(bucket_, hub_, marks_, multipart);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no bucket was opened.
    if (!bucket_) return;
    auto listing = bucket_->list(ctx_, {prefix_ + "/", true, {}});
    // The loop ends on a listing error (o is false) as well as at the end of the list (*o is
    // empty). Failed removals are ignored, since cleaning up must not decide a test's result.
    for (auto o = listing->next(); o && *o; o = listing->next()) (void)bucket_->remove(ctx_, (*o)->key);
  }

  store::Config config(const std::string& bucket) const {
    store::Config cfg;
    cfg.host = cfg.publicHost = env_.host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = bucket;
    cfg.prefix = prefix_;
    return cfg;
  }

  // The bucket key and the upstream source of a file of acme/demo.
  std::string keyOf(const std::string& path) { return prefix_ + "/models/acme/demo/" + repo().sha() + "/" + path; }
  std::string sourceOf(const std::string& path) { return fake_.url() + "/acme/demo/resolve/main/" + path; }
  // Called over and over, by the tests and by keyOf(), so it relies on addModel() returning the
  // repository already there with its files.
  testsupport::FakeRepo& repo() { return fake_.addModel("acme/demo"); }

  // Waits for the copy and returns its error; an error that tests false means success. A size of 0
  // means that the length is not known beforehand.
  base::Error copy(const std::string& path, int64_t size, std::map<std::string, std::string> metadata = {},
                   bool multipart = false) {
    return (multipart ? multipartMirror_ : mirror_)->copyNow({keyOf(path), size, sourceOf(path), "", metadata});
  }

  // An absent object and a failed request both come back as nullopt.
  std::optional<store::ObjectMeta> stat(const std::string& key) {
    auto st = bucket_->stat(ctx_, key);
    if (!st) return std::nullopt;
    return *st;
  }
  // SHA-256 of a stored object, streamed.
  std::string storedSha256(const std::string& key) {
    // Failing to open or to read gives an empty string, which never equals a hex digest, so the
    // caller's comparison fails. A read of 0 bytes marks the end of the object.
    auto obj = bucket_->open(ctx_, key);
    if (!obj) return "";
    base::Sha256 h;
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = (*obj)->read(buf.data(), buf.size());
      if (!n) return "";
      if (*n == 0) break;
      h.update(std::string_view(buf.data(), *n));
    }
    return base::hexEncode(h.finish());
  }

  testsupport::StoreEnv env_;
  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the mirrors and the hub client declared below go
  // before the fake hub they read from.
  FakeHub fake_;
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<store::Bucket> bucket_;
  // Handed to every mirror in these tests, so a mark set here is seen by whichever mirror does the
  // copying.
  std::shared_ptr<store::DeletionMarks> marks_ = std::make_shared<store::DeletionMarks>();
  std::shared_ptr<upstream::Hub> hub_;
  std::shared_ptr<upstream::Mirror> mirror_;
  std::shared_ptr<upstream::Mirror> multipartMirror_;
};

TEST_F(MirrorTest, StoresTheExactBytesWithTheMetadata) {
  struct Case {
    const char* path;
    bool lfs;
    int64_t size;
    bool sizeKnown;  // handed in, else 0 and the download's length decides
    bool multipart = false;
  } cases[] = {
      {"config.json", false, 1500, true},            // regular file: no sha256 to check
      {"empty.bin", true, 0, true},                  // empty LFS file
      {"small.bin", true, 3 * kMiB, true},           // sha256 checked
      {"large.bin", true, 20 * kMiB, true},          // one streamed PUT
      {"large-mp.bin", true, 20 * kMiB, true, true},  // multipart
      {"unsized.bin", true, 3 * kMiB, false},        // size from Content-Length
  };
  for (const auto& c : cases) {
    if (c.lfs)
      repo().lfsFile(c.path, c.size, 11);
    else
      repo().file(c.path, c.size, 11);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Passing 0 instead of the size makes the copy take the length from the download itself.
    auto err = copy(c.path, c.sizeKnown ? c.size : 0, {{"commit", repo().sha()}, {"hf-etag", "\"x\""}}, c.multipart);
    ASSERT_FALSE(err) << err.text();
    auto st = stat(keyOf(c.path));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, c.size);
    EXPECT_EQ(st->metadata["commit"], repo().sha());
    // The quotes are part of the value and must survive the way through the store's metadata.
    EXPECT_EQ(st->metadata["hf-etag"], "\"x\"");
    // The expected hash is generated from size and seed 11, the values the fake file was made
    // with, so it does not depend on anything the copy did.
    EXPECT_EQ(storedSha256(keyOf(c.path)), testsupport::generatedSha256Hex(c.size, 11));
  }
}

TEST_F(MirrorTest, StoresNothingUnlessExactlyTheExpectedBytesArrived) {
  const int64_t small = 2 * kMiB, large = 20 * kMiB;
  struct Case {
    const char* path;
    int64_t size;
    FileFaults faults;
    int64_t handedIn;  // the size the resolve request announced (0: unknown)
    bool multipart = false;
  } cases[] = {
      {"longer.bin", small, {.extraBytes = 10}, small},
      {"shorter.bin", small, {.extraBytes = -10}, small},
      {"longer-unsized.bin", small, {.extraBytes = 10}, 0},  // caught by the sha256
      // Cut, and a resumption cannot help: the upstream ignores Range, or
      // cuts every answer before its first byte.
      {"cut-norange.bin", small, {.cutAfter = small / 2, .noRange = true}, small},
      {"cut-always.bin", small, {.cutAfter = 0}, small},
      {"corrupt.bin", small, {.corrupt = true}, small},
      {"corrupt-large.bin", large, {.corrupt = true}, large},
      {"corrupt-large-mp.bin", large, {.corrupt = true}, large, true},
      {"corrupt-unsized.bin", large, {.corrupt = true}, 0, true},
      {"cdn-500.bin", small, {.cdnStatus = 500}, small},
      {"cdn-404.bin", small, {.cdnStatus = 404}, small},
      {"wrong-size.bin", small, {}, small + 1},
  };
  for (const auto& c : cases) repo().lfsFile(c.path, c.size, 5, c.faults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = copy(c.path, c.handedIn, {}, c.multipart);
    EXPECT_TRUE(err);
    EXPECT_FALSE(stat(keyOf(c.path))) << "a copy that is not the file must not be stored";
  }
}

// A body cut off midway is resumed by Range from the byte it stopped at,
// as often as each answer brings new bytes: the stored object is the file,
// its sha256 checked over the resumed bytes too.
TEST_F(MirrorTest, ACutCopyResumesByRange) {
  const int64_t small = 2 * kMiB, large = 20 * kMiB;
  struct Case {
    const char* path;
    int64_t size;
    int64_t cutAfter;
    int64_t handedIn;
    bool multipart = false;
    int gets;  // downloads of the CDN: the first and each resumption
  } cases[] = {
      {"cut.bin", small, small / 2, small, false, 2},
      {"cut-thrice.bin", small, small / 3 + 1, small, false, 3},
      {"cut-large-mp.bin", large, large - kMiB, large, true, 2},
      {"cut-unsized.bin", large, 17 * kMiB, 0, true, 2},  // the size from Content-Length
  };
  for (const auto& c : cases) repo().lfsFile(c.path, c.size, 13, {.cutAfter = c.cutAfter});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake_.reset();
    auto err = copy(c.path, c.handedIn, {}, c.multipart);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(storedSha256(keyOf(c.path)), testsupport::generatedSha256Hex(c.size, 13));
    EXPECT_EQ(fake_.count(HubCall::CdnGet), c.gets);
    // Each resumption asks from the byte where the last answer stopped.
    int64_t at = 0;
    for (const auto& r : fake_.requests()) {
      if (r.kind != HubCall::CdnGet) continue;
      EXPECT_EQ(r.headers.get("Range"), at == 0 ? "" : "bytes=" + std::to_string(at) + "-");
      at += c.cutAfter;
    }
  }
}

// A busy upstream (429, Retry-After) is waited out and asked again.
TEST_F(MirrorTest, ACopyWaitsOutABusyUpstream) {
  repo().lfsFile("busy.bin", kMiB, 14);
  fake_.throttle(1, 1);
  auto err = copy("busy.bin", kMiB);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(storedSha256(keyOf("busy.bin")), testsupport::generatedSha256Hex(kMiB, 14));
  EXPECT_EQ(fake_.count(HubCall::ResolveGet), 2) << "asked again after the 429";
}

TEST_F(MirrorTest, DeletionMarksBlockTheCopy) {
  repo().lfsFile("before.bin", 1 * kMiB, 3);
  repo().lfsFile("opening.bin", 1 * kMiB, 3);
  repo().lfsFile("streaming.bin", 1 * kMiB, 3, {.bytesPerSecond = 2 * kMiB});
  const std::string repoPrefix = prefix_ + "/models/acme/demo/";

  // Marked before: nothing is downloaded.
  marks_->mark({repoPrefix});
  EXPECT_EQ(copy("before.bin", kMiB), upstream::errMarkedForDeletion());
  // The mark is looked at before the source is asked, so a refused copy costs no download.
  EXPECT_EQ(fake_.count(HubCall::CdnGet), 0);
  // A grace time of zero lifts the mark at once. If it lingered, the copies below would be refused
  // for this old mark and not for the one set while they run.
  marks_->release({repoPrefix}, std::chrono::milliseconds(0));
  ASSERT_FALSE(marks_->covers(repoPrefix + "x"));

  // Marked while the download is being opened, or while its body streams:
  // nothing is stored.
  for (const char* path : {"opening.bin", "streaming.bin"}) {
    SCOPED_TRACE(path);
    // The mark comes after 200 ms. With a delay of 600 ms that is before the download is open;
    // without a delay it falls inside the body, which takes about 500 ms for 1 MiB at 2 MiB/s.
    fake_.setDelay(std::string_view(path) == "opening.bin" ? std::chrono::milliseconds(600)
                                                            : std::chrono::milliseconds(0));
    std::thread marker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      marks_->mark({repoPrefix});
    });
    auto err = copy(path, kMiB);
    // Joined before anything is checked, because destroying a thread that is still joinable ends
    // the whole program.
    marker.join();
    EXPECT_EQ(err, upstream::errMarkedForDeletion());
    EXPECT_FALSE(stat(keyOf(path)));
    marks_->release({repoPrefix}, std::chrono::milliseconds(0));
  }
  // One download for each of the two paths in the loop: the copy refused earlier added none, and
  // the stopped ones were not tried again.
  EXPECT_EQ(fake_.count(HubCall::CdnGet), 2);
}

TEST_F(MirrorTest, OneCopyPerKeyAtATime) {
  // 1 MiB at 2 MiB/s: the copy runs for about half a second.
  repo().lfsFile("slow.bin", 1 * kMiB, 9, {.bytesPerSecond = 2 * kMiB});
  const std::string key = keyOf("slow.bin");
  // Returns while the copy is still running, so the next three lines meet a key that is taken. A
  // second startCopy() answers false, and copyNow() gives an error instead of waiting.
  ASSERT_TRUE(mirror_->startCopy({key, kMiB, sourceOf("slow.bin"), "", {}}));
  EXPECT_TRUE(mirror_->copying(key));
  EXPECT_FALSE(mirror_->startCopy({key, kMiB, sourceOf("slow.bin"), "", {}}));
  EXPECT_EQ(copy("slow.bin", kMiB), upstream::errCopyRunning());

  // Polls for at most 300 times 50 ms, 15 seconds, so a copy that hangs fails the test instead of
  // blocking it.
  for (int i = 0; i < 300 && mirror_->copying(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(mirror_->copying(key));
  EXPECT_TRUE(stat(key));
  // The two refused attempts never reached the source.
  EXPECT_EQ(fake_.count(HubCall::CdnGet), 1);
}

TEST_F(MirrorTest, AnUnreachableSourceStoresNothingAndALaterCopySucceeds) {
  repo().lfsFile("a.bin", 1 * kMiB, 4);
  ASSERT_TRUE(fake_.setCdnUnreachable(true));
  EXPECT_TRUE(copy("a.bin", kMiB));
  EXPECT_FALSE(stat(keyOf("a.bin")));
  ASSERT_TRUE(fake_.setCdnUnreachable(false));
  // Uses the same key as the failed copy, so a failure must also give the key free again;
  // otherwise this would end with errCopyRunning().
  auto err = copy("a.bin", kMiB);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(stat(keyOf("a.bin")));
}

TEST_F(MirrorTest, AStoreThatRefusesTheUploadEndsTheDownload) {
  // 1 MiB at 256 KiB/s: four seconds if the copy waited for the whole body.
  repo().lfsFile("slow.bin", 1 * kMiB, 6, {.bytesPerSecond = 256 * 1024});
  // Opening succeeds although there is no such bucket; the refusal comes only once the copy tries
  // to write.
  auto missing = store::openS3Bucket(config("tessary-missing-" + base::uuidV4().substr(0, 8)), transport_);
  ASSERT_TRUE(missing);
  upstream::Mirror mirror(*missing, hub_, marks_);
  auto start = std::chrono::steady_clock::now();
  auto err = mirror.copyNow({keyOf("slow.bin"), kMiB, sourceOf("slow.bin"), "", {}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("bucket does not exist"), std::string::npos) << err.text();
  // 1 MiB at 256 KiB/s takes 4 seconds, so finishing in under 3 shows that the copy gave up the
  // download early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A burst of downloads of files not copied yet does not start a copy
// each: at most the workers' number run, the rest wait their turn.
TEST_F(MirrorTest, CopiesRunOnABoundedSetOfWorkers) {
  upstream::MirrorOptions two;
  two.workers = 2;
  auto mirror = std::make_shared<upstream::Mirror>(bucket_, hub_, marks_, two);
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back("burst" + std::to_string(i) + ".bin");
    repo().lfsFile(paths.back(), 256 * 1024, 20 + i, {.bytesPerSecond = 1024 * 1024});
  }
  // All six are accepted at once, although only two can run; the others are queued, not refused.
  for (const auto& p : paths) ASSERT_TRUE(mirror->startCopy({keyOf(p), 256 * 1024, sourceOf(p), "", {}}));
  size_t most = 0;
  for (int i = 0; i < 600; ++i) {
    most = std::max(most, mirror->running());
    bool pending = false;
    // copying() must hold for queued keys as well as running ones, or the loop could stop before
    // the last copy had its turn.
    for (const auto& p : paths) pending = pending || mirror->copying(keyOf(p));
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most, 2u);
  // Shows that the sampling saw a copy at work; without it, a count stuck at 0 would pass the
  // upper limit.
  EXPECT_GE(most, 1u);
  for (const auto& p : paths) EXPECT_TRUE(stat(keyOf(p))) << p << ": queued copies run in turn";
}

// The key names one upstream commit: a download that says it serves another
// (the branch moved between the resolve and the copy) is not stored there.
TEST_F(MirrorTest, BytesOfAnotherCommitAreNotStoredUnderTheKey) {
  // A regular file: the hub answers it itself, with the commit it served.
  repo().file("moved.bin", 1 * kMiB, 8);
  const std::string other(40, 'e');
  // The address asks for the repository's real commit and the hub serves that one, while the copy
  // is told to expect the other id. Size and bytes are right, so only the commit can cause the
  // refusal.
  auto err = mirror_->copyNow({keyOf("moved.bin"), kMiB, fake_.url() + "/acme/demo/resolve/" + repo().sha() +
                                                              "/moved.bin",
                               other, {}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("commit"), std::string::npos) << err.text();
  EXPECT_FALSE(stat(keyOf("moved.bin")));
  // The same file, key and address with the matching commit succeeds, which rules out any other
  // cause for the refusal above.
  err = mirror_->copyNow({keyOf("moved.bin"), kMiB,
                          fake_.url() + "/acme/demo/resolve/" + repo().sha() + "/moved.bin", repo().sha(), {}});
  EXPECT_FALSE(err) << err.text();
}

}  // namespace
