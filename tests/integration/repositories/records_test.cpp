// Repository records over HTTP against the real store: a model and a
// dataset of one id are two repositories; records written by earlier
// versions (one per id, at metadata/repo/id.json) keep working for the type
// they name; and nothing but a record makes a repository exist, so what a
// deleted repository left behind is never served, least of all publicly.
#include <algorithm>
#include <set>

#include "commits/model.h"
#include "git/objects.h"
#include "integration/access/fixture.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

class RepoRecords : public accesstest::AccessTest {
 protected:
  // The file every repository's first commit holds.
  static constexpr const char* kAttributes = ".gitattributes";

  Answer create(const std::string& id, const std::string& type, bool isPrivate = false) {
    const auto slash = id.find('/');
    return callJSON("POST", "/api/repos/create",
                    {{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}, {"type", type},
                     {"private", isPrivate}});
  }
  std::vector<std::string> listed(const std::string& type, const std::string& tok) {
    auto a = as(tok, "GET", "/api/" + type);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    for (const auto& e : a.json()) ids.push_back(e.value("id", ""));
    return ids;
  }
  std::vector<std::string> treePaths(const std::string& type, const std::string& id) {
    auto a = call("GET", "/api/" + type + "/" + id + "/tree/main?recursive=true");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> paths;
    for (const auto& e : a.json()) paths.push_back(e.value("path", ""));
    return paths;
  }
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

TEST_F(RepoRecords, AModelAndADatasetOfOneIdAreTwoRepositories) {
  startServer();
  ASSERT_EQ(create("acme/s2", "dataset").status, 200);
  ASSERT_EQ(commit("acme/s2", {inlineFile("data.csv", "a,b")}, "main", "datasets").status, 200);

  // The model of the id does not exist: every route says so.
  for (const std::string path : {"/api/models/acme/s2", "/api/models/acme/s2/tree/main", "/api/models/acme/s2/refs",
                                 "/api/models/acme/s2/commits/main", "/acme/s2/resolve/main/data.csv"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 404) << path << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << path;
  }
  EXPECT_EQ(commit("acme/s2", {inlineFile("w.txt", "x")}).status, 404);
  EXPECT_FALSE(contains(listed("models", token()), "acme/s2"));

  // It can be created beside the dataset, and each keeps its own files.
  auto made = create("acme/s2", "model", true);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(create("acme/s2", "model").status, 409);
  EXPECT_EQ(create("acme/s2", "dataset").status, 409);
  ASSERT_EQ(commit("acme/s2", {inlineFile("model.txt", "m")}).status, 200);
  EXPECT_EQ(treePaths("models", "acme/s2"), (std::vector<std::string>{kAttributes, "model.txt"}));
  EXPECT_EQ(treePaths("datasets", "acme/s2"), (std::vector<std::string>{kAttributes, "data.csv"}));
  EXPECT_EQ(call("GET", "/api/models/acme/s2").json().value("private", false), true);
  EXPECT_EQ(call("GET", "/api/datasets/acme/s2").json().value("private", true), false);
  EXPECT_TRUE(contains(listed("models", token()), "acme/s2"));
  EXPECT_TRUE(contains(listed("datasets", token()), "acme/s2"));
  EXPECT_TRUE(exists("metadata/repos/models/acme/s2.json"));
  EXPECT_TRUE(exists("metadata/repos/datasets/acme/s2.json"));

  // Deleting one leaves the other whole.
  EXPECT_EQ(call("DELETE", "/api/models/acme/s2").status, 204);
  EXPECT_FALSE(exists("metadata/repos/models/acme/s2.json"));
  EXPECT_EQ(call("GET", "/api/models/acme/s2").status, 404);
  EXPECT_EQ(treePaths("datasets", "acme/s2"), (std::vector<std::string>{kAttributes, "data.csv"}));
}

// Records at the key of earlier versions: one naming a type holds that
// type only; one naming none holds both (as it always did).
TEST_F(RepoRecords, RecordsOfEarlierVersionsKeepWorkingForTheTypeTheyName) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  // Repositories made now, whose records are then put back in the form an
  // earlier version wrote.
  ASSERT_EQ(create("acme/old", "dataset").status, 200);
  ASSERT_EQ(commit("acme/old", {inlineFile("d.txt", "d")}, "main", "datasets").status, 200);
  ASSERT_EQ(create("acme/both", "model").status, 200);
  for (const char* k : {"metadata/repos/datasets/acme/old.json", "metadata/repos/models/acme/both.json"})
    ASSERT_FALSE(store_->RemoveObject(ctx_, env_.bucket, key(k), {}));
  putObject("metadata/repo/acme/old.json",
            R"({"id":"acme/old","private":true,"type":"datasets","createdAt":"2024-01-02T03:04:05Z"})");
  putObject("metadata/repo/acme/both.json", R"({"id":"acme/both","private":false})");
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});

  auto info = call("GET", "/api/datasets/acme/old");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().value("private", false), true);
  EXPECT_EQ(as("", "GET", "/api/datasets/acme/old").status, 401);  // still private (the Hub's answer to nobody)
  EXPECT_EQ(call("GET", "/api/models/acme/old").status, 404);     // not a model
  EXPECT_TRUE(contains(listed("datasets", token()), "acme/old"));
  EXPECT_FALSE(contains(listed("models", token()), "acme/old"));
  EXPECT_EQ(create("acme/old", "dataset").status, 409);

  // A settings change lands in the earlier record, where it lies.
  ASSERT_EQ(callJSON("PUT", "/api/datasets/acme/old/settings", {{"private", false}}).status, 200);
  EXPECT_EQ(as("", "GET", "/api/datasets/acme/old").status, 200);
  EXPECT_EQ(nlohmann::json::parse(getObject("metadata/repo/acme/old.json").value_or("{}")).value("private", true),
            false);
  EXPECT_FALSE(exists("metadata/repos/datasets/acme/old.json"));

  // The model of that id is a repository of its own once created.
  ASSERT_EQ(create("acme/old", "model").status, 200);
  EXPECT_EQ(call("GET", "/api/models/acme/old").status, 200);
  EXPECT_TRUE(contains(listed("models", token()), "acme/old"));

  // The record naming no type makes both.
  EXPECT_EQ(call("GET", "/api/models/acme/both").status, 200);
  EXPECT_EQ(call("GET", "/api/datasets/acme/both").status, 200);
  EXPECT_EQ(create("acme/both", "model").status, 409);

  // Deletion removes the earlier record of the type it names.
  EXPECT_EQ(call("DELETE", "/api/datasets/acme/old").status, 204);
  EXPECT_FALSE(exists("metadata/repo/acme/old.json"));
  EXPECT_EQ(call("GET", "/api/datasets/acme/old").status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/old").status, 200);
}

