// The answers of the upload, commit, repository and branch routes to bad
// input and missing records: each is a clear status that changes nothing.
#include <thread>

#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

class UploadRowsTest : public uploadtest::UploadsTest {};

TEST_F(UploadRowsTest, RepositoryCreationAndYamlValidation) {
  startServer();
  auto made = createRepo("acme/demo", {{"visibility", "private"}, {"type", "model"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"private":"true","url":")" + baseUrl() + R"(/acme/demo","id":"acme/demo"})" + "\n");
  EXPECT_EQ(getObject("metadata/repo/acme/demo.json"), R"({"id":"acme/demo","private":true})");
  EXPECT_EQ(createRepo("acme/pub", {{"private", false}}).json()["private"], "false");

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case refused[] = {
      {"not JSON", "{", 400},
      {"private not a boolean", R"({"name":"n","organization":"o","private":"yes"})", 400},
      {"unknown visibility", R"({"name":"n","organization":"o","visibility":"secret"})", 400},
      {"a kind this server does not hold", R"({"name":"n","organization":"o","type":"space"})", 400},
      {"no organization", R"({"name":"n"})", 400},
      {"traversal in the name", R"({"name":"..","organization":"o"})", 400},
  };
  for (const auto& c : refused) {
    auto a = call("POST", "/api/repos/create", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_EQ(listKeys("metadata/repo/"), std::vector<std::string>({"metadata/repo/acme/demo.json",
                                                                  "metadata/repo/acme/pub.json"}));
  EXPECT_EQ(call("POST", "/api/repos/create", R"({"name":"n","organization":"o"})", {}, false).status, 401);

  for (const std::string body : {"", "a: [b", "anything"}) {
    auto v = call("POST", "/api/validate-yaml", body);
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "{\"errors\":[],\"valid\":true,\"warnings\":[]}\n");
  }
}

TEST_F(UploadRowsTest, PreuploadRecordsAndRefusals) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  nlohmann::json body = {{"files",
                          {{{"path", "a.bin"}, {"size", 3}, {"sample", "x"}},
                           {{"path", "b.txt"}, {"size", 1}, {"uploadMode", "regular"}},
                           {{"path", "c.bin"}, {"size", 2}, {"oid", "o1"}}}},
                         {"commitID", std::string(40, 'A')}};
  auto a = callJSON("POST", "/api/models/acme/demo/preupload/main", body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json()["commitID"], std::string(40, 'A'));  // kept: already a commit id
  EXPECT_EQ(a.json()["files"][1]["uploadMode"], "regular");
  // Same path and oid: not added again; same path with another oid: added.
  body["files"] = {{{"path", "c.bin"}, {"size", 2}, {"oid", "o1"}}, {{"path", "c.bin"}, {"size", 2}, {"oid", "o2"}}};
  auto b = callJSON("POST", "/api/models/acme/demo/preupload/main", body);
  ASSERT_EQ(b.status, 201);
  EXPECT_EQ(b.json()["files"].size(), 4u);
  EXPECT_EQ(b.json(), record("acme/demo"));

  const auto before = record("acme/demo");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  auto withPath = [](std::string p) { return nlohmann::json{{"files", {{{"path", p}, {"size", 1}}}}}.dump(); };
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
      {"body too large", "/api/models/acme/demo/preupload/main", std::string((1 << 20) + 1, ' '), 413},
  };
  for (const auto& c : refused) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(record("acme/demo"), before);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/preupload/main", withPath("a"), {}, false).status, 401);
}

