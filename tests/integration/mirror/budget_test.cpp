// The size budget of mirrored copies: beyond TESSARY_MIRROR_MAX_BYTES the
// least recently downloaded unpinned revision loses its copies, never a
// pinned (prefetched) one nor a custom repository's content; an evicted
// file is copied again on its next download; held, pinned and evicted
// bytes in the usage route and /metrics.
#include <thread>

#include "integration/mirror/fixture.h"

namespace {

using namespace mirrortest;

class BudgetTest : public MirrorServerTest {
 protected:
  Answer admin(const std::string& method, const std::string& path, const std::string& body = "") {
    base::Headers h = adminHeaders();
    if (!body.empty()) h.set("Content-Type", "application/json");
    return call(method, path, body, std::move(h), false);
  }
};

TEST_F(BudgetTest, EvictsOnlyTheLeastRecentlyDownloadedUnpinnedCopies) {
  hub().addModel("acme/pinned").lfsFile("p.bin", 2 * kMiB, 1);
  hub().addModel("acme/old").lfsFile("a.bin", 2 * kMiB, 2);
  hub().addModel("acme/mid").lfsFile("b.bin", 2 * kMiB, 3);
  // A custom repository of an earlier version, its files under a commit-like
  // revision and marked as if the mirror had copied them (the id was
  // mirrored once): never the mirror's to remove.
  const std::string legacy(40, 'c');
  putObject("metadata/repo/acme/legacy.json", R"({"id":"acme/legacy","private":false})");
  putObject("models/acme/legacy/" + legacy + "/x.bin", std::string(3 * kMiB, 'x'));
  putObject("mirror/used/models/acme/legacy/" + legacy, "1");
  startServer({{"TESSARY_MIRROR_MAX_BYTES", "5M"}, {"TESSARY_CACHE_TTL", "0"}});

  // Pinned by a prefetch.
  Answer job = admin("POST", "/admin/mirror/prefetch", R"({"type":"model","id":"acme/pinned"})");
  ASSERT_EQ(job.status, 202) << job.body;
  ASSERT_TRUE(eventually([&] {
    return admin("GET", "/admin/mirror/jobs/" + job.json().value("id", "")).json()["state"] == "done";
  }));
  ASSERT_EQ(call("GET", "/acme/old/resolve/main/a.bin").status, 302);
  ASSERT_TRUE(copied(fileKey("acme/old", "a.bin")));
  // Downloaded long ago: the copy's own mark first (written as the copy
  // ends, maybe after the file is seen), then the old time over it, until
  // it stays.
  const std::string oldMark = "mirror/used/models/acme/old/" + hub().repo("models", "acme/old")->sha();
  ASSERT_TRUE(eventually([&] { return exists(oldMark); }));
  ASSERT_TRUE(eventually([&] {
    putObject(oldMark, "1000");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return getObject(oldMark).value_or("") == "1000";
  }));
  EXPECT_TRUE(exists(fileKey("acme/pinned", "p.bin")));

  // 6 MiB of mirrored copies: one revision goes, the least recently
  // downloaded one that is not pinned.
  ASSERT_EQ(call("GET", "/acme/mid/resolve/main/b.bin").status, 302);
  ASSERT_TRUE(copied(fileKey("acme/mid", "b.bin")));
  ASSERT_TRUE(eventually([&] { return !exists(fileKey("acme/old", "a.bin")); })) << server().output();
  EXPECT_TRUE(exists(fileKey("acme/mid", "b.bin")));
  EXPECT_TRUE(exists(fileKey("acme/pinned", "p.bin")));
  EXPECT_TRUE(exists("models/acme/legacy/" + legacy + "/x.bin")) << "custom content is never evicted";

  Answer usage = admin("GET", "/admin/mirror/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  auto u = usage.json();
  EXPECT_EQ(u["max_bytes"], 5 * kMiB);
  EXPECT_EQ(u["held_bytes"], 4 * kMiB);
  EXPECT_EQ(u["pinned_bytes"], 2 * kMiB);
  EXPECT_EQ(u["evicted_bytes"], 2 * kMiB);
  EXPECT_EQ(u["revisions"].size(), 2u);
  EXPECT_EQ(metric("tessary_mirror_evicted_bytes_total"), 2 * kMiB);
  EXPECT_EQ(metric("tessary_mirror_pinned_bytes"), 2 * kMiB);
  EXPECT_EQ(metric("tessary_mirror_max_bytes"), 5 * kMiB);

  // The evicted file is asked upstream again, and copied again.
  hub().reset();
  Answer again = call("GET", "/acme/old/resolve/main/a.bin");
  EXPECT_EQ(again.status, 302);
  EXPECT_TRUE(again.header("Location").starts_with(hub().url())) << again.header("Location");
  EXPECT_TRUE(copied(fileKey("acme/old", "a.bin")));
  EXPECT_EQ(storedSha256(fileKey("acme/old", "a.bin")), testsupport::generatedSha256Hex(2 * kMiB, 2));
  // That made 6 MiB again: now acme/mid is the least recently downloaded.
  EXPECT_TRUE(eventually([&] { return !exists(fileKey("acme/mid", "b.bin")) || !exists(fileKey("acme/old", "a.bin")); }));
  EXPECT_TRUE(exists(fileKey("acme/pinned", "p.bin")));
}

TEST_F(BudgetTest, ABadBudgetStopsTheStart) {
  for (const char* value : {"lots", "5X", "-1", "1.5"}) {
    SCOPED_TRACE(value);
    auto p = testsupport::ServerProcess::Spawn(processOptions({{"TESSARY_MIRROR_MAX_BYTES", value}}));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ((*p)->waitExit(std::chrono::seconds(10)), 1);
    EXPECT_NE((*p)->output().find("TESSARY_MIRROR_MAX_BYTES"), std::string::npos) << (*p)->output();
  }
}

}  // namespace
