// Operations on whole repositories over HTTP against the real store: move
// (the old id redirects until a repository is created under it), duplicate
// (the same files in one fresh commit) and the caller's list with storage.
#include <algorithm>

#include "integration/access/fixture.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

class RepoOperations : public accesstest::AccessTest {
 protected:
  // The file every repository's first commit holds.
  static constexpr const char* kAttributes = ".gitattributes";

  Answer create(const std::string& id, const std::string& type = "model", bool isPrivate = false) {
    const auto slash = id.find('/');
    return callJSON("POST", "/api/repos/create",
                    {{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}, {"type", type},
                     {"private", isPrivate}});
  }
  Answer moveAs(const std::string& tok, const std::string& from, const std::string& to,
                const std::string& type = "model") {
    return as(tok, "POST", "/api/repos/move", nlohmann::json{{"fromRepo", from}, {"toRepo", to}, {"type", type}}.dump());
  }
  std::vector<std::string> treePaths(const std::string& id, const std::string& type = "models") {
    auto a = call("GET", "/api/" + type + "/" + id + "/tree/main?recursive=true");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> paths;
    for (const auto& e : a.json()) paths.push_back(e.value("path", ""));
    return paths;
  }
  // The size of main's .gitattributes as the tree lists it.
  int64_t attributesSize(const std::string& type, const std::string& id) {
    auto a = call("GET", "/api/" + type + "/" + id + "/tree/main");
    EXPECT_EQ(a.status, 200) << a.body;
    for (const auto& e : a.json())
      if (e.value("path", "") == kAttributes) return e.value("size", int64_t{-1});
    return -1;
  }
};

TEST_F(RepoOperations, MoveKeepsHistoryRedirectsTheOldIdAndFreesIt) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const std::string acmeOnly = named("acme-only", "write", {"acme"});
  const std::string both = named("both", "write", {"acme", "team"});
  ASSERT_EQ(create("acme/a").status, 200);
  const std::string big(300 * 1024, 'x');
  put("acme/a", {{"weights.bin", big}});
  ASSERT_EQ(commit("acme/a", {inlineFile("README.md", "hello")}).status, 200);
  ASSERT_EQ(callJSON("POST", "/api/models/acme/a/branch/dev", nlohmann::json::object()).status, 201);
  ASSERT_EQ(callJSON("POST", "/api/models/acme/a/tag/main", {{"tag", "v1"}}).status, 200);
  const auto history = call("GET", "/api/models/acme/a/commits/main").json();

  // The token must write both owners; ids must exist and be free.
  EXPECT_EQ(moveAs(acmeOnly, "acme/a", "team/b").status, 403);
  EXPECT_EQ(moveAs("", "acme/a", "team/b").status, 401);
  EXPECT_EQ(moveAs(both, "acme/none", "team/b").status, 404);
  ASSERT_EQ(create("team/taken").status, 200);
  EXPECT_EQ(moveAs(both, "acme/a", "team/taken").status, 409);
  EXPECT_EQ(moveAs(both, "acme/a", "acme/a").status, 400);
  // A caller who may not read the repository hears it is missing, as of
  // one that is not there; one who may read it is refused.
  const std::string rival = named("rival", "write", {"rival"});
  ASSERT_EQ(create("acme/hidden", "model", true).status, 200);
  for (const std::string from : {"acme/hidden", "acme/none"}) {
    auto a = moveAs(rival, from, "rival/b");
    EXPECT_EQ(a.status, 404) << from << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << from;
  }
  EXPECT_EQ(moveAs(rival, "acme/a", "rival/b").status, 403);
  EXPECT_TRUE(listKeys("repos/models/rival/b/").empty());
  EXPECT_TRUE(listKeys("repos/models/team/b/").empty());

  auto moved = moveAs(both, "acme/a", "team/b");
  ASSERT_EQ(moved.status, 200) << moved.body;

  // Everything is under the new id, and nothing is left under the old one
  // but its redirect record.
  EXPECT_EQ(treePaths("team/b"), (std::vector<std::string>{kAttributes, "README.md", "weights.bin"}));
  EXPECT_EQ(download("team/b", "main", "weights.bin"), big);
  EXPECT_EQ(call("GET", "/api/models/team/b/commits/main").json(), history);
  auto refs = call("GET", "/api/models/team/b/refs").json();
  EXPECT_EQ(refs["branches"].size(), 2u) << refs.dump();
  EXPECT_EQ(refs["tags"].size(), 1u) << refs.dump();
  EXPECT_TRUE(listKeys("repos/models/acme/a/").empty());
  EXPECT_EQ(nlohmann::json::parse(getObject("metadata/repos/models/acme/a.json").value_or("{}")).value("movedTo", ""),
            "team/b");
  EXPECT_EQ(call("GET", "/api/models").body.find("\"acme/a\""), std::string::npos);

  // The old id redirects to the same path under the new one, for the API
  // and for downloads, with the query kept.
  const std::pair<std::string, std::string> redirects[] = {
      {"/api/models/acme/a", "/api/models/team/b"},
      {"/api/models/acme/a/revision/main?expand=sha", "/api/models/team/b/revision/main?expand=sha"},
      {"/api/models/acme/a/tree/main", "/api/models/team/b/tree/main"},
      {"/acme/a/resolve/main/weights.bin", "/team/b/resolve/main/weights.bin"},
  };
  for (const auto& [from, to] : redirects) {
    auto a = as("", "GET", from);
    EXPECT_EQ(a.status, 307) << from << ": " << a.body;
    EXPECT_EQ(a.header("Location"), to) << from;
  }
  // Writes to the old id go nowhere near it.
  EXPECT_EQ(commit("acme/a", {inlineFile("x.txt", "x")}).status, 307);
  EXPECT_TRUE(listKeys("repos/models/acme/a/").empty());

  // A repository created under the old id ends the redirect and starts
  // with its first commit only.
  ASSERT_EQ(create("acme/a").status, 200);
  EXPECT_EQ(call("GET", "/api/models/acme/a").status, 200);
  EXPECT_EQ(treePaths("acme/a"), std::vector<std::string>{kAttributes});
  EXPECT_EQ(call("GET", "/api/models/acme/a/commits/main").json().size(), 1u);
  EXPECT_EQ(download("team/b", "main", "weights.bin"), big);

  // Deleting the moved repository removes what it holds.
  EXPECT_EQ(call("DELETE", "/api/models/team/b").status, 204);
  EXPECT_TRUE(listKeys("repos/models/team/b/").empty());
}