TEST_F(UploadRowsTest, BatchAnswers) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content a{"a.bin", "aaa"}, b{"b.bin", "bbbb"};
  ASSERT_EQ(preupload("acme/demo", {a, b}).status, 201);
  putObject("models/acme/demo/main/b.bin", b.bytes);

  auto up = batch("acme/demo", {a, b, {"stray.bin", "12345"}});
  ASSERT_EQ(up.status, 201) << up.body;
  // b is stored already and the stray object pairs with no file: only a.
  ASSERT_EQ(up.json()["objects"].size(), 1u) << up.body;
  EXPECT_EQ(up.json()["objects"][0]["oid"], a.oid());
  EXPECT_EQ(record("acme/demo")["files"][1]["oid"], b.oid());

  auto verify = batch("acme/demo", {a}, "main", "verify");
  EXPECT_EQ(verify.status, 201);
  EXPECT_EQ(verify.body, R"({"transfer":"multipart","objects":null,"hash_algo":"sha_256"})" "\n");
  EXPECT_EQ(batch("acme/demo", {a}, "main", "download").status, 501);
  auto noAlgo = callJSON("POST", "/acme/demo.git/info/lfs/objects/batch", {{"operation", "upload"}});
  EXPECT_EQ(noAlgo.json()["hash_algo"], "");
  EXPECT_EQ(noAlgo.json()["objects"], nlohmann::json::array());

  // An object beyond 10,000 parts of 16 MiB gets an error entry.
  nlohmann::json huge = {{"operation", "upload"},
                         {"ref", {{"name", "main"}}},
                         {"objects", {{{"oid", "h"}, {"size", 167772160001LL}}}}};
  ASSERT_EQ(callJSON("POST", "/api/models/acme/demo/preupload/main",
                     {{"files", {{{"path", "huge.bin"}, {"size", 167772160001LL}}}}})
                .status,
            201);
  auto tooLarge = callJSON("POST", "/acme/demo.git/info/lfs/objects/batch", huge);
  ASSERT_EQ(tooLarge.json()["objects"].size(), 1u) << tooLarge.body;
  EXPECT_EQ(tooLarge.json()["objects"][0]["error"]["code"], 500);
  EXPECT_TRUE(tooLarge.json()["objects"][0]["error"]["message"].get<std::string>().starts_with(
      "error preparing upload url"));
  EXPECT_EQ(tooLarge.json()["objects"][0]["actions"], nlohmann::json::object());

  EXPECT_EQ(call("POST", "/acme/demo.git/info/lfs/objects/batch", "{").status, 400);
  EXPECT_EQ(batch("acme/demo", {a}, "nobranch").status, 500);
  EXPECT_EQ(batch("acme/demo", {a}, "..").status, 400);
  EXPECT_EQ(call("POST", "/acme/demo.git/info/lfs/objects/batch", "{}", {}, false).status, 401);
}

TEST_F(UploadRowsTest, UploadAndCompletionRows) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  base::Headers auth;
  auth.set("Authorization", "Bearer " + token());
  // No record for the revision.
  auto noRecord = send("PUT", baseUrl() + "/api/lfs/upload/models/acme/demo/main/a.txt", "x", auth);
  EXPECT_EQ(noRecord.status, 500);
  EXPECT_TRUE(noRecord.json()["error"].get<std::string>().starts_with("failed getting upload info")) << noRecord.body;
  // Unknown upload and another bucket.
  auto unknown = send("POST", baseUrl() + "/api/complete_multipart?bucket=" + env_.bucket + "&prefix=x&uploadId=nope",
                      "", auth);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.json()["error"].get<std::string>().starts_with("failed listing object parts")) << unknown.body;
  EXPECT_EQ(send("POST", baseUrl() + "/api/complete_multipart?bucket=other&prefix=x&uploadId=u", "", auth).status,
            400);
  EXPECT_EQ(send("GET", baseUrl() + "/api/complete_multipart").status, 405);
}

