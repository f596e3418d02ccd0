// What an attacker or a careless client could do to other repositories or
// to the server through the write routes: ids that nest in other
// repositories' keys, writes to mirrored repositories, revisions that would
// change upstream URLs, and bodies that try to exhaust memory.
#include "base/crypto.h"
#include "base/strings.h"
#include "integration/hub_fixture.h"

namespace {

using hubtest::Answer;
using testsupport::HubCall;

class HardeningTest : public hubtest::HubServerTest {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    if (IsSkipped()) return;
    startServer();
  }
};

// models/bob/ holds the keys of bob/a and bob/b: no route may take "bob"
// (or bob/a/main) as a repository to delete or create.
TEST_F(HardeningTest, IdsThatNestInOtherRepositoriesAreRefused) {
  ASSERT_EQ(createRepo("bob/a").status, 200);
  ASSERT_EQ(createRepo("bob/b").status, 200);
  put("bob/a", {{"w.bin", "a's weights"}});
  put("bob/b", {{"w.bin", "b's weights"}});
  const auto before = listKeys();

  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"DELETE", "/api/models/bob", ""},
      {"DELETE", "/api/models/bob/a/main", ""},
      {"DELETE", "/api/repos/delete/bob", ""},
      {"DELETE", "/api/repos/delete", R"({"name":"bob","type":"model"})"},
      {"DELETE", "/api/repos/delete", R"({"name":"a/main","organization":"bob","type":"model"})"},
      {"POST", "/api/repos/create", R"({"name":"r1/main","organization":"carol","type":"model"})"},
      {"POST", "/api/repos/create", R"({"name":"/solo","type":"model"})"},
      {"POST", "/api/models/bob/a/main/commit/main", R"({"key":"header","value":{"summary":"x"}})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    // 400; 404 for what no route under a repository takes; 405 where no
    // route of that method takes an id of that shape.
    EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 405) << c.method << " " << c.target << " " << c.body << ": "
                                                     << r.status << " " << r.body;
  }
  EXPECT_EQ(listKeys(), before) << "nothing of the neighbours was touched";
  EXPECT_EQ(download("bob/a", "main", "w.bin"), "a's weights");
  EXPECT_EQ(download("bob/b", "main", "w.bin"), "b's weights");

  // Deleting one neighbour leaves the other whole.
  EXPECT_EQ(call("DELETE", "/api/models/bob/a").status, 204);
  EXPECT_EQ(download("bob/b", "main", "w.bin"), "b's weights");
  auto missing = call("DELETE", "/api/models/bob/a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-Error-Code"), "RepoNotFound");
}

// A repository the upstream hub holds is read here, never written.
TEST_F(HardeningTest, MirroredRepositoriesAreReadOnly) {
  hub().addModel("acme/demo").lfsFile("w.bin", 1024, 3);
  const std::string sha = hub().addModel("acme/demo").sha();
  const std::string oid = base::sha256Hex("evil");
  auto created = createRepo("acme/demo");
  EXPECT_EQ(created.status, 409) << created.body;

  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/models/acme/demo/preupload/main", R"({"files":[{"path":"w.bin","size":4}]})"},
      {"POST", "/acme/demo.git/info/lfs/objects/batch",
       R"({"operation":"upload","objects":[{"oid":")" + oid + R"(","size":4}]})"},
      {"POST", "/api/models/acme/demo/commit/main", R"({"key":"header","value":{"summary":"x"}})"},
      {"POST", "/api/models/acme/demo/branch/dev", "{}"},
      {"POST", "/api/models/acme/demo/tag/main", R"({"tag":"v1"})"},
      {"PUT", "/api/models/acme/demo/settings", R"({"private":true})"},
      // With a token, the upload routes take no signed link; the repository
      // still takes no writes, and nothing reaches a key under an upstream
      // commit.
      {"PUT", "/api/lfs/upload/models/acme/demo/" + sha + "/w.bin?oid=" + oid + "&size=4", "evil"},
      {"PUT", "/api/lfs/objects/models/acme/demo/" + oid + "?size=4", "evil"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target << ": " << r.body;
  }
  // Only what the server notes of the mirrored repository itself (the
  // commit a branch last resolved to, what the upstream says of its access)
  // may be there; no content and no commit.
  for (const auto& k : listKeys())
    if (!k.starts_with("metadata/models/acme/demo/.mirror-")) {
      EXPECT_EQ(k.find("models/acme/demo/"), std::string::npos) << k;
    }
}

