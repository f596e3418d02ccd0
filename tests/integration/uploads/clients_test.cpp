// What the Hub's clients read from the answers of their everyday calls
// (`hf upload`, `hf repos create`, `hf cp`, push_to_hub, git lfs): the 409
// of an existing repository with its url, creation under the caller's own
// account, regular and LFS files as the Hub decides them, copies within and
// between repositories, the Git LFS download, and the 404 of routes this
// server does not have.
#include "commits/lfs_rules.h"
#include "commits/model.h"
#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

class ClientAnswersTest : public uploadtest::UploadsTest {
 protected:
  void SetUp() override {
    UploadsTest::SetUp();
    if (IsSkipped()) return;
    startServer();
  }

  // A named token of the account, limited to `namespaces`.
  std::string namedToken(const std::string& name, std::vector<std::string> namespaces) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    auto a = call("POST", "/admin/tokens",
                  nlohmann::json{{"name", name}, {"role", "write"}, {"namespaces", namespaces}}.dump(), h, false);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json().value("token", "");
  }
  static base::Headers bearer(const std::string& tok) {
    base::Headers h;
    h.set("Authorization", "Bearer " + tok);
    h.set("Content-Type", "application/json");
    return h;
  }
  // A commit line of a file sent inline.
  static std::string fileLine(const std::string& path, const std::string& bytes) {
    return nlohmann::json{{"key", "file"},
                          {"value", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}}}}
        .dump();
  }
  static std::string header() { return R"({"key":"header","value":{"summary":"s"}})"; }
  // The tree entry of a path on main (null when none).
  nlohmann::json entry(const std::string& id, const std::string& path, const std::string& type = "models") {
    for (const auto& e : call("GET", "/api/" + type + "/" + id + "/tree/main?recursive=true").json())
      if (e.value("path", "") == path) return e;
    return nullptr;
  }
};