TEST_F(UploadRowsTest, CommitRowsChangeNothing) {
  startServer();
  const Content f{"w.bin", "weights"};
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  ASSERT_EQ(preupload("acme/demo", {f}).status, 201);
  uploadAll(batch("acme/demo", {f}), {f});
  const auto recordBefore = record("acme/demo");
  const auto infoBefore = resourceInfo("acme/demo");
  ASSERT_FALSE(infoBefore.is_null());

  const std::string header = R"({"key":"header","value":{"summary":"s"}})";
  auto line = [](const char* key, nlohmann::json value) { return nlohmann::json{{"key", key}, {"value", value}}.dump(); };
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  const Case refused[] = {
      {"not JSON", header + "\n{", 400, "internal error"},
      {"empty line between lines", header + "\n\n" + line("lfsFile", {{"path", "w.bin"}, {"oid", "x"}}), 400,
       "internal error"},
      {"no path", header + "\n" + line("file", {{"oid", "x"}}), 400, "invalid json missing path"},
      {"path normalising to empty", header + "\n" + line("file", {{"path", "./"}, {"oid", "x"}}), 400,
       "invalid json missing path"},
      {"no oid", header + "\n" + line("lfsFile", {{"path", "w.bin"}}), 400, "invalid json missing oid"},
      {"parent segment", header + "\n" + line("lfsFile", {{"path", "a/../../w.bin"}, {"oid", "x"}}), 400,
       "invalid path"},
      {"control character", header + "\n" + line("lfsFile", {{"path", "w\x02.bin"}, {"oid", "x"}}), 400,
       "invalid path"},
      {"a line over 64 KiB", header + "\n" + line("lfsFile", {{"path", "w.bin"}, {"oid", std::string(70000, 'o')}}),
       400, "commit line longer than 65536 bytes"},
  };
  for (const auto& c : refused) {
    auto a = commitRaw("acme/demo", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_TRUE(a.json()["error"].get<std::string>().starts_with(c.message)) << c.name << ": " << a.body;
  }
  EXPECT_EQ(commitRaw("other/repo", header).status, 500);  // no upload record
  EXPECT_EQ(call("POST", "/api/models/acme/demo/commit/main", header, {}, false).status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // any background write would have landed
  EXPECT_EQ(record("acme/demo"), recordBefore);
  EXPECT_EQ(resourceInfo("acme/demo"), infoBefore);

  // Accepted: CRLF line ends, a final line feed, blobId without oid, a line
  // for a path not announced, a deletion (no effect), a later line winning.
  const std::string body = header + "\r\n" + line("lfsFile", {{"path", "w.bin"}, {"oid", "first"}}) + "\r\n" +
                           line("lfsFile", {{"path", "./w.bin"}, {"oid", f.oid()}}) + "\n" +
                           line("file", {{"path", "new.txt"}, {"blobId", "b1"}}) + "\n" +
                           line("deletedFile", {{"path", "w.bin"}}) + "\n";
  auto ok = commitRaw("acme/demo", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(eventually([&] { return resourceInfo("acme/demo").contains("siblings"); }));
  EXPECT_EQ(resourceInfo("acme/demo")["siblings"],
            (nlohmann::json{{{"rfilename", "w.bin"}, {"size", 7}, {"blob_id", f.oid()}},
                            {{"rfilename", "new.txt"}, {"size", 0}, {"blob_id", "b1"}}}));
}

TEST_F(UploadRowsTest, Branches) {
  hub().addModel("up/mirror");
  startServer();
  const Content f{"w.bin", "weights"};
  ASSERT_EQ(uploadFlow("acme/demo", {f}).status, 200);
  const std::string commitID = record("acme/demo")["commitID"];

  auto dev = call("POST", "/api/models/acme/demo/branch/dev", "");  // empty body: from main
  ASSERT_EQ(dev.status, 201) << dev.body;
  EXPECT_EQ(dev.body, R"({"ok":true,"revision":"dev","sha":")" + commitID + "\"}\n");
  EXPECT_EQ(record("acme/demo", "dev")["commitID"], commitID);
  EXPECT_EQ(resourceInfo("acme/demo", "dev")["revision"], "dev");
  EXPECT_EQ(resourceInfo("acme/demo", "dev")["sha"], commitID);
  // The clients' "startingPoint", a commit id as source.
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/feature", {{"startingPoint", "dev"}}).status, 201);
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/pinned", {{"revision", commitID}}).status, 201);

  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/x", {{"revision", std::string(40, 'e')}}).status, 404);
  EXPECT_EQ(callJSON("POST", "/api/models/acme/demo/branch/x", {{"revision", "nobranch"}}).status, 404);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/branch/x", "{").status, 400);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/branch/x", R"({"revision":5})").status, 400);
  EXPECT_EQ(call("POST", "/api/models/up/mirror/branch/x", "").status, 405);
  EXPECT_EQ(call("POST", "/api/models/acme/demo/branch/x", "", {}, false).status, 401);
  EXPECT_FALSE(exists("metadata/upload/models/acme/demo/x.json"));
}

}  // namespace
