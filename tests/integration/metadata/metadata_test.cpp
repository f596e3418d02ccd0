// Repository descriptions, the model and dataset lists, and refs: the real
// server against the real store and the fake upstream hub.
#include <set>

#include "fixture.h"
#include "integration/credentials/tcp_proxy.h"

namespace {

using metatest::MetadataTest;
using testsupport::HubCall;

// Exercises the metadata routes end to end: each test seeds the fake hub or writes records into
// the bucket, then starts the server and compares its answers with the stored records and the
// calls the hub received. Mirrored repositories are fetched from the hub and kept in the store,
// while custom ones are described from their upload records. Records the server writes on its own
// time are awaited with eventually before anything relies on them. The last test puts a proxy
// between server and store and stops it, to see the failure reach the client.
TEST_F(MetadataTest, MirroredDescriptionIsFetchedOnceStoredAndServedAfter) {
  // The member's value is raw JSON text, hence the inner quotes: the description then holds the
  // string fill-mask.
  hub().addModel("acme/demo").file("config.json", "{}").infoMember("pipeline_tag", "\"fill-mask\"");
  startServer();

  auto first = call("GET", "/api/models/acme/demo");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  auto info = first.json();
  EXPECT_EQ(info["id"], "acme/demo");
  EXPECT_FALSE(info.contains("revision")) << "no revision asked, none added";
  EXPECT_EQ(info["pipeline_tag"], "fill-mask");
  EXPECT_TRUE(info.contains("lastModified")) << "members this server does not know pass through";
  // The record is awaited before the second request, since it may be written after the answer has
  // gone out; without the wait that request could still go upstream. The stored bytes must equal
  // the served ones.
  ASSERT_TRUE(eventually([&] { return getObject("metadata/models/acme/demo/main.json") == first.body; }));

  // Authorization never goes upstream.
  for (const auto& req : hub().requests()) EXPECT_FALSE(req.headers.has("Authorization")) << req.path;

  // Clears the recorded requests, so that the count below covers the second request alone.
  hub().reset();
  auto second = call("GET", "/api/models/acme/demo");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(hub().requests().size(), 0u) << "served from the store";
}

// "main" and "HEAD" name the same commit here, so both answers must carry its sha, and the record
// is kept under that sha, not under the name HEAD.
TEST_F(MetadataTest, MirroredRevisionIsResolvedAndSetInTheText) {
  auto& repo = hub().addModel("acme/demo").file("a.txt", "a");
  const std::string main = repo.sha("main");
  startServer();

  for (const char* rev : {"main", "HEAD"}) {
    hub().reset();
    // The repeated expand parameter shows that a query does not disturb the added revision.
    auto a = call("GET", std::string("/api/models/acme/demo/revision/") + rev + "?expand=likes&expand=sha");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["revision"], main) << rev;
    EXPECT_EQ(a.json()["sha"], main);
    // "revision" is added at the end; the upstream text before it is kept.
    EXPECT_TRUE(base::endsWith(a.body, ",\"revision\":\"" + main + "\"}")) << a.body;
  }
  ASSERT_TRUE(eventually([&] { return exists("metadata/models/acme/demo/" + main + ".json"); }));
  // Checked after the wait above, when the server has had time to store what it keeps for these
  // requests.
  EXPECT_FALSE(exists("metadata/models/acme/demo/HEAD.json"));

  // An unknown revision: the upstream 404 with the Hub's error code.
  auto missing = call("GET", "/api/models/acme/demo/revision/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-Error-Code"), "RevisionNotFound");
  EXPECT_TRUE(base::startsWith(missing.json().value("error", ""), "HFHub returned error: ")) << missing.body;
  EXPECT_FALSE(missing.header("X-Error-Message").empty());
}