TEST_F(ClientAnswersTest, CreationAnswersAsTheHubDoes) {
  // The 409 of an existing repository carries its url (create_repo with
  // exist_ok reads it) and the error.
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  ASSERT_EQ(createRepo("acme/data", {{"type", "dataset"}}).status, 200);
  struct Existing {
    std::string id;
    std::string type;
    std::string url;
  };
  for (const Existing& e : {Existing{"acme/demo", "model", baseUrl() + "/acme/demo"},
                            Existing{"acme/data", "dataset", baseUrl() + "/datasets/acme/data"}}) {
    auto again = createRepo(e.id, {{"type", e.type}});
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.json().value("url", ""), e.url) << again.body;
    EXPECT_FALSE(again.json().value("error", "").empty()) << again.body;
  }

  // Without an owner ("organization": null, as `hf repos create NAME`
  // sends it) the repository is the caller's, under its account's name;
  // "private" is a boolean.
  auto mine = callJSON("POST", "/api/repos/create", {{"name", "mine"}, {"organization", nullptr}, {"private", true}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string id = env_.accessKey + "/mine";
  EXPECT_EQ(mine.json()["id"], id);
  EXPECT_EQ(mine.json()["url"], baseUrl() + "/" + id);
  EXPECT_EQ(mine.json()["private"], true);
  EXPECT_EQ(call("GET", "/api/models/" + id).json().value("private", false), true);
  EXPECT_EQ(callJSON("POST", "/api/repos/create", {{"name", "mine"}}).status, 409);

  // A token limited to other owners may not create there, and nothing is.
  const std::string teamOnly = namedToken("team-only", {"team"});
  auto refused = call("POST", "/api/repos/create", R"({"name":"theirs","organization":null})", bearer(teamOnly), false);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_FALSE(exists("metadata/repo/" + env_.accessKey + "/theirs.json"));
  EXPECT_EQ(call("POST", "/api/repos/create", R"({"name":"ok","organization":"team"})", bearer(teamOnly), false).status,
            200);

  // The first commit holds the Hub's default .gitattributes.
  auto attributes = entry("acme/demo", ".gitattributes");
  ASSERT_FALSE(attributes.is_null());
  EXPECT_FALSE(attributes.contains("lfs")) << attributes.dump();
  const std::string text(commits::defaultGitAttributes("models"));
  EXPECT_EQ(attributes["oid"], commits::gitBlobID(text));
  EXPECT_EQ(download("acme/demo", "main", ".gitattributes"), text);
}

TEST_F(ClientAnswersTest, PreuploadDecidesRegularAndLfsFilesAsTheHub) {
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const std::string config = R"({"hidden_size": 768})";
  struct Case {
    Content file;
    std::string mode;
  };
  const Case cases[] = {
      {{"config.json", config}, "regular"},
      {{"README.md", "# A model\n"}, "regular"},
      {{"tiny.bin", "abc"}, "lfs"},  // a default pattern, at any size
      {{"model.safetensors", config}, "lfs"},
      {{"saved_model/variables/data", "x"}, "lfs"},
      {{"data.dat", std::string("\x08\x00\x00\x00{", 5)}, "lfs"},  // a binary sample
      {{"big.jsonl", std::string(commits::kMaxRegularSize + 1, 'a')}, "lfs"},
      {{"empty.txt", ""}, "regular"},
  };
  std::vector<Content> files;
  for (const auto& c : cases) files.push_back(c.file);
  auto pre = preupload("acme/demo", files);
  ASSERT_EQ(pre.status, 201) << pre.body;
  const auto answer = pre.json()["files"];
  ASSERT_EQ(answer.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answer[i]["path"], cases[i].file.path);
    EXPECT_EQ(answer[i]["uploadMode"], cases[i].mode) << cases[i].file.path;
    EXPECT_FALSE(answer[i].contains("oid")) << "nothing is held at " << cases[i].file.path;
  }

  // The .gitattributes a commit brings decides over the branch's.
  nlohmann::json own = {{"files", {{{"path", "config.json"}, {"size", config.size()},
                                    {"sample", base::base64Encode(config)}}}},
                        {"gitAttributes", "*.json filter=lfs diff=lfs merge=lfs -text\n"}};
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/preupload/main", own).json()["files"][0]["uploadMode"], "lfs");

  // The small text goes inline and is kept as a regular git file; the
  // weights through LFS. The preupload then names what is held at each
  // path as the clients compare it: a regular file's git blob id, LFS
  // content's sha256.
  const Content weights{"tiny.bin", "abc"};
  uploadAll(batch("acme/demo", {weights}), {weights});
  auto c = commitRaw("acme/demo", header() + "\n" + fileLine("config.json", config) + "\n" +
                                      nlohmann::json{{"key", "lfsFile"},
                                                     {"value", {{"path", "tiny.bin"}, {"algo", "sha256"},
                                                                {"oid", weights.oid()}, {"size", 3}}}}
                                          .dump());
  ASSERT_EQ(c.status, 200) << c.body;
  auto regular = entry("acme/demo", "config.json");
  EXPECT_FALSE(regular.contains("lfs")) << regular.dump();
  EXPECT_EQ(regular["oid"], commits::gitBlobID(config));
  EXPECT_EQ(entry("acme/demo", "tiny.bin")["lfs"]["oid"], weights.oid());
  auto again = preupload("acme/demo", {{"config.json", config}, weights, {"new.txt", "n"}}).json()["files"];
  EXPECT_EQ(again[0].value("oid", ""), commits::gitBlobID(config));
  EXPECT_EQ(again[1].value("oid", ""), weights.oid());
  EXPECT_FALSE(again[2].contains("oid"));
}

TEST_F(ClientAnswersTest, PreuploadToABranchThatDoesNotExist) {
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  auto missing = preupload("acme/demo", {{"a.txt", "a"}}, "nothing");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.header("X-Error-Code"), "RevisionNotFound");
  ASSERT_EQ(callJSON("POST", "/api/models/acme/demo/branch/dev", nlohmann::json::object()).status, 201);
  EXPECT_EQ(preupload("acme/demo", {{"a.txt", "a"}}, "dev").status, 201);
  EXPECT_EQ(preupload("acme/demo", {{"a.txt", "a"}}, "refs%2Fheads%2Fdev").status, 201);
}