// Moves of one type leave the other type's repository of the id alone; a
// repository can move back over its own redirect; deleting a redirect
// frees the id; files of earlier versions cannot follow a move.
TEST_F(RepoOperations, MovesBackAndForthTypesApartAndEarlierFiles) {
  startServer();
  ASSERT_EQ(create("acme/m").status, 200);
  ASSERT_EQ(commit("acme/m", {inlineFile("m.txt", "model")}).status, 200);
  ASSERT_EQ(create("acme/m", "dataset").status, 200);
  ASSERT_EQ(commit("acme/m", {inlineFile("d.txt", "data")}, "main", "datasets").status, 200);

  ASSERT_EQ(moveAs(token(), "acme/m", "acme/n").status, 200);
  EXPECT_EQ(treePaths("acme/m", "datasets"), (std::vector<std::string>{kAttributes, "d.txt"}));
  EXPECT_EQ(call("GET", "/api/datasets/acme/n").status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/m").status, 307);

  // Back again: the old id is a repository, the interim one redirects.
  ASSERT_EQ(moveAs(token(), "acme/n", "acme/m").status, 200);
  EXPECT_EQ(treePaths("acme/m"), (std::vector<std::string>{kAttributes, "m.txt"}));
  auto interim = call("GET", "/api/models/acme/n/tree/main");
  EXPECT_EQ(interim.status, 307);
  EXPECT_EQ(interim.header("Location"), "/api/models/acme/m/tree/main");

  // Deleting the redirect frees the id: it is simply missing then.
  EXPECT_EQ(call("DELETE", "/api/models/acme/n").status, 204);
  EXPECT_EQ(call("GET", "/api/models/acme/n").status, 404);
  EXPECT_EQ(call("DELETE", "/api/models/acme/n").status, 404);
  EXPECT_EQ(treePaths("acme/m"), (std::vector<std::string>{kAttributes, "m.txt"}));

  // A repository with an earlier version's files stays where they are.
  putObject("metadata/repo/acme/old.json", R"({"id":"acme/old","private":false,"type":"models"})");
  putObject("metadata/upload/models/acme/old/main.json",
            R"({"files":[{"uploadMode":"regular","path":"a.txt","oid":"x","shouldIgnore":false,"size":2}]})");
  putObject("models/acme/old/main/a.txt", "hi");
  EXPECT_EQ(moveAs(token(), "acme/old", "acme/new").status, 412);
  EXPECT_EQ(call("GET", "/api/models/acme/new").status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/old").status, 200);
}

// The xorbs a moved repository uses stay stored, now referenced by the new
// id only.
TEST_F(RepoOperations, XorbReferencesFollowTheRepository) {
  startServer();
  const std::string xorb(64, 'a'), other(64, 'b');
  ASSERT_EQ(create("acme/x").status, 200);
  for (const auto& h : {xorb, other}) {
    putObject("xet/xorbs/" + h, "xorb bytes");
    putObject("xet/tables/" + h, "table");
    putObject("repos/models/acme/x/xet/xorbs/" + h, "");
    putObject("xet/refs/" + h + "/models/acme/x", "");
  }
  putObject("xet/refs/" + other + "/models/someone/else", "");
  ASSERT_EQ(moveAs(token(), "acme/x", "acme/y").status, 200);
  for (const auto& h : {xorb, other}) {
    EXPECT_TRUE(exists("xet/xorbs/" + h)) << h;
    EXPECT_TRUE(exists("xet/refs/" + h + "/models/acme/y")) << h;
    EXPECT_TRUE(exists("repos/models/acme/y/xet/xorbs/" + h)) << h;
    EXPECT_FALSE(exists("xet/refs/" + h + "/models/acme/x")) << h;
  }
  EXPECT_TRUE(exists("xet/refs/" + other + "/models/someone/else"));
  // Deleting the moved repository ends its use: a xorb nobody else uses goes.
  EXPECT_EQ(call("DELETE", "/api/models/acme/y").status, 204);
  EXPECT_FALSE(exists("xet/xorbs/" + xorb));
  EXPECT_TRUE(exists("xet/xorbs/" + other));
}

TEST_F(RepoOperations, AMovedPrivateRepositoryTellsNobodyWhereItWent) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const std::string rival = named("rival", "read", {"rival"});
  ASSERT_EQ(create("acme/p", "dataset", true).status, 200);
  ASSERT_EQ(commit("acme/p", {inlineFile("d.csv", "1")}, "main", "datasets").status, 200);
  ASSERT_EQ(moveAs(token(), "acme/p", "acme/q", "dataset").status, 200);
  // Nobody answers 401 (the Hub's answer to a caller without a token),
  // the rival 404; neither hears of the new id.
  for (const auto& [tok, status] : {std::pair{std::string(), 401}, std::pair{rival, 404}})
    for (const std::string path : {"/api/datasets/acme/p", "/api/datasets/acme/p/tree/main",
                                   "/datasets/acme/p/resolve/main/d.csv"}) {
      auto a = as(tok, "GET", path);
      EXPECT_EQ(a.status, status) << path << ": " << a.body;
      EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << path;
      EXPECT_EQ(a.header("Location"), "") << path;
      EXPECT_EQ(a.body.find("acme/q"), std::string::npos) << path << ": " << a.body;
    }
  auto own = call("GET", "/api/datasets/acme/p/tree/main");
  EXPECT_EQ(own.status, 307);
  EXPECT_EQ(own.header("Location"), "/api/datasets/acme/q/tree/main");
  // The model of the old id never moved.
  EXPECT_EQ(call("GET", "/api/models/acme/p").status, 404);
  EXPECT_EQ(treePaths("acme/q", "datasets"), (std::vector<std::string>{kAttributes, "d.csv"}));

  // A public repository made private after its move: its redirect tells
  // nobody either, as the new id's record says now, not as the old one was.
  ASSERT_EQ(create("acme/pub").status, 200);
  ASSERT_EQ(moveAs(token(), "acme/pub", "acme/pub2").status, 200);
  EXPECT_EQ(as("", "GET", "/api/models/acme/pub").status, 307);
  ASSERT_EQ(callJSON("PUT", "/api/models/acme/pub2/settings", {{"private", true}}).status, 200);
  for (const auto& [tok, status] : {std::pair{std::string(), 401}, std::pair{rival, 404}}) {
    auto a = as(tok, "GET", "/api/models/acme/pub/tree/main");
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.header("Location"), "");
    EXPECT_EQ(a.body.find("acme/pub2"), std::string::npos) << a.body;
  }
  EXPECT_EQ(call("GET", "/api/models/acme/pub/tree/main").header("Location"), "/api/models/acme/pub2/tree/main");
  // Nor once the new id is gone and a private repository takes it.
  ASSERT_EQ(call("DELETE", "/api/models/acme/pub2").status, 204);
  ASSERT_EQ(create("acme/pub2", "model", true).status, 200);
  auto taken = as("", "GET", "/api/models/acme/pub");
  EXPECT_NE(taken.status, 307) << taken.body;
  EXPECT_EQ(taken.header("Location"), "");
}