// What a commit that raced a deletion puts back (a branch head, its commit
// and manifest, its content) without the record: no caller reads it, no
// write reaches it, creation works over it and shows none of it.
TEST_F(RepoRecords, ObjectsWithoutTheirRecordMakeNoRepository) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  ASSERT_EQ(create("team/p", "model", true).status, 200);
  ASSERT_EQ(commit("team/p", {inlineFile("secret.txt", "s3cret")}).status, 200);
  auto left = listKeys("repos/models/team/p/");
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(store_->RemoveObject(ctx_, env_.bucket, key("metadata/repos/models/team/p.json"), {}));
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  const std::string rival = named("rival", "write", {"rival"});
  const std::string teamWriter = named("team-writer", "write", {"team"});

  const std::pair<std::string, std::string> reads[] = {
      {"GET", "/api/models/team/p"},
      {"GET", "/api/models/team/p/tree/main"},
      {"POST", "/api/models/team/p/paths-info/main"},
      {"GET", "/api/models/team/p/refs"},
      {"GET", "/api/models/team/p/commits/main"},
      {"GET", "/team/p/resolve/main/secret.txt"},
      {"GET", "/team/p/raw/main/secret.txt"},
  };
  // Missing to every caller: 404, or 401 to one without a token (the Hub's
  // answer to nobody).
  for (const auto& tok : {std::string(), rival, teamWriter, token()})
    for (const auto& [method, path] : reads) {
      auto a = as(tok, method, path, method == "POST" ? R"({"paths":["secret.txt"]})" : "");
      const std::string who = tok.empty() ? "nobody" : tok.substr(0, 8);
      EXPECT_EQ(a.status, tok.empty() ? 401 : 404) << method << " " << path << " as " << who << ": " << a.body;
      EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << method << " " << path << " as " << who;
      EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << method << " " << path << " as " << who;
    }
  for (const auto& tok : {std::string(), rival, token()}) EXPECT_FALSE(contains(listed("models", tok), "team/p"));
  EXPECT_EQ(as(teamWriter, "POST", "/api/models/team/p/commit/main", accesstest::commitBody("b.txt", "b")).status, 404);
  EXPECT_EQ(callJSON("PUT", "/api/models/team/p/settings", {{"private", false}}).status, 404);
  EXPECT_FALSE(exists("metadata/repos/models/team/p.json"));

  // Created again (public now), it holds its first commit only: nothing of
  // the old one shows through.
  auto made = create("team/p", "model", false);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(treePaths("models", "team/p"), std::vector<std::string>{kAttributes});
  EXPECT_EQ(as("", "GET", "/team/p/resolve/main/secret.txt").status, 404);
  auto refs = call("GET", "/api/models/team/p/refs");
  ASSERT_EQ(refs.status, 200);
  EXPECT_EQ(refs.json()["branches"].size(), 1u) << refs.body;
  EXPECT_EQ(call("GET", "/api/models/team/p/commits/main").json().size(), 1u);
  // The old contents are gone, but for the .gitattributes both first
  // commits hold (its key is its content's, written again by the new one).
  const std::string attributes = download("team/p", "main", kAttributes);
  ASSERT_FALSE(attributes.starts_with("<")) << attributes;
  const std::string kept = "repos/models/team/p/objects/" + base::sha256Hex(attributes);
  ASSERT_TRUE(exists(kept));
  EXPECT_FALSE(exists("repos/models/team/p/objects/" + base::sha256Hex("s3cret")));
  // So are the git blob and the tree of that file alone.
  const std::string blobID = commits::gitBlobID(attributes);
  auto tree = git::encodeTree({{git::Mode::kFile, kAttributes, *git::Oid::parse(blobID)}});
  ASSERT_TRUE(tree);
  const std::set<std::string> again{kept, "repos/models/team/p/git/blobs/" + blobID,
                                    "repos/models/team/p/git/objects/" + git::objectId(git::Kind::kTree, *tree).hex()};
  for (const auto& k : left)
    if ((k.find("/objects/") != std::string::npos || k.find("/git/") != std::string::npos) && !again.contains(k)) {
      EXPECT_FALSE(exists(k)) << k;
    }
}

}  // namespace