// `hf cp` within a repository names the copied LFS content without its size.
TEST_F(ClientAnswersTest, CopiesWithinARepositoryNameNoSize) {
  const Content w{"w.bin", "the weights"};
  ASSERT_EQ(uploadFlow("acme/demo", {w}).status, 200);
  auto copyLine = [](const std::string& path, const std::string& oid) {
    return nlohmann::json{{"key", "lfsFile"}, {"value", {{"path", path}, {"algo", "sha256"}, {"oid", oid}}}}.dump();
  };
  const std::string head = call("GET", "/api/models/acme/demo/revision/main").json()["sha"];
  // Content the repository does not hold is refused, and nothing moves.
  auto stray = commitRaw("acme/demo", header() + "\n" + copyLine("x.bin", std::string(64, 'e')));
  EXPECT_EQ(stray.status, 400) << stray.body;
  EXPECT_EQ(call("GET", "/api/models/acme/demo/revision/main").json()["sha"], head);

  auto c = commitRaw("acme/demo", header() + "\n" + copyLine("copy/w.bin", w.oid()));
  ASSERT_EQ(c.status, 200) << c.body;
  auto copied = entry("acme/demo", "copy/w.bin");
  EXPECT_EQ(copied["size"], w.size()) << copied.dump();
  EXPECT_EQ(copied["lfs"]["size"], w.size());
  EXPECT_EQ(download("acme/demo", "main", "copy/w.bin"), w.bytes);
  // A size that is there must still be a size.
  auto bad = commitRaw("acme/demo", header() + "\n" +
                                        nlohmann::json{{"key", "lfsFile"},
                                                       {"value", {{"path", "b.bin"}, {"oid", w.oid()}, {"size", "11"}}}}
                                            .dump());
  EXPECT_EQ(bad.status, 400) << bad.body;
}

// `hf cp` between repositories asks the source to duplicate the LFS content
// into the target, then commits there lines without size.
TEST_F(ClientAnswersTest, DuplicatingLfsFilesBetweenRepositories) {
  ASSERT_EQ(createRepo("acme/dst", {{"type", "dataset"}}).status, 200);
  const Content w{"w.bin", testsupport::generatedBytes((17 << 20) + 3, 9)};
  ASSERT_EQ(uploadFlow("acme/src", {w}).status, 200);
  const std::string missing(64, 'a');
  auto body = [&](const std::string& target, const std::string& type, std::vector<std::string> shas) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& s : shas) files.push_back({{"xetHash", std::string(64, '0')}, {"sha256", s}, {"filename", "w.bin"}});
    return nlohmann::json{{"target", {{"type", type}, {"name", target}}}, {"files", files}};
  };
  auto dup = callJSON("POST", "/api/models/acme/src/lfs-files/duplicate", body("acme/dst", "dataset", {w.oid(), missing}));
  ASSERT_EQ(dup.status, 200) << dup.body;
  ASSERT_EQ(dup.json()["failed"].size(), 1u) << dup.body;
  EXPECT_EQ(dup.json()["failed"][0]["sha256"], missing);
  EXPECT_TRUE(exists("repos/datasets/acme/dst/objects/" + w.oid())) << "copied inside the bucket";

  auto c = call("POST", "/api/datasets/acme/dst/commit/main",
                header() + "\n" +
                    nlohmann::json{{"key", "lfsFile"}, {"value", {{"path", "w.bin"}, {"algo", "sha256"}, {"oid", w.oid()}}}}
                        .dump());
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(entry("acme/dst", "w.bin", "datasets")["lfs"]["size"], w.size());
  EXPECT_EQ(base::sha256Hex(download("datasets/acme/dst", "main", "w.bin")), w.oid());
  // A second duplicate of held content is no failure.
  EXPECT_EQ(callJSON("POST", "/api/models/acme/src/lfs-files/duplicate", body("acme/dst", "dataset", {w.oid()}))
                .json()["failed"]
                .size(),
            0u);

  // The rights: read on the source, write on the target.
  const std::string teamOnly = namedToken("team-only", {"team"});
  ASSERT_EQ(call("POST", "/api/repos/create", R"({"name":"t","organization":"team"})", bearer(teamOnly), false).status,
            200);
  auto intoOthers = call("POST", "/api/models/team/t/lfs-files/duplicate", body("acme/dst", "dataset", {w.oid()}).dump(),
                         bearer(teamOnly), false);
  EXPECT_EQ(intoOthers.status, 403) << intoOthers.body;
  ASSERT_EQ(callJSON("PUT", "/api/models/acme/src/settings", {{"private", true}}).status, 200);
  auto fromPrivate = call("POST", "/api/models/acme/src/lfs-files/duplicate", body("team/t", "model", {w.oid()}).dump(),
                          bearer(teamOnly), false);
  EXPECT_EQ(fromPrivate.status, 404) << fromPrivate.body;
  EXPECT_FALSE(exists("repos/models/team/t/objects/" + w.oid()));
  EXPECT_EQ(callJSON("POST", "/api/models/acme/src/lfs-files/duplicate", body("acme/nothing", "model", {w.oid()})).status,
            404);
}

