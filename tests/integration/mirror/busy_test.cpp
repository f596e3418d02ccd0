// A busy upstream hub (429 with Retry-After): files in the bucket keep
// downloading from the store, a file not copied yet is answered 503 with
// the Retry-After, the hub is not asked again before that time, and the
// 429s are counted in /metrics.
#include "integration/mirror/fixture.h"

namespace {

using namespace mirrortest;

class BusyTest : public MirrorServerTest {};

TEST_F(BusyTest, CopiedFilesKeepDownloadingWhileTheUpstreamIsBusy) {
  hub().addModel("acme/busy").lfsFile("a.bin", 1 * kMiB, 1).lfsFile("b.bin", 1 * kMiB, 2);
  // Nothing reused from memory: every request asks upstream.
  const std::map<std::string, std::string> env = {{"TESSARY_CACHE_TTL", "0"}};
  startServer(env);
  const std::string sha = hub().repo("models", "acme/busy")->sha();
  ASSERT_EQ(call("GET", "/acme/busy/resolve/main/a.bin").status, 302);
  ASSERT_TRUE(copied(fileKey("acme/busy", "a.bin")));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "same process" : "restarted");
    if (round == 1) startServer(env);
    // Every upstream answer a 429 asking for a minute.
    hub().throttle(1000, 60);
    hub().reset();
    for (int i = 0; i < 3; ++i) {
      Answer a = call("GET", "/acme/busy/resolve/main/a.bin");
      EXPECT_EQ(a.status, 302) << a.body;
      EXPECT_TRUE(a.header("Location").starts_with(storeURL())) << a.header("Location");
      EXPECT_EQ(a.header("X-Repo-Commit"), sha);
      Answer b = call("GET", "/acme/busy/resolve/main/b.bin");
      EXPECT_EQ(b.status, 503) << b.body;
      EXPECT_FALSE(b.headers.has("Location"));
      auto retry = base::parseCount(b.header("Retry-After"));
      ASSERT_TRUE(retry) << b.header("Retry-After");
      EXPECT_GE(*retry, 50);
      EXPECT_LE(*retry, 60);
    }
    // The first 429 is honoured: nothing more is asked before its time.
    EXPECT_EQ(hub().requests().size(), 1u) << "the upstream was asked again before its Retry-After";
    EXPECT_GE(metricSum("tessary_upstream_throttled_total"), 1);
  }
  hub().throttle(0);
}

// A download whose upstream connection is cut midway is resumed by Range
// and stored whole; a second copy is never needed.
TEST_F(BusyTest, ACutCopyIsResumedNotDropped) {
  hub().addModel("acme/cut").lfsFile("w.bin", 6 * kMiB, 7, {.cutAfter = 2 * kMiB + 17});
  startServer();
  ASSERT_EQ(call("GET", "/acme/cut/resolve/main/w.bin").status, 302);
  ASSERT_TRUE(copied(fileKey("acme/cut", "w.bin"))) << server().output();
  EXPECT_EQ(storedSha256(fileKey("acme/cut", "w.bin")), testsupport::generatedSha256Hex(6 * kMiB, 7));
  EXPECT_EQ(hub().count(HubCall::CdnGet), 3) << "the first download and two resumptions";
  EXPECT_EQ(metric("tessary_mirror_resumed_total"), 2);
}

}  // namespace