// Revisions go upstream escaped, and names a branch cannot have are
// refused before anything is asked or written.
TEST_F(HardeningTest, RevisionsCannotChangeUpstreamURLs) {
  hub().addModel("acme/demo").file("config.json", "{}");
  for (const char* target : {"/api/models/acme/demo/tree/main%3Fjunk%3D1", "/acme/demo/resolve/main%3Fjunk%3D2/a",
                             "/api/models/acme/demo/revision/main%3Fjunk%3D3"}) {
    hub().reset();
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    for (const auto& req : hub().requests())
      EXPECT_EQ((req.path + "?" + req.query).find("junk"), std::string::npos) << req.path << "?" << req.query;
  }
  // "#" is a branch name's right: it goes upstream as %23, never as a
  // fragment.
  hub().reset();
  (void)call("GET", "/acme/demo/resolve/main%231/config.json");
  bool asked = false;
  for (const auto& req : hub().requests()) {
    EXPECT_EQ(req.path.find('#'), std::string::npos) << req.path;
    asked = asked || req.path.find("main%231") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(listKeys("metadata/models/acme/demo/.mirror-heads/").empty());
}

// One request's work is bounded, and no repository can make the lists fail
// for everyone.
TEST_F(HardeningTest, BodiesAndAnswersAreBounded) {
  ASSERT_EQ(createRepo("acme/big").status, 200);
  // A commit body announced beyond its bound is refused before it is read
  // (the reader's own bounds, for bodies of unknown length, are unit tests).
  std::string body = line("header", {{"summary", "s"}});
  const std::string deleted = "\n" + line("deletedFile", {{"path", std::string(4000, 'p')}});
  while (body.size() < (65 << 20)) body += deleted;
  auto big = call("POST", "/api/models/acme/big/commit/main", body);
  EXPECT_EQ(big.status, 413) << big.body.substr(0, 200);
  // Too many lines.
  std::string lines = line("header", {{"summary", "s"}});
  for (int i = 0; i < 25001; ++i) lines += "\n" + line("deletedFile", {{"path", "f" + std::to_string(i)}});
  EXPECT_EQ(call("POST", "/api/models/acme/big/commit/main", lines).status, 413);
  EXPECT_EQ(call("GET", "/api/models").status, 200) << "the list still answers";

  // A batch that would need more part URLs than one answer holds.
  nlohmann::json objects = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) objects.push_back({{"oid", base::sha256Hex(std::to_string(i))}, {"size", 156LL << 30}});
  auto batchAnswer = callJSON("POST", "/acme/big.git/info/lfs/objects/batch",
                              {{"operation", "upload"},
                               {"transfers", {"basic", "multipart"}},
                               {"objects", objects},
                               {"hash_algo", "sha256"}});
  EXPECT_EQ(batchAnswer.status, 413) << batchAnswer.body.substr(0, 200);
  EXPECT_LT(batchAnswer.body.size(), 1000u);

  // Too many paths in one paths-info call.
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < 1001; ++i) paths.push_back("p" + std::to_string(i));
  EXPECT_EQ(callJSON("POST", "/api/models/acme/big/paths-info/main", {{"paths", paths}}).status, 413);
}

// Missing repositories, revisions and entries carry the Hub's codes, which
// the clients read to tell them apart.
TEST_F(HardeningTest, NotFoundAnswersCarryTheHubsCodes) {
  ASSERT_EQ(createRepo("acme/here").status, 200);
  put("acme/here", {{"a.txt", "a"}});
  struct Case {
    const char* method;
    std::string target;
    const char* code;
  };
  const Case cases[] = {
      {"GET", "/acme/nobody/resolve/main/a.txt", "RepoNotFound"},
      {"GET", "/acme/here/resolve/nobranch/a.txt", "RevisionNotFound"},
      {"GET", "/acme/here/resolve/main/missing.txt", "EntryNotFound"},
      {"GET", "/api/models/acme/nobody", "RepoNotFound"},
      {"GET", "/api/models/acme/here/revision/nobranch", "RevisionNotFound"},
      {"GET", "/api/models/acme/here/tree/nobranch", "RevisionNotFound"},
      {"GET", "/api/models/acme/here/tree/main/nodir", "EntryNotFound"},
      {"GET", "/api/models/acme/nobody/refs", "RepoNotFound"},
      {"GET", "/api/models/acme/here/commits/nobranch", "RevisionNotFound"},
      {"DELETE", "/api/models/acme/nobody", "RepoNotFound"},
      {"DELETE", "/api/repos/delete/acme/nobody", "RepoNotFound"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.header("X-Error-Code"), c.code) << c.method << " " << c.target;
  }
  // paths-info answers only what exists; a folder is a folder only when
  // files lie below it.
  auto info = callJSON("POST", "/api/models/acme/here/paths-info/main", {{"paths", {"a.txt", "nope", "nodir/"}}});
  ASSERT_EQ(info.status, 200);
  ASSERT_EQ(info.json().size(), 1u) << info.body;
  EXPECT_EQ(info.json()[0]["path"], "a.txt");
}

}  // namespace