// A custom repository is described from the commit a revision names and
// its record; an earlier version's upload record still names a commit.
TEST_F(MetadataTest, CustomRepositoryIsDescribedFromItsCommit) {
  // This is MetadataTest's createRepo, which hides the one of HubServerTest: it writes the
  // repository record into the bucket and sends no request, so it can run before the server
  // starts.
  createRepo("team/custom");
  // commit('c') is forty times the letter c, which has the form of a SHA-1 in hex. The server
  // takes the sha and the file list from this record.
  putUploadRecord("models", "team/custom", "main", commit('c'), {{"a.txt", 1}});
  createRepo("team/empty");
  startServer();

  // The three targets differ only in whether they name a revision; "HEAD" and "main" lead to the
  // same record as no revision at all.
  for (const char* target : {"/api/models/team/custom", "/api/models/team/custom/revision/HEAD",
                             "/api/models/team/custom/revision/main"}) {
    auto a = call("GET", target);
    ASSERT_EQ(a.status, 200) << target << ": " << a.body;
    auto info = a.json();
    EXPECT_EQ(info["id"], "team/custom") << target;
    EXPECT_EQ(info["modelId"], "team/custom");
    EXPECT_EQ(info["author"], "team");
    EXPECT_EQ(info["sha"], commit('c'));
    EXPECT_EQ(info["private"], false);
    // A sibling carries only the path; the size in the upload record does not show.
    EXPECT_EQ(info["siblings"], nlohmann::json::parse(R"([{"rfilename":"a.txt"}])"));
    // Expects a "revision" member exactly when the path asks for one: absent for
    // /api/models/team/custom, present for the two with /revision/.
    EXPECT_EQ(info.contains("revision"), std::string_view(target).find("/revision/") != std::string_view::npos)
        << target;
  }
  // Nothing is kept for a description this server makes itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // That a record never appears cannot be polled for, so the fixed pause above gives a background
  // write time to show itself.
  EXPECT_FALSE(exists("metadata/models/team/custom/main.json"));

  // Created but nothing committed: an empty main branch without a commit.
  auto empty = call("GET", "/api/models/team/empty");
  // The repository record alone makes the id known. With no upload record there is no sha, yet
  // siblings is still present as an empty array.
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_FALSE(empty.json().contains("sha")) << empty.body;
  EXPECT_EQ(empty.json()["siblings"], nlohmann::json::array());

  // Ids nobody created and revisions a repository does not have: 404 with
  // the Hub's codes, and nothing written.
  struct Case {
    const char* target;
    const char* code;
  } cases[] = {{"/api/models/nobody/nothing", "RepoNotFound"},
               {"/api/datasets/nobody/nothing/revision/main", "RepoNotFound"},
               {"/api/models/team/custom/revision/v9", "RevisionNotFound"},
               {"/api/models/team/empty/revision/v1", "RevisionNotFound"}};
  // An id with neither a record nor a hub entry is RepoNotFound. Where the repository record
  // exists but no upload record has the revision, it is RevisionNotFound: team/empty fails for v1
  // although it answered 200 above.
  for (const auto& c : cases) {
    auto a = call("GET", c.target);
    EXPECT_EQ(a.status, 404) << c.target << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), c.code) << c.target;
  }
  // Lists everything below the owner instead of testing one key, so a record under any revision
  // name would be noticed.
  EXPECT_TRUE(listKeys("metadata/models/nobody/").empty());
  EXPECT_TRUE(listKeys("metadata/datasets/nobody/").empty());
  EXPECT_FALSE(exists("metadata/models/team/custom/v9.json"));
}

// Descriptions kept for a mirrored repository: a bad sha is dropped and the
// record rewritten; a record that is not an object goes out as it is.
TEST_F(MetadataTest, StoredMirroredRecordsArePatchedAndRewrittenOrServedAsTheyAre) {
  hub().addModel("acme/kept").file("a.txt", "a");
  // The seeded sha is not a commit hash, which makes the server drop it and store the description
  // again.
  putResourceRecord("models", "acme/kept", "main",
                    R"({"id":"acme/kept","private":false,"sha":"not-a-sha","revision":"main","extra":1})");
  // Valid JSON but for its first character being a space, which is enough for the server to pass
  // it on untouched, bad sha included.
  const std::string raw = " {\"id\":\"acme/kept\",\"sha\":\"bad\"}";
  putResourceRecord("models", "acme/kept", commit('d'), raw);
  startServer();

  auto a = call("GET", "/api/models/acme/kept");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["id"], "acme/kept");
  EXPECT_FALSE(a.json().contains("sha")) << a.body;
  // The rewritten record must match the answer byte for byte, so later requests get the same text.
  EXPECT_TRUE(eventually([&] { return getObject("metadata/models/acme/kept/main.json") == a.body; }));

  auto b = call("GET", "/api/models/acme/kept/revision/" + commit('d'));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, raw) << "a record that does not begin with { goes out byte for byte";
}

