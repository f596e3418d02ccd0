// Usage and quotas over HTTP against the real store: what a repository and
// an owner hold (usedStorage, the caller's list, the administrator routes,
// /metrics) follows commits and purges, and an upload or commit that
// would take an owner over its limit is refused before anything is stored.
#include <random>

#include "integration/access/fixture.h"
#include "support/xet_client.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

class UsageAndQuotas : public accesstest::AccessTest {
 protected:
  int64_t used(const std::string& id) {
    auto a = call("GET", "/api/models/" + id + "?expand[]=usedStorage");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("usedStorage", int64_t{-1});
  }
  nlohmann::json ownerUsage(const std::string& owner) {
    auto a = call("GET", "/admin/usage/" + owner, "", adminHeaders(), false);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  Answer setQuota(const std::string& owner, nlohmann::json bytes) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    return call("PUT", "/admin/quotas/" + owner, nlohmann::json{{"bytes", bytes}}.dump(), std::move(h), false);
  }
};

TEST_F(UsageAndQuotas, UsageFollowsCommitsAndPurgesPerRepositoryAndOwner) {
  startServer({{"TESSARY_METRICS", "open"}});
  ASSERT_EQ(createRepo("acme/u").status, 200);
  ASSERT_EQ(createRepo("acme/v").status, 200);
  // What the creation's commit holds (its .gitattributes).
  const int64_t base = used("acme/u");
  ASSERT_GT(base, 0);
  ASSERT_EQ(used("acme/v"), base);
  const std::string a(100 * 1024, 'a'), b(50 * 1024, 'b');
  put("acme/u", {{"a.bin", a}});
  EXPECT_EQ(used("acme/u"), base + 100 * 1024);
  // The same content again, under another path and on another branch:
  // held once.
  put("acme/u", {{"copy-of-a.bin", a}});
  ASSERT_EQ(callJSON("POST", "/api/models/acme/u/branch/dev", nlohmann::json::object()).status, 201);
  put("acme/u", {{"b.bin", b}}, "dev");
  EXPECT_EQ(used("acme/u"), base + 150 * 1024);
  // A file deleted from the head is still held by the older commits.
  ASSERT_EQ(commit("acme/u", {line("deletedFile", {{"path", "copy-of-a.bin"}})}).status, 200);
  EXPECT_EQ(used("acme/u"), base + 150 * 1024);
  put("acme/v", {{"a.bin", a}});

  auto owner = ownerUsage("acme");
  EXPECT_EQ(owner["usedStorage"], 2 * base + 250 * 1024) << owner.dump();
  EXPECT_EQ(owner["repos"].size(), 2u);
  EXPECT_TRUE(owner["quota"].is_null());
  auto all = call("GET", "/admin/usage", "", adminHeaders(), false);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["usedStorage"], 2 * base + 250 * 1024);
  EXPECT_EQ(call("GET", "/admin/usage").status, 401);
  auto mine = call("GET", "/api/settings/repositories");
  ASSERT_EQ(mine.status, 200) << mine.body;
  for (const auto& item : mine.json())
    if (item["id"] == "acme/u") {
      EXPECT_EQ(item["storage"], base + 150 * 1024) << item.dump();
    }
  auto metrics = call("GET", "/metrics", "", {}, false);
  EXPECT_NE(metrics.body.find("tessary_storage_bytes{owner=\"acme\"} " + std::to_string(2 * base + 250 * 1024)),
            std::string::npos)
      << metrics.body;

  // A purge gives the bytes back.
  auto purged = callJSON("POST", "/api/models/acme/u/lfs-files/batch",
                         {{"deletions", {{"sha", {base::sha256Hex(a)}}, {"rewriteHistory", false}}}});
  ASSERT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(used("acme/u"), base + 50 * 1024);
  EXPECT_EQ(ownerUsage("acme")["usedStorage"], 2 * base + 150 * 1024);
}

