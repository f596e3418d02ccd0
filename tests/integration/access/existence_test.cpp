// What a caller learns of repositories it may not read: on every route of
// every family (downloads, browse, describe, uploads, repository settings,
// branches, tags and deletion, Xet tokens, the web page's stored route), a
// private repository answers such a caller exactly as a missing one, byte
// for byte; a refused write says no more (403 only for a repository the
// caller may read). A caller without a token gets the Hub's answer for a
// missing repository (401 RepoNotFound), one with a token 404 RepoNotFound.
#include "base/crypto.h"
#include "fixture.h"

namespace {

using accesstest::Answer;

class Existence : public accesstest::AccessTest {};

struct Route {
  const char* name;
  bool writes;
  std::string method;
  std::string path;
  std::string body;
};

// Every route that names one repository, for the repository `id` of `type`
// ("models" or "datasets").
std::vector<Route> routes(const std::string& type, const std::string& id) {
  const std::string api = "/api/" + type + "/" + id;
  const std::string page = (type == "datasets" ? "/datasets/" : "/") + id;
  const std::string bytes = "new bytes";
  const std::string oid = base::sha256Hex(bytes);
  const std::string owner = id.substr(0, id.find('/'));
  const std::string name = id.substr(id.find('/') + 1);
  std::vector<Route> out = {
      {"resolve", false, "GET", page + "/resolve/main/a.txt", ""},
      {"resolve head", false, "HEAD", page + "/resolve/main/a.txt", ""},
      {"resolve of a commit", false, "GET", page + "/resolve/" + std::string(40, 'a') + "/a.txt", ""},
      {"raw", false, "GET", page + "/raw/main/a.txt", ""},
      {"raw head", false, "HEAD", page + "/raw/main/a.txt", ""},
      {"info", false, "GET", api, ""},
      {"info at a revision", false, "GET", api + "/revision/main", ""},
      {"tree", false, "GET", api + "/tree/main", ""},
      {"paths-info", false, "POST", api + "/paths-info/main", R"({"paths":["a.txt"]})"},
      {"refs", false, "GET", api + "/refs", ""},
      {"commits", false, "GET", api + "/commits/main", ""},
      {"stored (the web page)", false, "GET", api + "/stored/main", ""},
      {"xet read token", false, "GET", api + "/xet-read-token/main", ""},
      {"xet write token", true, "GET", api + "/xet-write-token/main", ""},
      {"preupload", true, "POST", api + "/preupload/main",
       nlohmann::json{{"files", {{{"path", "b.bin"}, {"size", 9}, {"sample", base::base64Encode(bytes)}}}}}.dump()},
      {"batch", true, "POST", page + ".git/info/lfs/objects/batch",
       nlohmann::json{{"operation", "upload"},
                      {"transfers", {"basic"}},
                      {"objects", {{{"oid", oid}, {"size", bytes.size()}}}},
                      {"hash_algo", "sha256"},
                      {"ref", {{"name", "main"}}}}
           .dump()},
      {"upload with a token", true, "PUT", "/api/lfs/objects/" + type + "/" + id + "/" + oid + "?size=9", bytes},
      {"commit", true, "POST", api + "/commit/main", accesstest::commitBody("c.txt", "more")},
      {"settings", true, "PUT", api + "/settings", R"({"private":false})"},
      {"branch", true, "POST", api + "/branch/dev", "{}"},
      {"branch deletion", true, "DELETE", api + "/branch/keep", ""},
      {"tag", true, "POST", api + "/tag/main", R"({"tag":"v1"})"},
      {"tag deletion", true, "DELETE", api + "/tag/v0", ""},
      {"deletion by path", true, "DELETE", api, ""},
      {"deletion", true, "DELETE", "/api/repos/delete",
       nlohmann::json{{"name", name}, {"organization", owner}, {"type", type == "datasets" ? "dataset" : "model"}}
           .dump()},
  };
  if (type == "datasets") out.push_back({"info by query", false, "GET", "/api/info?dataset=" + id, ""});
  return out;
}

// Two answers a caller cannot tell apart.
void expectSame(const Answer& a, const Answer& missing, const std::string& what) {
  EXPECT_EQ(a.status, missing.status) << what << ": " << a.body << " / " << missing.body;
  for (const char* h : {"X-Error-Code", "X-Error-Message", "Content-Type", "Location"})
    EXPECT_EQ(a.header(h), missing.header(h)) << what << " " << h;
  EXPECT_EQ(a.body, missing.body) << what;
}

TEST_F(Existence, HiddenRepositoriesAnswerAsMissingOnEveryRoute) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/open", false);
  makeRepo("team/secret", true);
  for (const auto& id : {"team/open", "team/secret"}) {
    ASSERT_EQ(callJSON("POST", std::string("/api/models/") + id + "/branch/keep", nlohmann::json::object()).status, 201);
    ASSERT_EQ(callJSON("POST", std::string("/api/models/") + id + "/tag/main", {{"tag", "v0"}}).status, 200);
  }
  const std::string rivalReader = named("rival-reader", "read", {"rival"});
  const std::string rivalWriter = named("rival-writer", "write", {"rival"});
  const std::string teamReader = named("team-reader", "read", {"team"});
  const std::string refsBefore = call("GET", "/api/models/team/secret/refs").body;