TEST_F(ClientAnswersTest, GitLfsDownloadsGetPresignedLinks) {
  const Content w{"w.bin", "weights of a model"};
  ASSERT_EQ(uploadFlow("acme/demo", {w}).status, 200);
  const std::string missing(64, 'b');
  auto down = callJSON("POST", "/acme/demo.git/info/lfs/objects/batch",
                       {{"operation", "download"},
                        {"transfers", {"basic"}},
                        {"objects", {{{"oid", w.oid()}, {"size", w.size()}}, {{"oid", missing}, {"size", 3}},
                                     {{"oid", w.oid()}, {"size", w.size() + 1}}}}});
  ASSERT_EQ(down.status, 200) << down.body;
  const auto objects = down.json()["objects"];
  ASSERT_EQ(objects.size(), 3u) << down.body;
  const auto action = objects[0]["actions"]["download"];
  EXPECT_GT(action.value("expires_in", 0), 0) << down.body;
  EXPECT_EQ(fetch(action["href"]).body, w.bytes);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(objects[i]["error"]["code"], 404) << down.body;
    EXPECT_FALSE(objects[i].contains("actions")) << down.body;
  }

  // A private repository answers those who may not read it as a missing one.
  ASSERT_EQ(callJSON("PUT", "/api/models/acme/demo/settings", {{"private", true}}).status, 200);
  const std::string teamOnly = namedToken("team-only", {"team"});
  auto hidden = call("POST", "/acme/demo.git/info/lfs/objects/batch",
                     nlohmann::json{{"operation", "download"}, {"objects", {{{"oid", w.oid()}, {"size", w.size()}}}}}.dump(),
                     bearer(teamOnly), false);
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(hidden.header("X-Error-Code"), "RepoNotFound");
}

// With anonymous reads on, git lfs fetches public files without a token, as
// it downloads them; an upload still needs one.
TEST_F(ClientAnswersTest, AnonymousGitLfsDownloadsOfPublicRepositories) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const Content w{"w.bin", "public weights"};
  ASSERT_EQ(uploadFlow("acme/open", {w}).status, 200);
  auto ask = [&](const std::string& operation) {
    const nlohmann::json body = {{"operation", operation}, {"objects", {{{"oid", w.oid()}, {"size", w.size()}}}}};
    return call("POST", "/acme/open.git/info/lfs/objects/batch", body.dump(), {}, false);
  };
  auto down = ask("download");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(fetch(down.json()["objects"][0]["actions"]["download"]["href"]).body, w.bytes);
  EXPECT_EQ(ask("upload").status, 401);
  ASSERT_EQ(callJSON("PUT", "/api/models/acme/open/settings", {{"private", true}}).status, 200);
  // A caller without a token learns nothing of a private repository: the
  // Hub's answer to such a caller, as for a missing one.
  auto hidden = ask("download");
  EXPECT_EQ(hidden.status, 401) << hidden.body;
  EXPECT_EQ(hidden.header("X-Error-Code"), "RepoNotFound");
}

TEST_F(ClientAnswersTest, RoutesThisServerDoesNotHaveAnswer404) {
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"POST", "/api/models/acme/demo/discussions/1/pin"},
      {"GET", "/api/models/acme/demo/discussions/1/files"},
      {"POST", "/api/datasets/acme/demo/discussions/1/comment"},  // no such dataset
      {"GET", "/api/models/acme/demo/some/later/route"},
      {"DELETE", "/api/models/acme/demo/discussions/1"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json") << c.path;
    EXPECT_FALSE(a.json().value("error", "").empty()) << c.path << ": " << a.body;
  }
  // The routes around them still answer.
  EXPECT_EQ(call("GET", "/api/models/acme/demo/revision/main").status, 200);
  EXPECT_EQ(call("GET", "/api/models/acme/demo").status, 200);
}

}  // namespace