TEST_F(UsageAndQuotas, OverQuotaUploadsAndCommitsAreRefusedBeforeAnythingIsStored) {
  startServer({{"TESSARY_QUOTA_BYTES", std::to_string(300 * 1024)}});
  ASSERT_EQ(createRepo("acme/q").status, 200);
  const std::string a(200 * 1024, 'a'), big(150 * 1024, 'b'), small(50 * 1024, 's');
  put("acme/q", {{"a.bin", a}});
  auto owner = ownerUsage("acme");
  EXPECT_EQ(owner["quota"], 300 * 1024);
  const std::string usedText = std::to_string(owner["usedStorage"].get<int64_t>());

  // The batch: refused with what is used and allowed, no link handed out.
  auto refused = batch("acme/q", {{base::sha256Hex(big), static_cast<int64_t>(big.size())}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  const std::string message = refused.json().value("error", "");
  EXPECT_NE(message.find(usedText + " bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("307200"), std::string::npos) << message;
  EXPECT_FALSE(exists("repos/models/acme/q/objects/" + base::sha256Hex(big)));
  // Content held already costs nothing; what fits passes.
  EXPECT_EQ(batch("acme/q", {{base::sha256Hex(a), static_cast<int64_t>(a.size())}}).status, 201);
  EXPECT_EQ(batch("acme/q", {{base::sha256Hex(small), static_cast<int64_t>(small.size())}}).status, 201);

  // The commit: content uploaded while the limit was higher is refused at
  // the commit, and the branch stays where it was.
  ASSERT_EQ(setQuota("acme", 0).status, 200);
  upload("acme/q", big);
  ASSERT_EQ(setQuota("acme", 300 * 1024).status, 200);
  const std::string head = call("GET", "/api/models/acme/q/revision/main").json().value("sha", "");
  auto c = commit("acme/q", {lfsFile("big.bin", big)});
  EXPECT_EQ(c.status, 403) << c.body;
  EXPECT_NE(c.json().value("error", "").find("307200"), std::string::npos) << c.body;
  EXPECT_EQ(call("GET", "/api/models/acme/q/revision/main").json().value("sha", ""), head);
  // An inline file too.
  EXPECT_EQ(commit("acme/q", {inlineFile("x.bin", std::string(120 * 1024, 'x'))}).status, 403);
  // One that fits lands.
  EXPECT_EQ(commit("acme/q", {inlineFile("ok.txt", "fits")}).status, 200);

  // The Xet write token at the limit.
  ASSERT_EQ(setQuota("acme", 1).status, 200);
  auto token = call("GET", "/api/models/acme/q/xet-write-token/main");
  EXPECT_EQ(token.status, 403) << token.body;
  // A creation beyond the limit leaves no repository behind.
  auto made = createRepo("acme/later");
  EXPECT_EQ(made.status, 403) << made.body;
  EXPECT_EQ(call("GET", "/api/models/acme/later").status, 404);
  ASSERT_EQ(setQuota("acme", 0).status, 200);
  EXPECT_EQ(createRepo("acme/later").status, 200);
  ASSERT_EQ(setQuota("acme", 1).status, 200);
  // So does a duplicate into the owner, without copying a byte.
  auto dup = callJSON("POST", "/api/models/acme/q/duplicate", {{"repository", "acme/copy"}});
  EXPECT_EQ(dup.status, 403) << dup.body;
  EXPECT_NE(dup.body.find("storage quota exceeded"), std::string::npos) << dup.body;
  EXPECT_EQ(call("GET", "/api/models/acme/copy").status, 404);
  EXPECT_TRUE(listKeys("repos/models/acme/copy/").empty());
  // And a move into the owner; within it, a move costs nothing.
  ASSERT_EQ(createRepo("team/moving").status, 200);
  auto moved = callJSON("POST", "/api/repos/move", {{"fromRepo", "team/moving"}, {"toRepo", "acme/moving"}, {"type", "model"}});
  EXPECT_EQ(moved.status, 403) << moved.body;
  EXPECT_NE(moved.body.find("storage quota exceeded"), std::string::npos) << moved.body;
  EXPECT_EQ(call("GET", "/api/models/team/moving").status, 200);
  EXPECT_EQ(callJSON("POST", "/api/repos/move", {{"fromRepo", "acme/q"}, {"toRepo", "acme/q2"}, {"type", "model"}}).status,
            200);
  // Another owner keeps the default.
  ASSERT_EQ(createRepo("team/q").status, 200);
  EXPECT_EQ(call("GET", "/api/models/team/q/xet-write-token/main").status, 200);

  // Bad requests to the quota route.
  EXPECT_EQ(setQuota("acme", -1).status, 400);
  EXPECT_EQ(setQuota("acme", "many").status, 400);
  EXPECT_EQ(call("PUT", "/admin/quotas/acme", R"({"bytes":1})").status, 401);
}

// A Xet upload that started under the limit: each new xorb is checked
// with its length before it is stored.
TEST_F(UsageAndQuotas, AXorbBeyondTheLimitIsRefusedBeforeItIsStored) {
  startServer();
  ASSERT_EQ(createRepo("acme/x").status, 200);
  testsupport::XetClient client(baseUrl(), token());
  auto t = client.token("models", "acme/x", "main", true);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(setQuota("acme", 64 * 1024).status, 200);
  // Bytes that do not compress: the xorb is as long as they are.
  std::mt19937_64 random(7);
  std::string bytes(256 * 1024, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  auto up = client.upload(*t, {bytes});
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().text().find("xorb upload: 403"), std::string::npos) << up.error().text();
  EXPECT_NE(up.error().text().find("storage quota exceeded"), std::string::npos) << up.error().text();
  EXPECT_TRUE(listKeys("xet/xorbs/").empty());
  // Lifted: the same upload is taken.
  ASSERT_EQ(setQuota("acme", 0).status, 200);
  auto again = client.upload(*t, {bytes});
  EXPECT_TRUE(again) << again.error().text();
}

// Xorbs that compress well pass the limit by their length, but the files
// the shard registers are what a commit will name: the shard is refused
// by their size, before anything of it is registered.
TEST_F(UsageAndQuotas, AShardRegisteringFilesBeyondTheLimitIsRefused) {
  startServer();
  ASSERT_EQ(createRepo("acme/s").status, 200);
  testsupport::XetClient client(baseUrl(), token());
  auto t = client.token("models", "acme/s", "main", true);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(setQuota("acme", 256 * 1024).status, 200);
  const std::string bytes(4 << 20, 'z');  // 4 MiB of one byte: a small xorb
  auto up = client.upload(*t, {bytes});
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->shardStatus, 403) << up->shardBody;
  EXPECT_NE(up->shardBody.find("storage quota exceeded"), std::string::npos) << up->shardBody;
  EXPECT_TRUE(listKeys("repos/models/acme/s/xet/files/").empty());
  EXPECT_FALSE(listKeys("xet/xorbs/").empty());  // the xorb itself was within the limit
  ASSERT_EQ(setQuota("acme", 0).status, 200);
  auto again = client.upload(*t, {bytes});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->shardStatus, 200) << again->shardBody;
}

}  // namespace