  struct Caller {
    const char* name;
    std::string token;
    // What a missing repository answers this caller on a read route and on
    // a write route.
    int readStatus;
    int writeStatus;
  } const outsiders[] = {
      // Writes never take a request without a token: refused before the
      // route looks at anything.
      {"nobody", "", 401, 401},
      {"a read token of other owners", rivalReader, 404, 404},
      {"a write token of other owners", rivalWriter, 404, 404},
  };
  for (const auto& c : outsiders) {
    const auto missing = routes("models", "team/absent");
    const auto secret = routes("models", "team/secret");
    for (size_t i = 0; i < secret.size(); ++i) {
      const std::string what = std::string(c.name) + ", " + secret[i].name;
      auto m = as(c.token, missing[i].method, missing[i].path, missing[i].body);
      auto a = as(c.token, secret[i].method, secret[i].path, secret[i].body);
      expectSame(a, m, what);
      EXPECT_EQ(m.status, secret[i].writes ? c.writeStatus : c.readStatus) << what << ": " << m.body;
      const bool repoNotFound = !(c.token.empty() && secret[i].writes);
      EXPECT_EQ(m.header("X-Error-Code"), repoNotFound ? "RepoNotFound" : "") << what;
      EXPECT_EQ(a.body.find("private"), std::string::npos) << what << ": " << a.body;
    }
  }
  // Nothing of the private repository changed.
  EXPECT_EQ(call("GET", "/api/models/team/secret/refs").body, refsBefore);
  EXPECT_EQ(call("GET", "/api/models/team/secret").json().value("private", false), true);

  // A caller that may read the repository learns of it: the public one
  // reads, and refuses a write with 403; a read token of the owner gets
  // 403 for the private one and the answer of a missing one where there
  // is none.
  struct Readable {
    const char* name;
    std::string token;
    std::string id;
  } const readers[] = {
      {"a read token of other owners", rivalReader, "team/open"},
      {"a write token of other owners", rivalWriter, "team/open"},
      {"a read token of the owner", teamReader, "team/secret"},
  };
  for (const auto& c : readers)
    for (const auto& route : routes("models", c.id)) {
      const std::string what = std::string(c.name) + ", " + route.name + " " + c.id;
      auto a = as(c.token, route.method, route.path, route.body);
      if (route.name == std::string("resolve of a commit")) {
        EXPECT_EQ(a.header("X-Error-Code"), "RevisionNotFound") << what << ": " << a.body;
      } else if (route.writes) {
        EXPECT_EQ(a.status, 403) << what << ": " << a.body;
        EXPECT_EQ(a.header("X-Error-Code"), "") << what;
      } else {
        EXPECT_TRUE(a.status >= 200 && a.status < 400) << what << ": " << a.status << " " << a.body;
      }
    }
  for (const auto& route : routes("models", "team/absent")) {
    if (!route.writes) continue;
    auto a = as(teamReader, route.method, route.path, route.body);
    EXPECT_EQ(a.status, 404) << "a read token of the owner, " << route.name << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), "RepoNotFound") << route.name;
  }
}

