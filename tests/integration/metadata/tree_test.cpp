// Tree listings and paths-info: local answers from upload records, the
// upstream proxy for mirrored repositories, paging and bad input.
#include "base/crypto.h"
#include "fixture.h"

namespace {

using metatest::FileEntry;
using metatest::MetadataTest;
using testsupport::HubCall;

class TreeTest : public MetadataTest {
 protected:
  // The entries are unsorted and name no directories, so the order and the directory items the
  // tests expect have to be worked out from the paths. The true in the last entry marks that file
  // as ignored.
  void customRepo() {
    createRepo("team/custom");
    putUploadRecord("models", "team/custom", "main", commit('c'),
                    {{"dir/sub/c.txt", 3}, {"a.txt", 1}, {"dir/b.txt", 2}, {"hidden/x.txt", 9, true}});
  }

  // "type path" of each item of a JSON list.
  static std::vector<std::string> shape(const nlohmann::json& list) {
    // Kind, path and order are compared in one go this way; oids and sizes are left out and need
    // checks of their own.
    std::vector<std::string> out;
    for (const auto& it : list) out.push_back(it["type"].get<std::string>() + " " + it["path"].get<std::string>());
    return out;
  }

  base::Headers json() {
    base::Headers h;
    h.set("Content-Type", "application/json");
    return h;
  }
  base::Headers form() {
    base::Headers h;
    h.set("Content-Type", "application/x-www-form-urlencoded");
    return h;
  }
};

using V = std::vector<std::string>;

// Directories are listed like the Hub lists them, recursive listings
// included; a path, revision or repository that does not exist is a 404 with
// the Hub's code. Files an earlier version's record marks ignored are not
// part of the revision.
TEST_F(TreeTest, LocalTreeLevelsSubPathsAndMissingTargets) {
  customRepo();
  startServer();
  // Items are sorted by path, which puts each directory right before its contents in the recursive
  // listing. HEAD and an empty revision answer like main, and forty times 'c' addresses the same
  // revision by its commit. The directory "hidden" holds nothing but an ignored file, so it does
  // not exist either.
  struct Case {
    std::string target;
    V want;
    // Left empty, the case expects a 200 and the list in want; the loop tells the two apart by the
    // first character.
    const char* missing = "";  // the Hub code of a 404
  } cases[] = {
      {"/api/models/team/custom/tree/main", {"file a.txt", "directory dir"}},
      {"/api/models/team/custom/tree/main?recursive=TRUE",
       {"file a.txt", "directory dir", "file dir/b.txt", "directory dir/sub", "file dir/sub/c.txt"}},
      {"/api/models/team/custom/tree/main/dir", {"file dir/b.txt", "directory dir/sub"}},
      {"/api/models/team/custom/tree/main/dir/", {"file dir/b.txt", "directory dir/sub"}},
      {"/api/models/team/custom/tree/HEAD?recursive=false&expand=true", {"file a.txt", "directory dir"}},
      {"/api/models/team/custom/tree/", {"file a.txt", "directory dir"}},
      {"/api/models/team/custom/tree/" + std::string(40, 'c') + "/dir/sub", {"file dir/sub/c.txt"}},
      {"/api/models/team/custom/tree/main/hidden?recursive=true", {}, "EntryNotFound"},
      {"/api/models/team/custom/tree/no-such-branch", {}, "RevisionNotFound"},
      {"/api/models/nobody/nothing/tree/main", {}, "RepoNotFound"},
  };
  for (const auto& c : cases) {
    auto a = call("GET", c.target);
    // Checked before the branch, so the error answers must be JSON as well.
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    if (*c.missing) {
      EXPECT_EQ(a.status, 404) << c.target << ": " << a.body;
      EXPECT_EQ(a.header("X-Error-Code"), c.missing) << c.target;
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.target << ": " << a.body;
    EXPECT_EQ(shape(a.json()), c.want) << c.target;
  }

  auto top = call("GET", "/api/models/team/custom/tree/main").json();
  // The whole object is compared, so an additional field in a file item would fail here.
  EXPECT_EQ(top[0], (nlohmann::json{{"type", "file"}, {"oid", "oid:a.txt"}, {"size", 1}, {"path", "a.txt"}}));
  EXPECT_EQ(top[1]["type"], "directory");
  // No record supplies an oid for a directory, so only its length is checked, that of a SHA-1 in
  // hex.
  EXPECT_EQ(top[1]["oid"].get<std::string>().size(), 40u);
  EXPECT_EQ(top[1]["size"], 0);
}

TEST_F(TreeTest, LocalTreePagesWhenAskedWithLimit) {
  std::vector<FileEntry> files;
  // One-digit numbers keep the order by name equal to the order by number, which the index
  // comparison below needs. The sizes run from 0 to 6, so an empty file is among them.
  for (int i = 0; i < 7; ++i) files.push_back({"f" + std::to_string(i) + ".bin", i});
  createRepo("team/big");
  putUploadRecord("models", "team/big", "main", commit('b'), files);
  startServer();

  // Seven items at three a page come as 3, 3 and 1, so the last page is a partial one.
  auto all = followPages("/api/models/team/big/tree/main?recursive=true&limit=3");
  // Fatal, because the loop after it indexes seven items.
  ASSERT_EQ(all.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(all[static_cast<size_t>(i)]["path"], "f" + std::to_string(i) + ".bin");
  auto first = call("GET", "/api/models/team/big/tree/main?limit=3");
  EXPECT_EQ(first.json().size(), 3u);
  EXPECT_FALSE(first.header("Link").empty());
  // Without limit or cursor: the whole list, no link.
  auto whole = call("GET", "/api/models/team/big/tree/main");
  EXPECT_EQ(whole.json().size(), 7u);
  EXPECT_EQ(whole.header("Link"), "");

  // A malformed limit or cursor is refused instead of being replaced by a default.
  for (const char* bad : {"limit=-2", "limit=x", "cursor=!!"}) {
    auto a = call("GET", std::string("/api/models/team/big/tree/main?") + bad);
    EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
  }
}

TEST_F(TreeTest, LocalPathsInfoFromFormsAndJSON) {
  customRepo();
  startServer();
  const std::string url = "/api/models/team/custom/paths-info/main";
  // Answers come in path order and not in the order asked: "dir,a.txt" gives a.txt first. A comma
  // separates paths in a form value but belongs to the name in JSON, so ["a,b"] asks for one path
  // that does not exist. Paths that are missing or ignored are dropped, and even an empty body
  // gets a 200.
  struct Case {
    std::string body;
    bool isJSON;
    V want;
  } cases[] = {
      // Only paths that exist are answered; a directory is itself, not its
      // contents.
      {"paths=dir,a.txt", false, {"file a.txt", "directory dir"}},
      {"paths=a.txt&paths=dir%2Fb.txt&expand=true", false, {"file a.txt", "file dir/b.txt"}},
      {"paths=missing", false, {}},
      {"paths=hidden/x.txt", false, {}},
      {R"({"paths":["a.txt","dir/sub"],"expand":true})", true, {"file a.txt", "directory dir/sub"}},
      {R"({"paths":["a,b"]})", true, {}},
      {R"({"paths":[]})", true, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto a = call("POST", url, c.body, c.isJSON ? json() : form());
    ASSERT_EQ(a.status, 200) << c.body << ": " << a.body;
    // Needed besides the comparison below: iterating a JSON null yields no items, so shape() could
    // not tell null from an empty array.
    ASSERT_TRUE(a.json().is_array()) << a.body;
    EXPECT_EQ(shape(a.json()), c.want) << c.body;
  }
  // An unknown revision: the Hub's 404.
  auto unknown = call("POST", "/api/models/team/custom/paths-info/v9", "paths=a.txt", form());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("X-Error-Code"), "RevisionNotFound");

  // The 400 cases cover text that is no JSON, a list at the top level, "paths" as a plain string,
  // elements that are not strings, and "." or ".." segments in either body form. The last body is
  // 1,100,006 bytes long and is refused for its size.
  struct Bad {
    std::string body;
    bool isJSON;
    int status;
  } bad[] = {
      {"{not json", true, 400},
      {R"(["a.txt"])", true, 400},
      {R"({"paths":"a.txt"})", true, 400},
      {R"({"paths":[1,2]})", true, 400},
      {R"({"paths":["../a.txt"]})", true, 400},
      {"paths=dir/./b.txt", false, 400},
      {"paths=" + std::string(1100000, 'a'), false, 413},
  };
  for (const auto& b : bad) {
    auto a = call("POST", url, b.body, b.isJSON ? json() : form());
    // Both bodies are cut so that a failure of the oversized case does not print a megabyte.
    EXPECT_EQ(a.status, b.status) << b.body.substr(0, 40) << ": " << a.body.substr(0, 200);
  }
  // The final false sends the call without its token; the same body with a token is a valid
  // request.
  EXPECT_EQ(call("POST", url, "paths=a.txt", form(), false).status, 401);
}

TEST_F(TreeTest, MirroredTreeIsProxiedWithItsPagesPointedHere) {
  auto& repo = hub().addModel("acme/demo");
  for (int i = 0; i < 5; ++i) repo.file("dir/f" + std::to_string(i) + ".txt", "x");
  repo.lfsFile("model.bin", 1000, 3);
  // The listing has seven items, the directory, its five files and model.bin, so at two a page it
  // takes at least four upstream pages to collect them.
  hub().setTreePageSize(2);
  startServer();

  auto all = followPages("/api/models/acme/demo/tree/main?recursive=true&expand=false");
  V paths;
  for (const auto& it : all) paths.push_back(it["path"].get<std::string>());
  // The upstream's own shape: its recursive listing names directories too.
  EXPECT_EQ(paths, (V{"dir", "dir/f0.txt", "dir/f1.txt", "dir/f2.txt", "dir/f3.txt", "dir/f4.txt", "model.bin"}));
  EXPECT_EQ(all.back()["lfs"]["size"], 1000) << "the upstream items go out as they came";

  // Later pages may carry other queries, so one tree request with recursive=true is enough. The
  // flag also proves that such a request was recorded at all; without one, the checks inside the
  // loop would pass unnoticed.
  bool sawQuery = false;
  for (const auto& req : hub().requests()) {
    EXPECT_FALSE(req.headers.has("Authorization")) << req.path;
    if (req.kind == HubCall::Tree) {
      // The branch name is turned into its commit before the tree is asked for, so the path
      // upstream holds the sha.
      EXPECT_NE(req.path.find("/tree/" + repo.sha("main")), std::string::npos) << "resolved first: " << req.path;
      sawQuery = sawQuery || req.query.find("recursive=true") != std::string::npos;
    }
  }
  EXPECT_TRUE(sawQuery);

  // A path the upstream hub does not have: its 404 and code.
  auto missing = call("GET", "/api/models/acme/demo/tree/main/no/such/dir");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-Error-Code"), "EntryNotFound");

  // An upstream failure is a bad gateway, with the upstream body.
  repo.answer(HubCall::Tree, 500, R"({"error":"boom"})");
  auto failed = call("GET", "/api/models/acme/demo/tree/main");
  EXPECT_EQ(failed.status, 502);
  // A missing "error" field reads as an empty string here and fails the prefix check instead of
  // throwing.
  EXPECT_TRUE(base::startsWith(failed.json().value("error", ""), "received remote response: ")) << failed.body;
}

TEST_F(TreeTest, MirroredPathsInfoIsProxiedAsAForm) {
  auto& repo = hub().addModel("acme/demo").file("a.txt", "a").file("dir/b.txt", "b");
  startServer();

  // a.txt is asked for twice but answered once, hence two items for three paths.
  auto fromJSON = call("POST", "/api/models/acme/demo/paths-info/main", R"({"paths":["a.txt","dir/b.txt","a.txt"],"expand":true})", json());
  ASSERT_EQ(fromJSON.status, 200) << fromJSON.body;
  EXPECT_EQ(fromJSON.json().size(), 2u);
  auto fromForm = call("POST", "/api/models/acme/demo/paths-info/main", "paths=a.txt&paths=dir/b.txt", form());
  EXPECT_EQ(fromForm.json().size(), 2u);

  // Both calls must reach the upstream as the same kind of form, whichever way they came in: the
  // slash is encoded as %2F even where the caller sent it plain. Only the start of the body is
  // compared, because the JSON call also carries expand.
  int seen = 0;
  for (const auto& req : hub().requests()) {
    if (req.kind != HubCall::PathsInfo) continue;
    ++seen;
    EXPECT_TRUE(base::startsWith(req.body, "paths=a.txt&paths=dir%2Fb.txt")) << req.body;
    EXPECT_EQ(req.headers.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(req.headers.has("Authorization"));
    EXPECT_NE(req.path.find(repo.sha("main")), std::string::npos);
  }
  // One upstream request for each call; this also keeps the loop from passing on an empty record.
  EXPECT_EQ(seen, 2);

  repo.answer(HubCall::PathsInfo, 404, R"({"error":"gone"})");
  // An upstream 404 keeps its status, unlike the 500 in the tree test, which turns into a 502.
  EXPECT_EQ(call("POST", "/api/models/acme/demo/paths-info/main", "paths=a.txt", form()).status, 404);
}

}  // namespace
