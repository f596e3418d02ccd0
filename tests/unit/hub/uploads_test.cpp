/*
 * Checks two parts of an LFS upload without a server: the signature on an upload link, and the
 * JSON of the batch call. For links, one parameter map is signed in place and then verified
 * against variants that each differ in one respect, with the time passed in so that expiry needs
 * no waiting. For the batch call, a request is decoded from JSON and answers built in memory are
 * compared as exact text.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "entities/lfs_batch.h"
#include <nlohmann/json.hpp>

#include "hub/capability.h"

namespace {

TEST(UploadLinks, SignedLinksVerifyUntilTheyExpireAndOnlyAsSigned) {
  const std::string secret(32, 's');
  const auto now = std::chrono::system_clock::now();
  const std::string path = "/api/lfs/upload/models/o/n/main/a.bin";
  hub::LinkParams params{{"record", "main"}, {"oid", "abc"}, {"size", "5"}};
  // Writes into params: the map gains "expires" and "signature", which the checks below change or
  // remove.
  hub::addLinkSignature(secret, "PUT", path, params, now + std::chrono::hours(24));
  EXPECT_FALSE(hub::verifyLink(secret, "PUT", path, params, now));

  // Gives the refusal's text just when its code is kUnauthenticated. Success and an error of
  // another code both read "accepted", so either one fails the comparisons below.
  auto refused = [&](hub::LinkParams p, std::string method, std::string at, std::chrono::hours later,
                     std::string key = std::string(32, 's')) {
    base::Error err = hub::verifyLink(key, method, at, p, now + later);
    return err && err.code() == base::Code::kUnauthenticated ? err.text() : std::string("accepted");
  };
  using std::chrono::hours;
  // The link was signed for 24 hours, so at 25 its signature still matches and the refusal names
  // the expiry instead.
  EXPECT_EQ(refused(params, "PUT", path, hours(25)), "upload link expired");
  EXPECT_EQ(refused(params, "POST", path, hours(0)), "invalid upload link signature");
  EXPECT_EQ(refused(params, "PUT", path + "x", hours(0)), "invalid upload link signature");
  EXPECT_EQ(refused(params, "PUT", path, hours(0), std::string(32, 't')), "invalid upload link signature");
  // "expires" is covered by the signature too: changing it is refused as a bad signature, so a
  // holder cannot prolong a link. "size" goes from "5" to "51" here.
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
  // The unknown member "extra" is ignored, while a size sent as the string "3" is refused further
  // down.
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
  // An answer whose objects were not set writes null, not an empty array, and its transfer is
  // "multipart" by default.
  EXPECT_EQ(entities::toJSON(answer).dump(), R"({"transfer":"multipart","objects":null,"hash_algo":""})");
  entities::LFSBatchRespObject ok{"x", 3, true, std::nullopt, {}};
  // The headers are listed with x-commit-id first but are expected in sorted order, Authorization
  // first.
  ok.Actions.Upload = entities::LFSBatchAction{"h", 86400, {{"x-commit-id", "c"}, {"Authorization", "a"}}};
  entities::LFSBatchRespObject failed{"y", 4, true, entities::LFSBatchRespError{500, "m"}, {}};
  answer.Objects = {ok, failed};
  // Compared as text, so member order counts. The object without an error omits "error", and the
  // failed one omits "actions".
  EXPECT_EQ(entities::toJSON(answer).dump(),
            R"({"transfer":"multipart","objects":[)"
            R"({"oid":"x","size":3,"authenticated":true,"actions":{"upload":{"href":"h","expires_in":86400,)"
            R"("header":{"Authorization":"a","x-commit-id":"c"}}}},)"
            R"({"oid":"y","size":4,"authenticated":true,"error":{"code":500,"message":"m"}}],)"
            R"("hash_algo":""})");
}

}  // namespace