TEST_F(MetadataTest, DatasetInfoRoutesAndBadInput) {
  createRepo("team/data");
  // The upload record lies below "datasets" and has no files; the repository record itself does
  // not say which type it is.
  putUploadRecord("datasets", "team/data", "main", commit('e'), {});
  startServer();

  auto info = call("GET", "/api/info?dataset=team/data");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json()["id"], "team/data");
  EXPECT_EQ(call("GET", "/api/datasets/team/data").json()["sha"], commit('e'));

  // The parameter decodes to two spaces, and blank counts as missing.
  auto blank = call("GET", "/api/info?dataset=%20%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "missing dataset query parameter");

  // The trailing slash matters: with it the path is a description request with an empty id, a 400,
  // while /api/models is the list.
  auto noID = call("GET", "/api/models/");
  EXPECT_EQ(noID.status, 400) << noID.body;
  EXPECT_TRUE(base::startsWith(noID.json().value("error", ""), "missing repo ID: ")) << noID.body;
  for (const char* target : {"/api/models/team/data", "/api/models", "/api/models/team/data/refs"})
    EXPECT_EQ(call("GET", target, "", {}, false).status, 401) << target;
}

// A repository is listed once however many revisions it has records of.
TEST_F(MetadataTest, ListingsHaveOneEntryPerRepositorySearchAndPage) {
  // Six model records follow for four repositories: acme/alpha has one under main and one under
  // its commit, acme/beta one each under main and v1. "solo" has no slash, so its key is one level
  // shorter.
  const std::string h = commit('a');
  putResourceRecord("models", "acme/alpha", "main", R"({"id":"acme/alpha","private":false,"sha":")" + h + R"(","revision":"main"})");
  putResourceRecord("models", "acme/alpha", h, R"({"id":"acme/alpha","private":false,"sha":")" + h + R"(","revision":")" + h + R"("})");
  putResourceRecord("models", "acme/beta", "main", R"({"id":"acme/beta","private":false,"revision":"main"})");
  putResourceRecord("models", "acme/beta", "v1", R"({"id":"acme/beta","private":false,"revision":"v1"})");
  putResourceRecord("models", "other/alphabet", "main", R"({"id":"other/alphabet","private":false,"revision":"main"})");
  putResourceRecord("models", "solo", "main", R"({"id":"solo","private":false,"revision":"main"})");
  putResourceRecord("datasets", "acme/data", "main", R"({"id":"acme/data","private":false,"revision":"main"})");
  startServer();

  // Returns the ids in the order of the answer and checks on the way that no entry shows the
  // revision of the record it came from.
  auto ids = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      EXPECT_FALSE(e.contains("revision")) << e;
      out.push_back(e["id"].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  auto all = call("GET", "/api/models");
  ASSERT_EQ(all.status, 200) << all.body;
  // Compared as vectors, so the order by id is part of the check, as it is for each case below.
  EXPECT_EQ(ids(all.json()), (V{"acme/alpha", "acme/beta", "other/alphabet", "solo"}));
  EXPECT_EQ(all.header("Link"), "");
  EXPECT_EQ(ids(call("GET", "/api/datasets").json()), (V{"acme/data"}));

  struct Case {
    const char* query;
    V want;
  } cases[] = {
      {"search=ALPHA", {"acme/alpha", "other/alphabet"}},
      {"author=acme&search=beta", {"acme/beta"}},
      {"sort=id&direction=-1&author=acme", {"acme/beta", "acme/alpha"}},
      {"search=nothing-like-it", {}},
  };
  // "ALPHA" finds two ids, so search ignores case and matches inside the id. author and search
  // together must both hold, and direction=-1 puts acme/beta before acme/alpha.
  for (const auto& c : cases) {
    auto a = call("GET", std::string("/api/models?") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(ids(a.json()), c.want) << c.query;
  }

  // limit cuts the list; the Link leads through the rest, each page no
  // longer than the limit.
  auto paged = followPages("/api/models?limit=2&expand=likes");
  // With four repositories and a limit of 2, the walk has to equal the unpaged list, so no entry
  // may be lost or repeated between pages.
  std::vector<std::string> seen;
  for (const auto& e : paged) seen.push_back(e["id"].get<std::string>());
  EXPECT_EQ(seen, ids(all.json()));
  auto page1 = call("GET", "/api/models?limit=2");
  EXPECT_EQ(page1.json().size(), 2u);
  // The link has to keep the limit, or the next page would not be cut to the same length.
  EXPECT_NE(page1.header("Link").find("limit=2"), std::string::npos);

  // A negative limit, one that is not a number and a malformed cursor are refused, not replaced by
  // a default.
  for (const char* bad : {"limit=-1", "limit=ten", "cursor=***"}) {
    auto a = call("GET", std::string("/api/models?") + bad);
    EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
  }
}

// The revision in a record's key decides where it is listed: main and v1 as branches,
// refs/convert/parquet under converts by its last part, refs/pr/1 only when pull requests are
// asked for. The copy under the commit's own hash is listed nowhere.
TEST_F(MetadataTest, RefsOfCustomAndMirroredRepositories) {
  createRepo("team/custom");
  putUploadRecord("models", "team/custom", "main", commit('1'), {});
  putUploadRecord("models", "team/custom", commit('1'), commit('1'), {});  // twin copy
  putUploadRecord("models", "team/custom", "v1", commit('2'), {});
  putUploadRecord("models", "team/custom", "refs/pr/1", commit('3'), {});
  putUploadRecord("models", "team/custom", "refs/convert/parquet", commit('4'), {});
  createRepo("team/empty");
  auto& up = hub().addModel("acme/demo").file("a.txt", "a").tag("v1.0");
  startServer();

  auto refs = call("GET", "/api/models/team/custom/refs");
  ASSERT_EQ(refs.status, 200) << refs.body;
  // Compared as raw text, so the order of members, the closing newline and the absence of
  // "pullRequests" all count.
  EXPECT_EQ(refs.body,
            R"({"branches":[{"name":"main","ref":"refs/heads/main","targetCommit":")" + commit('1') +
                R"("},{"name":"v1","ref":"refs/heads/v1","targetCommit":")" + commit('2') +
                R"("}],"tags":[],"converts":[{"name":"parquet","ref":"refs/convert/parquet","targetCommit":")" +
                commit('4') + "\"}]}\n");
  auto withPRs = call("GET", "/api/models/team/custom/refs?include_pull_requests=true").json();
  ASSERT_EQ(withPRs["pullRequests"].size(), 1u);
  EXPECT_EQ(withPRs["pullRequests"][0]["ref"], "refs/pr/1");
  EXPECT_EQ(withPRs["pullRequests"][0]["targetCommit"], commit('3'));

  // A known repository without commits has three empty lists, while the unknown id below is a 404.
  EXPECT_EQ(call("GET", "/api/models/team/empty/refs").body, "{\"branches\":[],\"tags\":[],\"converts\":[]}\n");
  auto unknown = call("GET", "/api/models/nobody/nothing/refs");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.header("X-Error-Code"), "RepoNotFound");

  auto mirrored = call("GET", "/api/models/acme/demo/refs");
  ASSERT_EQ(mirrored.status, 200) << mirrored.body;
  EXPECT_EQ(mirrored.json()["branches"][0]["targetCommit"], up.sha("main"));
  EXPECT_EQ(mirrored.json()["tags"][0]["name"], "v1.0");
  // The test makes five refs requests, and only the one for the mirrored repository may reach the
  // hub's refs.
  EXPECT_EQ(hub().count(HubCall::Refs), 1);
}

}  // namespace