TEST_F(RepoOperations, DuplicateCopiesMainsFilesIntoOneFreshCommit) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const std::string team = named("team", "write", {"team"});
  ASSERT_EQ(create("acme/src", "model", true).status, 200);
  const std::string big(200 * 1024, 'y');
  put("acme/src", {{"w/weights.bin", big}});
  ASSERT_EQ(commit("acme/src", {inlineFile("README.md", "---\ntags: [t1]\n---\nhi")}).status, 200);
  const auto before = listKeys("repos/models/acme/src/");

  // A token that cannot read the private source learns nothing of it.
  auto hidden = as(team, "POST", "/api/models/acme/src/duplicate", R"({"repository":"team/dup"})");
  EXPECT_EQ(hidden.status, 404) << hidden.body;

  auto made = callJSON("POST", "/api/models/acme/src/duplicate", {{"repository", "team/dup"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json().value("url", ""), baseUrl() + "/team/dup");
  // Main's files as they are, the source's .gitattributes with them.
  EXPECT_EQ(treePaths("team/dup"), (std::vector<std::string>{kAttributes, "README.md", "w", "w/weights.bin"}));
  EXPECT_EQ(download("team/dup", "main", kAttributes), download("acme/src", "main", kAttributes));
  EXPECT_EQ(download("team/dup", "main", "w/weights.bin"), big);
  EXPECT_EQ(call("GET", "/api/models/team/dup/commits/main").json().size(), 1u);
  auto info = call("GET", "/api/models/team/dup").json();
  EXPECT_EQ(info.value("private", false), true);  // as the source, unless asked otherwise
  auto anonymous = as("", "GET", "/api/models/team/dup");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(anonymous.header("X-Error-Code"), "RepoNotFound");
  EXPECT_EQ(listKeys("repos/models/acme/src/"), before);
  EXPECT_TRUE(exists("repos/models/team/dup/objects/" + base::sha256Hex(big)));

  // Public when asked; an existing target answers 409 with its url.
  auto open = callJSON("POST", "/api/models/acme/src/duplicate", {{"repository", "team/open"}, {"private", false}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(as("", "GET", "/team/open/resolve/main/README.md").status, 302);
  auto again = callJSON("POST", "/api/models/acme/src/duplicate", {{"repository", "team/dup"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().value("url", ""), baseUrl() + "/team/dup");
  EXPECT_EQ(callJSON("POST", "/api/models/acme/none/duplicate", {{"repository", "team/x"}}).status, 404);
  EXPECT_EQ(callJSON("POST", "/api/models/acme/src/duplicate", {{"repository", "../x"}}).status, 400);
  EXPECT_EQ(as(team, "POST", "/api/models/team/open/duplicate", R"({"repository":"acme/x"})").status, 403);
}

TEST_F(RepoOperations, TheCallersRepositoriesWithTheirStorage) {
  startServer();
  const std::string acme = named("acme", "read", {"acme"});
  ASSERT_EQ(create("acme/one").status, 200);
  ASSERT_EQ(commit("acme/one", {inlineFile("a.txt", "12345"), inlineFile("b.txt", "123")}).status, 200);
  ASSERT_EQ(create("acme/data", "dataset", true).status, 200);
  ASSERT_EQ(commit("acme/data", {inlineFile("d.csv", "12")}, "main", "datasets").status, 200);
  ASSERT_EQ(create("other/x").status, 200);

  auto mine = as(acme, "GET", "/api/settings/repositories");
  ASSERT_EQ(mine.status, 200) << mine.body;
  std::map<std::string, nlohmann::json> byId;
  for (const auto& e : mine.json()) byId[e.value("type", "") + ":" + e.value("id", "")] = e;
  ASSERT_EQ(byId.size(), 2u) << mine.body;
  // The bytes of main's files: the commit's and the .gitattributes of
  // creation (the dataset's default is longer than the model's).
  const int64_t modelAttributes = attributesSize("models", "acme/one");
  const int64_t datasetAttributes = attributesSize("datasets", "acme/data");
  ASSERT_GT(modelAttributes, 0);
  ASSERT_GT(datasetAttributes, modelAttributes);
  const auto& one = byId["model:acme/one"];
  EXPECT_EQ(one.value("storage", int64_t{-1}), 8 + modelAttributes);
  EXPECT_EQ(one.value("visibility", ""), "public");
  EXPECT_NEAR(one.value("storagePercent", 0.0),
              100.0 * static_cast<double>(8 + modelAttributes) /
                  static_cast<double>(8 + modelAttributes + 2 + datasetAttributes),
              0.01);
  EXPECT_FALSE(one.value("updatedAt", "").empty());
  const auto& data = byId["dataset:acme/data"];
  EXPECT_EQ(data.value("storage", int64_t{-1}), 2 + datasetAttributes);
  EXPECT_EQ(data.value("visibility", ""), "private");

  EXPECT_EQ(as(acme, "GET", "/api/organizations/acme/settings/repositories").json().size(), 2u);
  EXPECT_EQ(as(acme, "GET", "/api/organizations/other/settings/repositories").status, 403);
  EXPECT_EQ(as("", "GET", "/api/settings/repositories").status, 401);
  EXPECT_EQ(call("GET", "/api/settings/repositories").json().size(), 3u);
  EXPECT_EQ(call("GET", "/api/organizations/other/settings/repositories").json().size(), 1u);
}

}  // namespace
