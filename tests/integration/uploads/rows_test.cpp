// The answers of the upload, commit, repository and branch routes to bad
// input and missing records: each is a clear status that changes nothing.
#include <thread>

#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

// Adds nothing to the fixture. The tests start the server and create their repositories
// themselves, then run tables of requests. Rows are checked with EXPECT and print their name, so
// one wrong row does not hide the rows after it; ASSERT stands where later lines depend on the
// answer.
class UploadRowsTest : public uploadtest::UploadsTest {};

TEST_F(UploadRowsTest, RepositoryCreationAndYamlValidation) {
  startServer();
  auto made = createRepo("acme/demo", {{"visibility", "private"}, {"type", "model"}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The whole body is compared byte for byte, so key order and the final line feed are part of
  // what is checked, not just the values.
  EXPECT_EQ(made.body, R"({"private":true,"url":")" + baseUrl() + R"(/acme/demo","name":"acme/demo","id":"acme/demo"})" "\n");
  // A missing record is parsed as an empty object, so it shows up as failed comparisons below
  // instead of a parse exception that ends the test.
  auto record = nlohmann::json::parse(getObject("metadata/repos/models/acme/demo.json").value_or("{}"));
  EXPECT_EQ(record["id"], "acme/demo");
  EXPECT_EQ(record["private"], true);
  // The request said "model"; the record holds the plural, the same word that stands in the
  // record's key.
  EXPECT_EQ(record["type"], "models");
  // The boolean field works as well as "visibility" does above. This repository is also the second
  // key expected in the listing after the table.
  EXPECT_EQ(createRepo("acme/pub", {{"private", false}}).json()["private"], false);

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The last row needs acme/demo from the start of the test. The others name a repository that
  // does not exist yet, so 409 cannot take the place of their 400.
  const Case refused[] = {
      {"not JSON", "{", 400},
      {"private not a boolean", R"({"name":"n","organization":"o","private":"yes"})", 400},
      {"unknown visibility", R"({"name":"n","organization":"o","visibility":"secret"})", 400},
      {"a kind this server does not hold", R"({"name":"n","organization":"o","type":"space"})", 400},
      {"no name", R"({"organization":"o"})", 400},
      {"traversal in the name", R"({"name":"..","organization":"o"})", 400},
      {"an existing repository", R"({"name":"demo","organization":"acme"})", 409},
  };
  for (const auto& c : refused) {
    auto a = call("POST", "/api/repos/create", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Comparing the exact list, not looking for single keys, is what catches a row that was refused
  // but still left a record behind.
  EXPECT_EQ(listKeys("metadata/repos/"), std::vector<std::string>({"metadata/repos/models/acme/demo.json",
                                                                   "metadata/repos/models/acme/pub.json"}));
  EXPECT_EQ(listKeys("metadata/repo/"), std::vector<std::string>{});
  // The body has a name and an organization and none of the faults of the table, so 401 is about
  // the caller and not the input.
  EXPECT_EQ(call("POST", "/api/repos/create", R"({"name":"n","organization":"o"})", {}, false).status, 401);

  // "a: [b" is broken YAML and still gets valid:true: the route answers the same for whatever text
  // it is sent.
  for (const std::string body : {"", "a: [b", "anything"}) {
    auto v = call("POST", "/api/validate-yaml", body);
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "{\"errors\":[],\"valid\":true,\"warnings\":[]}\n");
  }
}

// The announcement stores nothing: it only says how each file travels.
TEST_F(UploadRowsTest, PreuploadModesAndRefusals) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  // Taken after the repository is created, because creation already writes objects under repos/.
  // The comparison at the end of the test then sees only what the announcements add.
  const auto before = listKeys("repos/");
  nlohmann::json body = {{"files",
                          {{{"path", "a.bin"}, {"size", 3}, {"sample", "x"}},
                           {{"path", "b.txt"}, {"size", 1}, {"uploadMode", "regular"}},
                           {{"path", "c.bin"}, {"size", 0}}}}};
  auto a = callJSON("POST", "/api/models/acme/demo/preupload/main", body);
  ASSERT_EQ(a.status, 201) << a.body;
  std::vector<std::string> modes;
  // The parsed answer gets a name so that the array the loop walks stays alive until the loop
  // ends.
  const auto answer = a.json();
  for (const auto& f : answer["files"]) modes.push_back(f["uploadMode"]);
  // Modes come back in the order of the request. a.bin has 3 bytes and asks for no mode, so it
  // goes as lfs; b.txt asked for regular; c.bin is empty and goes regular despite having the same
  // extension as a.bin.
  EXPECT_EQ(modes, (std::vector<std::string>{"lfs", "regular", "regular"}));

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  // Builds an announcement of one file. dump() escapes control characters, so the row with \x01 is
  // still valid JSON and is refused for its path, not for its syntax.
  auto withPath = [](std::string p) { return nlohmann::json{{"files", {{{"path", p}, {"size", 1}}}}}.dump(); };
  // Paths are judged after normalising: "./" becomes empty and "/./x" still starts with a slash.
  // The encoded ".." in the repository id is answered by a redirect, 301, not by 400. The last
  // body is 1048577 spaces, one over 1 MiB; it is no JSON either, so 413 shows that the size is
  // judged before the content.
  const Case refused[] = {
      {"not JSON", "/api/models/acme/demo/preupload/main", "{", 400},
      {"null", "/api/models/acme/demo/preupload/main", "null", 400},
      {"parent segment", "/api/models/acme/demo/preupload/main", withPath("../x"), 400},
      {"inner parent segment", "/api/models/acme/demo/preupload/main", withPath("a/../../b"), 400},
      {"dot segment", "/api/models/acme/demo/preupload/main", withPath("a/./b"), 400},
      {"empty segment", "/api/models/acme/demo/preupload/main", withPath("a//b"), 400},
      {"leading slash after normalising", "/api/models/acme/demo/preupload/main", withPath("/./x"), 400},
      {"control character", "/api/models/acme/demo/preupload/main", withPath("a\x01.bin"), 400},
      {"empty path", "/api/models/acme/demo/preupload/main", withPath("./"), 400},
      {"unknown type", "/api/spaces/acme/demo/preupload/main", withPath("a"), 400},
      {"traversal in the id", "/api/models/acme/%2E%2E/preupload/main", withPath("a"), 301},
      {"a repository nobody created", "/api/models/acme/nothing/preupload/main", withPath("a"), 404},
      {"a branch name git refuses", "/api/models/acme/demo/preupload/a..b", withPath("a"), 400},
      {"body too large", "/api/models/acme/demo/preupload/main", std::string((1 << 20) + 1, ' '), 413},
  };
  for (const auto& c : refused) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(listKeys("repos/"), before);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/preupload/main", withPath("a"), {}, false).status, 401);
}

// Every object asked for is answered; content the repository holds needs
// no upload, whatever path it was committed at.
TEST_F(UploadRowsTest, BatchAnswers) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content a{"a.bin", "aaa"}, b{"b.bin", "bbbb"};
  // The order matters: the batch hands out the upload actions, uploadAll follows them, and a
  // commit is refused when its content was never uploaded. Only b takes this way; a stays unknown
  // to the repository.
  uploadAll(batch("acme/demo", {b}), {b});
  ASSERT_EQ(commit("acme/demo", {b}).status, 200);

  auto up = batch("acme/demo", {a, b, {"stray.bin", "12345"}});
  ASSERT_EQ(up.status, 201) << up.body;
  // The object already held is still listed, only without an upload action, so three objects asked
  // for give three entries.
  ASSERT_EQ(up.json()["objects"].size(), 3u) << up.body;
  EXPECT_FALSE(actionOf(up, a.oid()).is_null());
  EXPECT_TRUE(actionOf(up, b.oid()).is_null());
  EXPECT_EQ(up.json()["transfer"], "basic");

  // Nothing was uploaded for a, yet the download batch as a whole is 200. "verify" is refused as
  // an operation, with the same object.
  EXPECT_EQ(batch("acme/demo", {a}, "main", "download").status, 200);
  EXPECT_EQ(batch("acme/demo", {a}, "main", "verify").status, 400);
  // The Hub's clients (which offer multipart): bounds of the whole batch.
  nlohmann::json huge = {{"operation", "upload"},
                         {"transfers", {"basic", "multipart"}},
                         {"objects", {{{"oid", std::string(64, 'a')}, {"size", 167772160001LL}}}}};
  // The object id is well formed, so the size alone brings the 413. The number does not fit 32
  // bits, hence the LL suffix.
  EXPECT_EQ(callJSON("POST", "/acme/demo.git/info/lfs/objects/batch", huge).status, 413);
  nlohmann::json notSha = {
      {"operation", "upload"}, {"transfers", {"basic", "multipart"}}, {"objects", {{{"oid", "h"}, {"size", 1}}}}};
  EXPECT_EQ(callJSON("POST", "/acme/demo.git/info/lfs/objects/batch", notSha).status, 400);
  EXPECT_EQ(call("POST", "/acme/demo.git/info/lfs/objects/batch", "{").status, 400);
  EXPECT_EQ(batch("acme/nothing", {a}).status, 404);
  EXPECT_EQ(call("POST", "/acme/demo.git/info/lfs/objects/batch", "{}", {}, false).status, 401);
  // Looks back over the whole test, so the accepted batches and the finished upload of b must have
  // left no key here either.
  EXPECT_TRUE(listKeys("incoming/").empty()) << "refused batches start no upload";
}

TEST_F(UploadRowsTest, UploadAndCompletionRows) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  base::Headers auth;
  auth.set("Authorization", "Bearer " + token());
  // The hash of the one byte that the PUT rows send. Body, object id and size=1 agree, so the row
  // for the unknown repository fails for the repository and not for its content.
  const std::string oid = base::sha256Hex("x");
  const auto held = listKeys("repos/models/acme/demo/objects/");  // the first commit's .gitattributes
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    int status;
  };
  // The rows carry a bearer token instead of a signature, so they get past authorization and fail
  // on their parameters. A token does not allow completing into the repository's objects directly:
  // that key is refused. The unknown upload uses a key in the incoming area, written with the
  // test's prefix, so only its uploadId is wrong.
  const Case rows[] = {
      {"an earlier version's upload path", "PUT", "/api/lfs/upload/models/acme/demo/main/a.txt", 400},
      {"an object id that is no sha256", "PUT", "/api/lfs/objects/models/acme/demo/abc?size=1", 400},
      {"a repository nobody created", "PUT", "/api/lfs/objects/models/acme/nothing/" + oid + "?size=1", 404},
      {"completion without its parameters", "POST", "/api/complete_multipart", 400},
      {"completion of another bucket", "POST", "/api/complete_multipart?bucket=other&prefix=x&uploadId=u&size=1", 400},
      {"completion of a key outside the repository's uploads", "POST",
       "/api/complete_multipart?type=models&repo=acme/demo&oid=" + oid + "&size=1&key=repos/models/acme/demo/objects/" +
           oid + "&uploadId=u",
       400},
      {"completion of an unknown upload", "POST",
       "/api/complete_multipart?type=models&repo=acme/demo&oid=" + oid + "&size=1&key=" + prefix_ +
           "/incoming/models/acme/demo/" + oid + "/n&uploadId=nope",
       400},
      {"completion by GET", "GET", "/api/complete_multipart", 405},
  };
  for (const auto& c : rows) {
    auto a = send(c.method, baseUrl() + c.url, std::string(c.method) == "PUT" ? "x" : "", auth);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_EQ(listKeys("repos/models/acme/demo/objects/"), held);
}

