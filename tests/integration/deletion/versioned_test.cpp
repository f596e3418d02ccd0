// Deletion in a versioned bucket through the server: every version and
// delete marker of the repository goes, its neighbours stay, emptied levels
// lose their placeholders, and a deletion that fails part-way answers 500
// and is finished by a repeat.
#include "fixture.h"

namespace {

using Keys = std::vector<std::string>;

class VersionedDeletionTest : public deltest::VersionedServerTest {
 protected:
  // What is left besides the configuration and the listing index, whose
  // shards are shared by every repository: they must not name the deleted
  // repositories.
  Keys leftBehind(const std::vector<std::string>& deleted) {
    Keys left;
    for (const auto& k : versions()) {
      if (base::startsWith(k, "config/")) continue;
      if (base::startsWith(k, "metadata/index/")) {
        const std::string shard = getObject(k).value_or("");
        for (const auto& id : deleted) EXPECT_EQ(shard.find("\"" + id + "\""), std::string::npos) << k << ": " << shard;
        continue;
      }
      left.push_back(k);
    }
    return left;
  }
};

TEST_F(VersionedDeletionTest, NothingOfTheRepositoryRemains) {
  startServer();
  const std::string sha = std::string(40, 'c');
  // Model o/n: files with older versions and delete markers, records of two
  // revisions, a mirror head, upload records, the repository record and
  // metadata object, and a directory placeholder.
  for (const char* v : {"1", "2"}) putObject("models/o/n/" + sha + "/a.bin", v);
  putObject("models/o/n/" + sha + "/b.bin", "b");
  removeCurrent("models/o/n/" + sha + "/b.bin");
  putObject("models/o/n/", "");
  for (const char* v : {"1", "2"}) putObject("metadata/models/o/n/main.json", v);
  putObject("metadata/models/o/n/" + sha + ".json", "{}");
  putObject("metadata/models/o/n/.mirror-heads/main", sha);
  putObject("metadata/upload/models/o/n/main.json", "{}");
  removeCurrent("metadata/upload/models/o/n/main.json");
  for (const char* v : {"1", "2"}) putObject("metadata/repo/o/n.json", v);
  putObject("metadata/models/o/n.json", "{}");
  // Dataset o/d with its dataset info object.
  putObject("datasets/o/d/main/x.csv", "x");
  putObject("metadata/datasets/o/d/main.json", "{}");
  putObject("metadata/info/datasets/o/d.json", "{}");
  // Neighbours: an id that begins with the same characters, the dataset of
  // the same id, another repository of the owner.
  putObject("models/o/n2/main/a.bin", "n2");
  putObject("metadata/models/o/n2/main.json", "{}");
  putObject("metadata/datasets/o/n-data/main.json", "{}");
  putObject("metadata/repo/o/m.json", "{}");
  putObject("metadata/repo/o/", "");

  auto a = call("DELETE", "/api/models/o/n");
  EXPECT_EQ(a.status, 204) << a.body;
  a = call("DELETE", "/api/datasets/o/d");
  EXPECT_EQ(a.status, 204) << a.body;

  Keys left = leftBehind({"o/n", "o/d", "p/q"});
  EXPECT_EQ(left, (Keys{"metadata/datasets/o/n-data/main.json", "metadata/models/o/n2/main.json",
                        "metadata/repo/o/", "metadata/repo/o/m.json", "models/o/n2/main/a.bin"}));

  EXPECT_EQ(call("DELETE", "/api/models/o/n").status, 404);
  EXPECT_EQ(call("DELETE", "/api/datasets/o/d").status, 404);
}

TEST_F(VersionedDeletionTest, EmptiedLevelsLoseTheirPlaceholders) {
  startServer();
  putObject("metadata/repo/p/q.json", "{}");
  putObject("metadata/models/p/q/main.json", "{}");
  putObject("models/p/q/main/a.bin", "a");
  // Placeholders as store tools make them, with and without the slash.
  for (const char* k : {"metadata/repo/p/", "metadata/repo/p/q", "models/p", "models/p/", "models/p/q",
                        "metadata/models/p/", "metadata/upload/models/p/"})
    putObject(k, "");
  putObject("models/other/x/main/a.bin", "a");  // keeps models/ in place

  EXPECT_EQ(call("DELETE", "/api/models/p/q").status, 204);
  Keys left = leftBehind({"o/n", "o/d", "p/q"});
  EXPECT_EQ(left, (Keys{"models/other/x/main/a.bin"}));
}

TEST_F(VersionedDeletionTest, FailingListingAnswers500AndARepeatFinishes) {
  testsupport::StoreFaultProxy proxy(env_.host);
  const std::string files = key("models/o/n/");
  proxy.setRule([&](const testsupport::LoopbackRequest& r) -> std::optional<testsupport::LoopbackResponse> {
    if (!deltest::isVersionListing(r, files)) return std::nullopt;
    return testsupport::StoreFaultProxy::storeError(403, "AccessDenied", "Access Denied");
  });
  startServer({{"VELMO_HOST", proxy.host()}});
  for (const char* v : {"1", "2"}) putObject("models/o/n/main/a.bin", v);
  putObject("metadata/models/o/n/main.json", "{}");
  putObject("metadata/upload/models/o/n/main.json", "{}");
  putObject("metadata/repo/o/n.json", "{}");

  auto a = call("DELETE", "/api/models/o/n");
  EXPECT_EQ(a.status, 500) << a.body;
  // The short cause only: no store address, bucket or key.
  EXPECT_EQ(a.json()["error"], "failed deleting repository: store answered 403 AccessDenied") << a.body;
  EXPECT_GE(proxy.faults(), 1);
  // Nothing was removed: the files come first, the records after them.
  EXPECT_EQ(versions("models/o/n/").size(), 2u);
  EXPECT_TRUE(exists("metadata/models/o/n/main.json"));
  EXPECT_TRUE(exists("metadata/repo/o/n.json"));

  proxy.setRule(nullptr);
  a = call("DELETE", "/api/models/o/n");
  EXPECT_EQ(a.status, 204) << a.body;
  Keys left = leftBehind({"o/n", "o/d", "p/q"});
  EXPECT_EQ(left, Keys{});
}

}  // namespace
