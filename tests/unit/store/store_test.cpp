// The store room's pure parts: deletion marks, public hosts of links, and
// the in-memory bucket the other modules' tests stand on (it must keep the
// store's rules, or those tests prove nothing).
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/memory_bucket.h"

namespace {

TEST(DeletionMarks, ARepositorysPrefixHoldsItsKeysOnly) {
  store::DeletionMarks marks;
  marks.mark({"models/owner/name/", ""});
  struct {
    const char* key;
    bool want;
  } cases[] = {
      {"models/owner/name/main/a.bin", true},
      // A repository whose name begins alike is another repository.
      {"models/owner/name2/main/a.bin", false},
      {"models/owner/name", false},
      {"datasets/owner/name/main/a.bin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(marks.covers(c.key), c.want) << c.key;

  // A released mark stays for the linger time; marking again (a repeated
  // deletion) holds it until that one releases it.
  marks.release({"models/owner/name/"}, std::chrono::milliseconds(0));
  marks.mark({"models/owner/name/"});
  EXPECT_TRUE(marks.covers("models/owner/name/main/a.bin"));
  marks.release({"models/owner/name/"}, std::chrono::milliseconds(50));
  EXPECT_TRUE(marks.covers("models/owner/name/main/a.bin")) << "released marks linger";
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  for (const auto& c : cases) EXPECT_FALSE(marks.covers(c.key)) << c.key;
}

TEST(StoreLinks, PublicHostReplacement) {
  EXPECT_EQ(store::withPublicHost("http://127.0.0.1:7480/b/k?X-Amz-Signature=abc", "files.example.org"),
            "http://files.example.org/b/k?X-Amz-Signature=abc");
  EXPECT_EQ(store::withPublicHost("https://store:443/b/k", "pub:8443"), "https://pub:8443/b/k");
  EXPECT_EQ(store::unquoteETag("\"abc\""), "abc");
  EXPECT_EQ(store::unquoteETag("abc"), "abc");
}

TEST(MemoryBucket, KeepsTheStoresRules) {
  testsupport::MemoryBucket b;
  const auto& ctx = base::Context::SharedBackground();
  auto when = [](store::Precondition p) {
    store::WriteOptions o;
    o.precondition = std::move(p);
    return o;
  };
  auto first = b.write(ctx, "k", "one", when(store::Precondition::absent()));
  ASSERT_TRUE(first);
  auto again = b.write(ctx, "k", "two", when(store::Precondition::absent()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), base::Code::kFailedPrecondition);
  EXPECT_FALSE(b.write(ctx, "k", "two", when(store::Precondition::matches("\"nope\""))));
  EXPECT_TRUE(b.write(ctx, "k", "two", when(store::Precondition::matches("\"" + first->etag + "\""))));
  EXPECT_EQ(b.bytes("k"), "two");

  store::WriteOptions hashed;
  hashed.contentSha256 = base::sha256Hex("right");
  EXPECT_TRUE(b.write(ctx, "h", "right", hashed));
  auto wrong = b.write(ctx, "h2", "wrong", hashed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(store::errContentHashMismatch()));
  EXPECT_FALSE(b.has("h2"));

  auto missing = b.read(ctx, "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);

  b.setFaults([](std::string_view op, const std::string&) {
    return op == "list" ? base::Errorf("SlowDown", base::Code::kUnavailable) : base::Error();
  });
  auto listing = b.list(ctx, {"", true, {}});
  auto entry = listing->next();
  ASSERT_FALSE(entry) << "a failed listing is an error, never an empty one";
  EXPECT_EQ(entry.error().code(), base::Code::kUnavailable);
}

}  // namespace

namespace {

// The versions of one key leave out longer keys that share it as a prefix,
// before and after it in key order alike.
TEST(KeyVersions, OnlyTheKeyItself) {
  testsupport::MemoryBucket b;
  for (const char* k : {"p/h", "p/h/x", "p/h-2", "p/ha", "p/g"}) b.putRaw(k, k);
  std::vector<std::string> got;
  auto listing = b.listKeyVersions(base::Context::SharedBackground(), "p/h", 2);
  for (auto v = listing->next(); v && *v; v = listing->next()) got.push_back((*v)->key);
  EXPECT_EQ(got, std::vector<std::string>{"p/h"});
}

TEST(ReadHead, FirstBytesOfLongerObjectsAllOfShorterOnes) {
  testsupport::MemoryBucket bucket;
  const auto& ctx = base::Context::SharedBackground();
  ASSERT_TRUE(bucket.write(ctx, "long", std::string(100, 'a') + "tail", {}));
  ASSERT_TRUE(bucket.write(ctx, "short", "abc", {}));
  ASSERT_TRUE(bucket.write(ctx, "empty", "", {}));
  EXPECT_EQ(*store::readHead(bucket, ctx, "long", 100), std::string(100, 'a'));
  EXPECT_EQ(*store::readHead(bucket, ctx, "short", 100), "abc");
  EXPECT_EQ(*store::readHead(bucket, ctx, "empty", 100), "");
  auto missing = store::readHead(bucket, ctx, "none", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);
}

}  // namespace