// A refused commit changes nothing: the branch keeps its head and its
// files.
TEST_F(UploadRowsTest, CommitRowsChangeNothing) {
  startServer();
  const Content f{"w.bin", "weights"};
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  // Uploaded but not committed: rows that use this object id have real content behind it and are
  // refused for their path or parent alone.
  uploadAll(batch("acme/demo", {f}), {f});
  const std::string head = call("GET", "/api/models/acme/demo/revision/main").json()["sha"];
  const std::string tree = call("GET", "/api/models/acme/demo/tree/main").body;

  const std::string header = R"({"key":"header","value":{"summary":"s"}})";
  // dump() without an indent writes no line breaks, so one call makes exactly one line of the
  // commit body; the callers add the line ends.
  auto line = [](const char* key, nlohmann::json value) { return nlohmann::json{{"key", key}, {"value", value}}.dump(); };
  // The size is fixed at 7, the length of "weights", and so fits f only.
  auto lfs = [&](std::string path, std::string oid) {
    return line("lfsFile", {{"path", path}, {"algo", "sha256"}, {"oid", oid}, {"size", 7}});
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Most rows begin with a valid header, so the line after it is what gets refused. The stale
  // parent is forty zeros, which is not the head of main, in front of a line that would otherwise
  // be accepted.
  const Case refused[] = {
      {"not JSON", header + "\n{", 400},
      {"no path", header + "\n" + line("file", {{"content", ""}}), 400},
      {"path normalising to empty", header + "\n" + line("file", {{"path", "./"}, {"content", ""}}), 400},
      {"no oid", header + "\n" + line("lfsFile", {{"path", "w.bin"}}), 400},
      {"an oid that is no sha256", header + "\n" + lfs("w.bin", "x"), 400},
      {"content never uploaded", header + "\n" + lfs("w.bin", std::string(64, 'e')), 400},
      {"parent segment", header + "\n" + lfs("a/../../w.bin", f.oid()), 400},
      {"control character", header + "\n" + lfs("w\x02.bin", f.oid()), 400},
      {"an unknown line key", header + "\n" + line("rename", {{"path", "w.bin"}}), 400},
      {"inline content that is not base64", header + "\n" + line("file", {{"path", "a"}, {"content", "***"}}), 400},
      {"deleting a file that is not there", header + "\n" + line("deletedFile", {{"path", "nothing"}}), 404},
      {"a stale parent", R"({"key":"header","value":{"summary":"s","parentCommit":")" + std::string(40, '0') +
                             R"("}})" "\n" + lfs("w.bin", f.oid()), 412},
  };
  for (const auto& c : refused) {
    auto a = commitRaw("acme/demo", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_EQ(commitRaw("other/repo", header).status, 404);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/commit/main", header, {}, false).status, 401);
  // Read again after the refusals: a row could answer with an error and still have moved the
  // branch, which its status alone would not show.
  EXPECT_EQ(call("GET", "/api/models/acme/demo/revision/main").json()["sha"], head);
  EXPECT_EQ(call("GET", "/api/models/acme/demo/tree/main").body, tree);

  // Accepted: CRLF line ends, a final line feed, a path normalised, inline
  // content, a later line for a path winning over an earlier one.
  const std::string body = header + "\r\n" + lfs("w.bin", f.oid()) + "\r\n" +
                           line("file", {{"path", "./w.bin"}, {"content", base::base64Encode("inline")}}) + "\n" +
                           line("file", {{"path", "new.txt"}, {"content", base::base64Encode("new")}}) + "\n";
  // The body names w.bin twice, first as the uploaded "weights", then as "./w.bin" with inline
  // content. Both normalise to one path and the later line wins, so the download below gives
  // "inline".
  auto ok = commitRaw("acme/demo", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(download("acme/demo", "main", "w.bin"), "inline");
  EXPECT_EQ(download("acme/demo", "main", "new.txt"), "new");
}

TEST_F(UploadRowsTest, BranchRows) {
  // The model is put on the fake hub before the server starts and is never created here, which
  // makes up/mirror the mirrored repository of the 403 row.
  hub().addModel("up/mirror");
  startServer();
  const Content f{"w.bin", "weights"};
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  uploadAll(batch("acme/demo", {f}), {f});
  auto c = commit("acme/demo", {f});
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string head = c.json()["commitOid"];

  // An empty body branches from main; the clients' "startingPoint" and the
  // older "revision" name a branch or a commit.
  auto dev = call("POST", "/api/models/acme/demo/branch/dev", "");
  ASSERT_EQ(dev.status, 201) << dev.body;
  // The commit above moved main past its first commit, so equality with its id shows that the
  // branch starts at the current head.
  EXPECT_EQ(dev.json()["sha"], head);
  // Needs dev from the step before: the starting point here is a branch name, while the next line
  // gives a commit id.
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/feature", {{"startingPoint", "dev"}}).status, 201);
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/pinned", {{"revision", head}}).status, 201);

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  // The name x is reused because no row may create it; if one did, later rows would meet an
  // existing branch. Forty times "e" has the form of a commit id but names no commit, hence 404
  // and not 400. The 409 row relies on dev from above.
  const Case refused[] = {
      {"an unknown commit", "/api/models/acme/demo/branch/x", R"({"startingPoint":")" + std::string(40, 'e') + "\"}", 404},
      {"an unknown branch", "/api/models/acme/demo/branch/x", R"({"startingPoint":"nobranch"})", 404},
      {"not JSON", "/api/models/acme/demo/branch/x", "{", 400},
      {"a revision that is not text", "/api/models/acme/demo/branch/x", R"({"revision":5})", 400},
      {"a name git refuses", "/api/models/acme/demo/branch/a..b", "", 400},
      {"an existing branch", "/api/models/acme/demo/branch/dev", "", 409},
      {"a mirrored repository", "/api/models/up/mirror/branch/x", "", 403},
      {"a repository nobody created", "/api/models/acme/nothing/branch/x", "", 404},
  };
  for (const auto& c : refused) {
    auto a = call("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_EQ(call("POST", "/api/models/acme/demo/branch/x", "", {}, false).status, 401);
  auto refs = call("GET", "/api/models/acme/demo/refs").json();
  // Four are main, dev, feature and pinned; a fifth would mean that a refused request had created
  // its branch.
  EXPECT_EQ(refs["branches"].size(), 4u) << refs;
}

}  // namespace
