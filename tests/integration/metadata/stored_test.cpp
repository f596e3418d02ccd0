// Which files of a revision are in the bucket: mirrored repositories before,
// during and after their copies (without the query itself starting any),
// custom repositories across pages, and the refusals.
#include <chrono>

#include "fixture.h"

namespace {

using metatest::MetadataTest;
using testsupport::FileFaults;
using testsupport::HubCall;

using V = std::vector<std::string>;

// Asks a running server which files of a revision the bucket holds, once for a mirrored repository
// and once for a custom one. The mirrored test takes one repository through its states in order:
// nothing copied, two copies finished, a third still running. The custom test writes objects and
// their upload record itself, then reads them back by following page links.
class StoredTest : public MetadataTest {
 protected:
  // The "files" paths of every page from the first, following Link.
  V storedPaths(const std::string& first) {
    V paths;
    std::string target = first;
    for (int page = 0; page < 20 && !target.empty(); ++page) {
      auto a = call("GET", target);
      EXPECT_EQ(a.status, 200) << target << ": " << a.body;
      if (a.status != 200) break;
      const auto doc = a.json();
      for (const auto& f : doc["files"]) paths.push_back(f["path"].get<std::string>());
      // Cleared before the link is read, so a last page without a link, or a link to another host,
      // ends the loop.
      target.clear();
      const std::string link = a.header("Link");
      const std::string prefix = "<" + baseUrl();
      // Cuts the server's base URL and the closing bracket off, leaving the path and query that
      // call() takes.
      if (base::startsWith(link, prefix)) target = link.substr(prefix.size(), link.find('>') - prefix.size());
    }
    return paths;
  }
};

TEST_F(StoredTest, MirroredRepositoryShowsCopiedAndRunningCopies) {
  // At 64 KiB a second the 1 MiB of slow.bin takes about 16 seconds, longer than the 10 second
  // wait below, so its copy can be seen running.
  auto& repo = hub()
                   .addModel("acme/demo")
                   .file("config.json", R"({"a":1})")
                   .lfsFile("weights/a.bin", 1 << 20, 5)
                   .lfsFile("slow.bin", 1 << 20, 6, FileFaults{.bytesPerSecond = 64 << 10});
  startServer();
  const std::string sha = repo.sha();

  auto before = call("GET", "/api/models/acme/demo/stored/main");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json(), nlohmann::json::parse(R"({"kind":"mirrored","commit":")" + sha +
                                                 R"(","files":[],"copying":[]})"));
  // Must come before the first resolve request, which fetches from the hub and would raise these
  // counts.
  EXPECT_EQ(hub().count(HubCall::CdnGet) + hub().count(HubCall::ResolveGet), 0) << "asking starts no copy";

  for (const char* path : {"config.json", "weights/a.bin"}) {
    EXPECT_EQ(call("GET", std::string("/acme/demo/resolve/main/") + path).status, 302);
    ASSERT_TRUE(eventually([&] { return exists("models/acme/demo/" + sha + "/" + path); }, std::chrono::seconds(60)));
  }
  EXPECT_EQ(call("GET", "/acme/demo/resolve/main/slow.bin").status, 302);
  ASSERT_TRUE(eventually([&] {
    // The braces make a one-element array, so this holds only once slow.bin is the sole copy still
    // running.
    return call("GET", "/api/models/acme/demo/stored/main").json()["copying"] == nlohmann::json{"slow.bin"};
  }, std::chrono::seconds(10)));

  // Asked by commit rather than by branch. Only the level asked for is listed, so weights/a.bin is
  // absent here although its copy is finished.
  auto top = call("GET", "/api/models/acme/demo/stored/" + sha).json();
  EXPECT_EQ(top["files"], nlohmann::json::parse(R"([{"path":"config.json","size":7}])"));
  auto weights = call("GET", "/api/models/acme/demo/stored/main/weights").json();
  EXPECT_EQ(weights["files"], nlohmann::json::parse(R"([{"path":"weights/a.bin","size":1048576}])"));
  // slow.bin may still be copying, but it lies outside weights, so it is not reported here.
  EXPECT_EQ(weights["copying"], nlohmann::json::array());
}

TEST_F(StoredTest, CustomRepositoryPagesAndRefusals) {
  createRepo("team/custom");
  std::vector<metatest::FileEntry> files;
  // Folders between the files: a page of one file reads past them.
  for (const char* path : {"a.txt", "a0/x", "a1/x", "a2/x", "b.txt", "c.txt", "d.txt", "e.txt", "dir/x.txt",
                           "dir/y.txt"}) {
    putObject(std::string("models/team/custom/main/") + path, "x");
    files.push_back({path, 1});
  }
  putUploadRecord("models", "team/custom", "main", commit('c'), files);
  startServer();

  auto first = call("GET", "/api/models/team/custom/stored/main?limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["kind"], "custom");
  EXPECT_EQ(first.json()["commit"], commit('c'));
  // The member is left out altogether, whereas a mirrored repository with no running copies has an
  // empty array.
  EXPECT_FALSE(first.json().contains("copying"));
  EXPECT_EQ(storedPaths("/api/models/team/custom/stored/main?limit=2"),
            (V{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  // In byte order a.txt is followed by a0/, a1/ and a2/, so the second page must pass three
  // folders to reach b.txt.
  EXPECT_EQ(storedPaths("/api/models/team/custom/stored/main?limit=1"),
            (V{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(storedPaths("/api/models/team/custom/stored/main/dir/"), (V{"dir/x.txt", "dir/y.txt"}));
  // An unknown folder is an empty 200 answer, not a 404.
  EXPECT_EQ(storedPaths("/api/models/team/custom/stored/main/none"), V{});

  struct Case {
    const char* target;
    int status;
    const char* hubCode;
  };
  for (const Case& c : {Case{"/api/models/team/custom/stored/v9", 404, "RevisionNotFound"},
                        Case{"/api/models/team/nobody/stored/main", 404, "RepoNotFound"},
                        Case{"/api/models/team/custom/stored/main/a/%2E%2E/%2E%2E", 301, ""},
                        Case{"/api/models/team/custom/stored/main?cursor=!!", 400, ""},
                        // A cursor made by hand that leaves the revision: "../x".
                        Case{"/api/models/team/custom/stored/main?cursor=Li4veA", 400, ""},
                        Case{"/api/models/team/custom/stored/main?limit=-1", 400, ""}}) {
    SCOPED_TRACE(c.target);
    auto a = call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty hubCode means the answer carries no error code header.
    EXPECT_EQ(a.header("X-Error-Code"), c.hubCode);
  }
}

}  // namespace
