#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "entities/lfs_batch.h"
#include "hub/capability.h"
#include "hub/commit_path.h"
#include "hub/lfs_actions.h"

namespace {

TEST(CommitPaths, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {" ./dir\\sub\\a.bin ", "dir/sub/a.bin"},
      {"././x", "x"},
      {".//x", "x"},
      {"/./x", "./x"},  // the "./" pass does not run again after the "/" pass
      {"./", ""},
      {".", ""},
      {"   ", ""},
      {"a/./b", "a/./b"},
      {"../x", "../x"},
      {"///a", "a"},
      {"models\\weights.bin", "models/weights.bin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hub::normalizeCommitPath(in), want) << base::quote(in);
}

TEST(CommitPaths, PathsThatCouldAddressOtherKeysAreRefused) {
  for (const char* ok : {"a.bin", "dir/sub/a.bin", "a b/c.txt", "..hidden", "x..y/z"})
    EXPECT_FALSE(hub::checkCommitPath(ok)) << ok;
  for (const char* bad : {"", "a//b", "/a", "a/", "../x", "a/../b", "a/./b", "./x", ".", "a\tb", "a\nb", "a\x7f"}) {
    base::Error err = hub::checkCommitPath(bad);
    ASSERT_TRUE(err) << base::quote(bad);
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument);
  }
}

entities::File file(std::string path, int64_t size, std::string oid = "") {
  entities::File f;
  f.Path = std::move(path);
  f.Size = size;
  f.Oid = std::move(oid);
  return f;
}

TEST(BatchPairing, ByOidFirstThenBySizeEachObjectOnce) {
  using Objects = std::vector<entities::LFSBatchReqObject>;
  using Want = std::vector<std::optional<size_t>>;
  struct Case {
    const char* name;
    std::vector<entities::File> files;
    Objects objects;
    Want want;
  };
  const Case cases[] = {
      {"distinct sizes pair by size", {file("a", 1), file("b", 2)}, Objects{{"y", 2}, {"x", 1}}, Want{1, 0}},
      {"same size, two objects: one each", {file("a", 5), file("b", 5)}, Objects{{"x", 5}, {"y", 5}}, Want{0, 1}},
      {"same size, one object: the first file only", {file("a", 5), file("b", 5)}, Objects{{"x", 5}},
       Want{0, std::nullopt}},
      {"a file carrying an object's id keeps it", {file("a", 5), file("b", 5, "y")}, Objects{{"x", 5}, {"y", 5}},
       Want{0, 1}},
      {"a file with an id goes after new files", {file("old", 5, "z"), file("new", 5)}, Objects{{"x", 5}},
       Want{std::nullopt, 0}},
      {"an id match needs no equal size", {file("a", 0, "x")}, Objects{{"x", 9}}, Want{0}},
      {"no match", {file("a", 3)}, Objects{{"x", 4}}, Want{std::nullopt}},
      {"no files", {}, Objects{{"x", 4}}, Want{}},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::pairBatchObjects(c.files, c.objects), c.want) << c.name;
}

TEST(UploadLinks, SignedLinksVerifyUntilTheyExpireAndOnlyAsSigned) {
  const std::string secret(32, 's');
  const auto now = std::chrono::system_clock::now();
  const std::string path = "/api/lfs/upload/models/o/n/main/a.bin";
  hub::LinkParams params{{"record", "main"}, {"oid", "abc"}, {"size", "5"}};
  hub::addLinkSignature(secret, "PUT", path, params, now + std::chrono::hours(24));
  EXPECT_FALSE(hub::verifyLink(secret, "PUT", path, params, now));

  auto refused = [&](hub::LinkParams p, std::string method, std::string at, std::chrono::hours later,
                     std::string key = std::string(32, 's')) {
    base::Error err = hub::verifyLink(key, method, at, p, now + later);
    return err && err.code() == base::Code::kUnauthenticated ? err.text() : std::string("accepted");
  };
  using std::chrono::hours;
  EXPECT_EQ(refused(params, "PUT", path, hours(25)), "upload link expired");
  EXPECT_EQ(refused(params, "POST", path, hours(0)), "invalid upload link signature");
  EXPECT_EQ(refused(params, "PUT", path + "x", hours(0)), "invalid upload link signature");
  EXPECT_EQ(refused(params, "PUT", path, hours(0), std::string(32, 't')), "invalid upload link signature");
  for (const char* name : {"record", "oid", "size", "expires"}) {
    auto changed = params;
    changed[name] += "1";
    EXPECT_EQ(refused(changed, "PUT", path, hours(0)), "invalid upload link signature") << name;
  }
  auto unsigned_ = params;
  unsigned_.erase("signature");
  EXPECT_EQ(refused(unsigned_, "PUT", path, hours(0)), "missing upload link signature");
  // Fields are length-prefixed: moving text from one field to the next
  // does not keep the signature.
  EXPECT_NE(hub::signLink(secret, "PUT", "/a", {{"k", "bc"}}), hub::signLink(secret, "PUT", "/a", {{"k", "b"}, {"kc", ""}}));
}

TEST(LfsBatchRecords, RequestDecodingAndAnswerForm) {
  auto req = entities::lfsBatchRequestFromJSON(nlohmann::json::parse(
      R"({"operation":"upload","transfers":["basic","multipart"],"ref":{"name":"main"},
          "objects":[{"oid":"x","size":3}],"hash_algo":"sha256","extra":1})"));
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->Ref.Name, "main");
  ASSERT_EQ(req->Objects.size(), 1u);
  EXPECT_EQ(req->Objects[0].Size, 3);
  EXPECT_FALSE(entities::lfsBatchRequestFromJSON(nlohmann::json::parse(R"({"objects":[{"size":"3"}]})")));
  EXPECT_FALSE(entities::lfsBatchRequestFromJSON(nlohmann::json::parse("null")));

  entities::LFSBatchResponse answer;
  EXPECT_EQ(entities::toJSON(answer).dump(), R"({"transfer":"multipart","objects":null,"hash_algo":""})");
  entities::LFSBatchRespObject ok{"x", 3, true, std::nullopt, {}};
  ok.Actions.Upload = entities::LFSBatchAction{"h", 86400, {{"x-commit-id", "c"}, {"Authorization", "a"}}};
  entities::LFSBatchRespObject failed{"y", 4, true, entities::LFSBatchRespError{500, "m"}, {}};
  answer.Objects = {ok, failed};
  EXPECT_EQ(entities::toJSON(answer).dump(),
            R"({"transfer":"multipart","objects":[)"
            R"({"oid":"x","size":3,"authenticated":true,"actions":{"upload":{"href":"h","expires_in":86400,)"
            R"("header":{"Authorization":"a","x-commit-id":"c"}}}},)"
            R"({"oid":"y","size":4,"authenticated":true,"error":{"code":500,"message":"m"},"actions":{}}],)"
            R"("hash_algo":""})");
}

}  // namespace
