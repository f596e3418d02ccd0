// Prefetch jobs through the admin routes: a revision copied whole (or the
// paths its patterns take) into the bucket in the background, its progress
// readable, resumed after a restart, deduplicated with a download's copy;
// once done, its files and description are served without the upstream,
// also after a restart.
#include "integration/mirror/fixture.h"

namespace {

using namespace mirrortest;

class PrefetchTest : public MirrorServerTest {
 protected:
  Answer admin(const std::string& method, const std::string& path, const std::string& body = "") {
    base::Headers h = adminHeaders();
    if (!body.empty()) h.set("Content-Type", "application/json");
    return call(method, path, body, std::move(h), false);
  }
  // Submits a prefetch; the job's id.
  std::string prefetch(const nlohmann::json& body) {
    Answer a = admin("POST", "/admin/mirror/prefetch", body.dump());
    EXPECT_EQ(a.status, 202) << a.body;
    return a.json().value("id", "");
  }
  // Waits for the job to end; its last answer.
  nlohmann::json finished(const std::string& id, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    nlohmann::json job;
    eventually(
        [&] {
          Answer a = admin("GET", "/admin/mirror/jobs/" + id);
          if (a.status != 200) return false;
          job = a.json();
          return job["state"] == "done" || job["state"] == "failed";
        },
        timeout);
    return job;
  }

  testsupport::FakeRepo& demo() {
    return hub()
        .addModel("acme/pre")
        .file("config.json", R"({"model_type":"bert"})")
        .file("README.md", "# pre\n")
        .lfsFile("weights/a.bin", 3 * kMiB, 1)
        .lfsFile("weights/b.bin", 2 * kMiB, 2)
        .lfsFile("extra/c.bin", 1 * kMiB, 3);
  }
  const std::vector<std::pair<std::string, int64_t>> kFiles = {{"README.md", 6},
                                                               {"config.json", 21},
                                                               {"extra/c.bin", 1 * kMiB},
                                                               {"weights/a.bin", 3 * kMiB},
                                                               {"weights/b.bin", 2 * kMiB}};
};

TEST_F(PrefetchTest, AFinishedPrefetchServesTheRevisionWithoutTheUpstream) {
  auto& repo = demo();
  const std::map<std::string, std::string> env = {{"TESSARY_CACHE_TTL", "0"}};
  startServer(env);
  const std::string sha = repo.sha();
  const std::string id = prefetch({{"type", "model"}, {"id", "acme/pre"}, {"revision", "main"}});
  ASSERT_FALSE(id.empty());
  auto job = finished(id);
  ASSERT_EQ(job["state"], "done") << job.dump() << server().output();
  EXPECT_EQ(job["commit"], sha);
  EXPECT_EQ(job["files"]["total"], 5);
  EXPECT_EQ(job["files"]["done"], 5);
  EXPECT_EQ(job["files"]["failed"], 0);
  int64_t bytes = 0;
  for (const auto& [path, size] : kFiles) bytes += size;
  EXPECT_EQ(job["bytes"]["done"], bytes);
  EXPECT_EQ(job["bytes"]["total"], bytes);
  for (const auto& [path, size] : kFiles) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(exists(fileKey("acme/pre", path)));
    EXPECT_EQ(statObject(fileKey("acme/pre", path))->Size, size);
  }
  EXPECT_EQ(storedSha256(fileKey("acme/pre", "weights/a.bin")), testsupport::generatedSha256Hex(3 * kMiB, 1));
  EXPECT_TRUE(exists("metadata/models/acme/pre/.mirror-pins/" + sha)) << "a prefetched revision is pinned";
  EXPECT_GE(metric("tessary_mirror_prefetch_files_total{outcome=\"done\"}"), 5);
  EXPECT_GE(metric("tessary_mirror_prefetch_bytes_total"), bytes);
  // Listed with the others.
  Answer list = admin("GET", "/admin/mirror/jobs");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["id"], id);

  // By commit, in this process: nothing asked upstream.
  hub().reset();
  for (const auto& [path, size] : kFiles) {
    Answer a = call("GET", "/acme/pre/resolve/" + sha + "/" + path);
    EXPECT_EQ(a.status, 302) << path;
    EXPECT_TRUE(a.header("Location").starts_with(storeURL())) << a.header("Location");
  }
  EXPECT_EQ(hub().requests().size(), 0u);

  // The upstream down, the server restarted: the revision as the clients
  // ask it (its description, then each file by the commit it names).
  ASSERT_TRUE(hub().setUnreachable(true));
  startServer(env);
  hub().reset();
  Answer info = call("GET", "/api/models/acme/pre/revision/main");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json()["sha"], sha);
  EXPECT_EQ(info.json()["siblings"].size(), 5u);
  for (const auto& sibling : info.json()["siblings"]) {
    const std::string path = sibling["rfilename"];
    SCOPED_TRACE(path);
    for (const std::string& rev : {std::string("main"), sha}) {
      Answer a = call("GET", "/acme/pre/resolve/" + rev + "/" + path);
      EXPECT_EQ(a.status, 302) << a.body;
      EXPECT_TRUE(a.header("Location").starts_with(storeURL())) << a.header("Location");
      EXPECT_EQ(a.header("X-Repo-Commit"), sha);
    }
  }
  Answer bytesBack = fetch(call("GET", "/acme/pre/resolve/main/weights/b.bin").header("Location"));
  EXPECT_EQ(base::sha256Hex(bytesBack.body), testsupport::generatedSha256Hex(2 * kMiB, 2));
  EXPECT_EQ(hub().requests().size(), 0u) << "nothing reached the upstream";
  // The job's record outlives the process.
  EXPECT_EQ(admin("GET", "/admin/mirror/jobs/" + id).json()["state"], "done");
}