namespace {

// With the store gone, no route of these answers success (an empty list, a
// made-up record): each is a server error.
TEST_F(MetadataTest, AStoreThatCannotAnswerIsAServerError) {
  // Splits the address at its last colon: "localhost:9000" gives "localhost" and 9000. The proxy
  // is then given a numeric address in place of the name localhost.
  const auto colon = env_.host.rfind(':');
  std::string ip = env_.host.substr(0, colon);
  if (ip == "localhost") ip = "127.0.0.1";
  credtest::TcpProxy proxy(ip, std::stoi(env_.host.substr(colon + 1)));
  ASSERT_GT(proxy.port(), 0);
  createRepo("team/custom");
  putUploadRecord("models", "team/custom", "main", commit('c'), {{"a.txt", 1}});
  // Only the server goes through the proxy. The fixture's own client keeps its direct connection,
  // so records can be written above and TearDown can still delete them once the proxy is gone.
  startServer({{"VELMO_HOST", "127.0.0.1:" + std::to_string(proxy.port())}});
  // This 200 also shows that the path through the proxy works, so the errors below come from
  // stopping it.
  ASSERT_EQ(call("GET", "/api/models/team/custom/tree/main").status, 200);  // classified while the store answers

  proxy.stop();
  // Each request waits out the store client's retries; paths-info and refs
  // take the same paths as the tree and the list.
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/api/models"},
      {"GET", "/api/models/team/custom"},
      {"GET", "/api/models/team/custom/tree/main"},
  };
  // Any 5xx will do. A 200 with an empty list or a 404 would tell a client that the repository
  // does not exist, when the server merely could not look.
  for (const auto& [method, target] : requests) {
    auto a = call(method, target);
    EXPECT_GE(a.status, 500) << method << " " << target << ": " << a.body;
  }
}

}  // namespace