// A models path of the API naming a dataset's id names no model: it
// answers as a missing model, to the dataset's owner too, and whether the
// dataset is private or not.
TEST_F(Existence, AModelsPathOfADatasetsIdAnswersAsAMissingModel) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  for (const auto& [name, isPrivate] : {std::pair{"rows", true}, std::pair{"open-rows", false}}) {
    auto made = callJSON("POST", "/api/repos/create",
                         {{"name", name}, {"organization", "team"}, {"type", "dataset"}, {"private", isPrivate}});
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(commit(std::string("team/") + name, {accesstest::inlineFile("a.txt", "rows")}, "main", "datasets").status,
              200);
  }
  const std::string rivalWriter = named("rival-writer", "write", {"rival"});
  const std::string refsBefore = call("GET", "/api/datasets/team/rows/refs").body;
  for (const std::string& tok : {std::string(), rivalWriter, token()})
    for (const std::string id : {"team/rows", "team/open-rows"}) {
      const auto missing = routes("models", "team/absent");
      const auto dataset = routes("models", id);
      for (size_t i = 0; i < dataset.size(); ++i) {
        // A path without a type (/{id}/resolve/...) names the id's dataset
        // when there is one; the API's paths name their type.
        if (!dataset[i].path.starts_with("/api/")) continue;
        const std::string what = (tok.empty() ? std::string("nobody") : tok == token() ? "the owner" : "another owner") +
                                 ", " + dataset[i].name + " " + id;
        auto m = as(tok, missing[i].method, missing[i].path, missing[i].body);
        auto a = as(tok, dataset[i].method, dataset[i].path, dataset[i].body);
        expectSame(a, m, what);
      }
    }
  // The datasets are as they were, and read as datasets.
  EXPECT_EQ(call("GET", "/api/datasets/team/rows/refs").body, refsBefore);
  EXPECT_EQ(call("GET", "/api/datasets/team/rows").json().value("private", false), true);
  EXPECT_EQ(call("GET", "/datasets/team/open-rows/resolve/main/a.txt").status, 302);
}

// transformers.js probes a file with Range: bytes=0-0 and takes a 404 for
// "no such file"; the Hub answers a caller without a token 401
// RepoNotFound for a repository that is missing or private, and the
// library's clean error relies on it. A missing file or revision of a
// public repository stays 404 with its code.
TEST_F(Existence, CallersWithoutATokenGetTheHubsAnswerForAMissingRepository) {
  hub().addModel("acme/mirror").file("a.txt", "upstream");
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/open", false);
  makeRepo("team/secret", true);
  const std::string rivalReader = named("rival-reader", "read", {"rival"});
  base::Headers probe;
  probe.set("Range", "bytes=0-0");
  struct Case {
    const char* name;
    std::string token;
    std::string path;
    int status;
    const char* hubCode;
  } const cases[] = {
      {"nobody, missing repository", "", "/team/absent/resolve/main/tokenizer_config.json", 401, "RepoNotFound"},
      {"nobody, private repository", "", "/team/secret/resolve/main/tokenizer_config.json", 401, "RepoNotFound"},
      {"nobody, missing one-segment id", "", "/absent/resolve/main/config.json", 401, "RepoNotFound"},
      {"nobody, missing file", "", "/team/open/resolve/main/tokenizer_config.json", 404, "EntryNotFound"},
      {"nobody, missing revision", "", "/team/open/resolve/v9/a.txt", 404, "RevisionNotFound"},
      {"nobody, missing repository info", "", "/api/models/team/absent", 401, "RepoNotFound"},
      {"nobody, mirrored repository", "", "/acme/mirror/resolve/main/a.txt", 302, ""},
      {"a token, missing repository", rivalReader, "/team/absent/resolve/main/tokenizer_config.json", 404,
       "RepoNotFound"},
      {"a token, private repository", rivalReader, "/team/secret/resolve/main/tokenizer_config.json", 404,
       "RepoNotFound"},
  };
  for (const auto& c : cases) {
    base::Headers h = probe;
    if (!c.token.empty()) h.set("Authorization", "Bearer " + c.token);
    auto a = call("GET", c.path, "", std::move(h), false);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), c.hubCode) << c.name;
    if (c.status == 401) {
      // The Hub's message and the JSON error body ("error" as the clients
      // read it).
      EXPECT_EQ(a.header("X-Error-Message"), "Repository not found") << c.name;
      EXPECT_EQ(a.json().value("error", ""), "Repository not found") << c.name << ": " << a.body;
      EXPECT_EQ(a.header("Content-Type"), "application/json") << c.name;
    }
  }
}

}  // namespace
