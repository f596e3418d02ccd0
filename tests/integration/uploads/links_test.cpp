// The two routes reached without a token: only a valid signed link (or a
// bearer token) passes; the single-part PUT takes exactly the signed size,
// and content that does not match its object id is refused by the store;
// a completion never completes from a partial or disagreeing part list.
// Content is kept under its sha256.
#include "hub/capability.h"
#include "s3/encode.h"
#include "web/url.h"
#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"

namespace {

using uploadtest::Content;

class UploadLinkTest : public uploadtest::UploadsTest {
 protected:
  // A custom repository with the files batched; returns the batch answer.
  static std::string contentKey(const std::string& oid) { return "repos/models/acme/links/objects/" + oid; }

  hubtest::Answer prepared(const std::vector<Content>& files) {
    EXPECT_EQ(createRepo("acme/links").status, 200);
    auto b = batch("acme/links", files);
    EXPECT_EQ(b.status, 201) << b.body;
    return b;
  }

  // The href with its query parameters replaced (or removed when empty),
  // signed again with `secret` unless `resign` is false.
  static std::string rewrite(const std::string& href, std::map<std::string, std::string> changes, bool resign,
                             const std::string& secret, const std::string& method, std::chrono::seconds expiresIn) {
    auto q = href.find('?');
    const std::string base = href.substr(0, q);
    hub::LinkParams params;
    for (const auto& [k, v] : web::parseQuery(href.substr(q + 1))) params[k] = v;
    for (const auto& [k, v] : changes) {
      if (v.empty()) params.erase(k);
      else params[k] = v;
    }
    if (resign) {
      auto pathStart = base.find('/', base.find("://") + 3);
      std::string path;
      base::percentDecode(base.substr(pathStart), path);
      hub::addLinkSignature(secret, method, path, params, std::chrono::system_clock::now() + expiresIn);
    }
    s3::QueryValues query;
    for (const auto& [k, v] : params) query[k] = {v};
    return base + "?" + s3::QueryEncode(query);
  }
};

TEST_F(UploadLinkTest, UploadAndCompletionRefuseMissingWrongAndExpiredSignatures) {
  startServer();
  const Content small{"a.txt", "hello"};
  const Content large{"b.bin", testsupport::generatedBytes((16 << 20) + 1, 5)};
  auto b = prepared({small, large});
  const std::string put = actionOf(b, small.oid())["href"];
  auto multi = actionOf(b, large.oid());
  const std::string done = multi["href"];
  const std::string secret = linkSecret();
  using std::chrono::hours;

  struct Case {
    const char* name;
    std::string url;
  };
  const Case refused[] = {
      {"upload unsigned", rewrite(put, {{"signature", ""}, {"expires", ""}}, false, secret, "PUT", hours(1))},
      {"upload wrong signature", rewrite(put, {{"signature", std::string(64, '0')}}, false, secret, "PUT", hours(1))},
      {"upload size changed", rewrite(put, {{"size", "4"}}, false, secret, "PUT", hours(1))},
      {"upload expired", rewrite(put, {}, true, secret, "PUT", -std::chrono::seconds(10))},
      {"upload signed by another key", rewrite(put, {}, true, std::string(32, 'k'), "PUT", hours(1))},
      {"upload link of other content",
       rewrite(put, {}, true, secret, "PUT", hours(1)).replace(put.find(small.oid()), 64, std::string(64, 'c'))},
      {"completion unsigned", rewrite(done, {{"signature", ""}}, false, secret, "POST", hours(1))},
      {"completion of another upload", rewrite(done, {{"uploadId", "other"}}, false, secret, "POST", hours(1))},
      {"completion expired", rewrite(done, {}, true, secret, "POST", -std::chrono::seconds(10))},
  };
  for (const auto& c : refused) {
    const bool isPut = std::string(c.name).starts_with("upload");
    auto a = send(isPut ? "PUT" : "POST", c.url, isPut ? small.bytes : "{}");
    EXPECT_EQ(a.status, 401) << c.name << ": " << a.body;
  }
  EXPECT_FALSE(exists(contentKey(small.oid())));
  EXPECT_FALSE(exists(contentKey(std::string(64, 'c'))));

  // A link made by the server's key with a later expiry is as good as its
  // own; and a bearer token passes without any signature.
  EXPECT_EQ(send("PUT", rewrite(put, {}, true, secret, "PUT", hours(1)), small.bytes).status, 200);
  base::Headers auth;
  auth.set("Authorization", "Bearer hf_" + token());
  auto unsignedDone = rewrite(done, {{"signature", ""}, {"expires", ""}}, false, secret, "POST", hours(1));
  putParts(multi, large.bytes, {1, 2});
  auto a = send("POST", unsignedDone, "", auth);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(exists(contentKey(large.oid())));
}

TEST_F(UploadLinkTest, SinglePartTakesExactlyTheSignedSizeAndContentMatchingItsOid) {
  startServer();
  const Content f{"a.txt", "hello"};
  const std::string href = actionOf(prepared({f}), f.oid())["href"];

  auto more = send("PUT", href, "hello!");
  EXPECT_EQ(more.status, 413) << more.body;
  auto less = send("PUT", href, "hell");
  EXPECT_EQ(less.status, 400) << less.body;
  auto chunked = send("PUT", href, f.bytes, {}, -1);  // no Content-Length
  EXPECT_EQ(chunked.status, 411) << chunked.body;
  auto wrong = send("PUT", href, "HELLO");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_NE(wrong.body.find("content does not match its object ID"), std::string::npos) << wrong.body;
  EXPECT_FALSE(exists(contentKey(f.oid())));

  EXPECT_EQ(send("PUT", href, f.bytes).status, 200);
  EXPECT_EQ(getObject(contentKey(f.oid())), f.bytes);
  // Overwriting with wrong content leaves the stored object as it was.
  EXPECT_EQ(send("PUT", href, "jello").status, 400);
  EXPECT_EQ(getObject(contentKey(f.oid())), f.bytes);

  // With a token and no link the bound is the single-part maximum.
  base::Headers auth;
  auth.set("Authorization", "Bearer " + token());
  auto bare = href.substr(0, href.find('?'));
  EXPECT_EQ(send("PUT", bare, std::string((16 << 20) + 1, 'x'), auth).status, 413);
  EXPECT_EQ(send("PUT", bare, f.bytes, auth).status, 200);
}

TEST_F(UploadLinkTest, CompletionNeverCompletesFromAPartialOrDisagreeingPartList) {
  startServer();
  const Content f{"big.bin", testsupport::generatedBytes((32 << 20) + 7, 11)};
  auto action = actionOf(prepared({f}), f.oid());
  ASSERT_FALSE(action.is_null());

  // Part 1 alone: no gap, but short of the object's size (and no part
  // list in the body to compare with).
  auto parts = putParts(action, f.bytes, {1});
  auto shortOne = send("POST", action["href"], "");
  EXPECT_EQ(shortOne.status, 400) << shortOne.body;
  // Parts 1 and 3: the store's listing has a gap.
  parts.push_back(putParts(action, f.bytes, {3})[0]);
  auto gap = complete(action, f.oid(), parts);
  EXPECT_EQ(gap.status, 400) << gap.body;
  EXPECT_FALSE(exists(contentKey(f.oid())));

  // All three in the store, but the client lists another ETag for one
  // part, or fewer parts.
  parts.push_back(putParts(action, f.bytes, {2})[0]);
  nlohmann::json disagreeing = parts;
  disagreeing[2]["etag"] = "\"0123\"";
  EXPECT_EQ(complete(action, f.oid(), disagreeing).status, 400);
  nlohmann::json fewer = nlohmann::json::array({parts[0], parts[2]});
  EXPECT_EQ(complete(action, f.oid(), fewer).status, 400);
  EXPECT_FALSE(exists(contentKey(f.oid())));

  nlohmann::json listed = parts;
  auto ok = complete(action, f.oid(), listed);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto stored = getObject(contentKey(f.oid()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::sha256Hex(*stored), f.oid());
}

}  // namespace