TEST_F(PrefetchTest, PatternsTakeOnlyTheirPaths) {
  demo();
  // Whether a copy is stored is not reused: the test removes copies.
  startServer({{"TESSARY_CACHE_TTL", "0"}});
  struct Case {
    nlohmann::json allow, ignore;
    std::vector<std::string> taken;
  } cases[] = {
      {{"*.json"}, nullptr, {"config.json"}},
      {{"weights/"}, nullptr, {"weights/a.bin", "weights/b.bin"}},
      {{"*.bin"}, {"extra/*"}, {"weights/a.bin", "weights/b.bin"}},
      {"README.md", nullptr, {"README.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allow.dump() + " " + c.ignore.dump());
    // Each case from an empty bucket.
    for (const auto& [path, size] : kFiles) (void)store_->RemoveObject(ctx_, env_.bucket, key(fileKey("acme/pre", path)), {});
    nlohmann::json body = {{"type", "model"}, {"id", "acme/pre"}, {"allow_patterns", c.allow}};
    if (!c.ignore.is_null()) body["ignore_patterns"] = c.ignore;
    auto job = finished(prefetch(body));
    ASSERT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["files"]["total"], c.taken.size());
    for (const auto& [path, size] : kFiles) {
      const bool taken = std::ranges::find(c.taken, path) != c.taken.end();
      EXPECT_EQ(exists(fileKey("acme/pre", path)), taken) << path;
    }
  }
}

TEST_F(PrefetchTest, AJobCutByARestartIsResumed) {
  // 4 MiB at 2 MiB/s a file: the job runs for a few seconds.
  auto& repo = hub().addModel("acme/slow");
  for (int i = 0; i < 4; ++i) repo.lfsFile("f" + std::to_string(i) + ".bin", 4 * kMiB, 40 + i, {.bytesPerSecond = 2 * kMiB});
  const std::map<std::string, std::string> env = {{"TESSARY_MIRROR_PREFETCH_COPIES", "2"}};
  startServer(env);
  const std::string id = prefetch({{"type", "model"}, {"id", "acme/slow"}});
  ASSERT_TRUE(eventually([&] { return admin("GET", "/admin/mirror/jobs/" + id).json()["state"] == "running"; }));
  ASSERT_TRUE(eventually([&] { return getObject("mirror/jobs/" + id + ".json").value_or("").find("running") != std::string::npos; }));
  startServer(env);  // the first process is stopped mid-job
  auto job = finished(id);
  ASSERT_EQ(job["state"], "done") << job.dump() << server().output();
  EXPECT_EQ(job["files"]["done"], 4);
  for (int i = 0; i < 4; ++i) {
    const std::string path = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(storedSha256(fileKey("acme/slow", path)), testsupport::generatedSha256Hex(4 * kMiB, 40 + i)) << path;
  }
  EXPECT_NE(server().output().find("prefetch " + id + ": resumed"), std::string::npos);
}

// A file that a download is copying already is waited for, not copied a
// second time.
TEST_F(PrefetchTest, ADownloadsCopyInFlightIsNotRepeated) {
  hub().addModel("acme/both").lfsFile("w.bin", 2 * kMiB, 9, {.bytesPerSecond = 2 * kMiB}).file("a.txt", "a");
  startServer();
  ASSERT_EQ(call("GET", "/acme/both/resolve/main/w.bin").status, 302);
  auto job = finished(prefetch({{"type", "model"}, {"id", "acme/both"}}));
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["files"]["done"], 2);
  EXPECT_EQ(hub().count(HubCall::CdnGet), 1) << "one upstream download of w.bin";
}

TEST_F(PrefetchTest, RefusalsAndFailures) {
  demo().lfsFile("broken.bin", 1 * kMiB, 5, {.cdnStatus = 500});
  startServer();
  (void)createRepo("acme/custom");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"not json", 400},
      {R"({"type":"space","id":"acme/pre"})", 400},
      {R"({"type":"model"})", 400},
      {R"({"type":"model","id":"acme/pre","allow_patterns":[1]})", 400},
      {R"({"type":"model","id":"acme/pre","revision":"a..b"})", 400},
      {R"({"type":"model","id":"acme/pre","revision":"nope"})", 404},
      {R"({"type":"model","id":"acme/custom"})", 404},
      {R"({"type":"model","id":"acme/../x"})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = admin("POST", "/admin/mirror/prefetch", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // Administrators only: a token is not enough.
  EXPECT_EQ(call("POST", "/admin/mirror/prefetch", R"({"type":"model","id":"acme/pre"})").status, 401);
  EXPECT_EQ(call("GET", "/admin/mirror/jobs").status, 401);
  EXPECT_EQ(admin("GET", "/admin/mirror/jobs/no-such-job").status, 404);
  EXPECT_EQ(admin("GET", "/admin/mirror/jobs/X.json").status, 404);

  // A file that cannot be copied fails the job, the others are in.
  auto job = finished(prefetch({{"type", "model"}, {"id", "acme/pre"}}));
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["files"]["failed"], 1);
  EXPECT_EQ(job["files"]["done"], 5);
  ASSERT_EQ(job["failures"].size(), 1u);
  EXPECT_EQ(job["failures"][0]["path"], "broken.bin");
}

}  // namespace
