// Object ids: the hex form both ways, and the inputs a parser must refuse.
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "git/oid.h"

namespace {

TEST(GitOid, HexRoundTripOrderingAndHashing) {
  auto a = git::Oid::parse("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(a->bytes[0], 0xe6);
  auto upper = git::Oid::parse("E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *a);
  EXPECT_FALSE(git::Oid::parse("E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391", true));

  auto raw = git::Oid::fromRaw(a->raw());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, *a);
  EXPECT_FALSE(git::Oid::fromRaw(a->raw().substr(1)));

  auto b = git::Oid::parse("e69de29bb2d1d6434b8b29ae775ad8c2e48c5392");
  ASSERT_TRUE(b);
  EXPECT_LT(*a, *b);
  EXPECT_TRUE(git::Oid{}.isZero());
  EXPECT_FALSE(a->isZero());
  std::unordered_set<git::Oid> set{*a, *b, *a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(GitOid, ParseRefusesMalformedHex) {
  const char* cases[] = {
      "",
      "e69de29bb2d1d6434b8b29ae775ad8c2e48c539",    // 39 digits
      "e69de29bb2d1d6434b8b29ae775ad8c2e48c53911",  // 41
      "g69de29bb2d1d6434b8b29ae775ad8c2e48c5391",   // not hex
      "e69de29bb2d1d6434b8b29ae775ad8c2e48c539 ",
      "-69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
  };
  for (const char* c : cases) {
    auto r = git::Oid::parse(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << c;
  }
}

}  // namespace
