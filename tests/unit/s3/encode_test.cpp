/*
 * Pins the percent-encoding of object paths and of query strings: both escape UTF-8 byte by byte
 * in uppercase hex, and a slash survives only in a path.
 */
#include <gtest/gtest.h>

#include "s3/encode.h"

namespace {

TEST(Encode, EncodePath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain/key-1_2.~", "plain/key-1_2.~"},
      {"a b/c", "a%20b/c"},
      {"ü/ñ", "%C3%BC/%C3%B1"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {"a+b=c&d?e#f%g", "a%2Bb%3Dc%26d%3Fe%23f%25g"},
      {"line\r\nbreak", "line%0D%0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::EncodePath(c.in), c.want) << c.in;
}

TEST(Encode, QueryEncode) {
  EXPECT_EQ(s3::QueryEncode({}), "");
  EXPECT_EQ(s3::QueryEncode({{"prefix", {"x/y"}}}), "prefix=x%2Fy");
  // An empty value still writes its equals sign, while an empty map gives an empty string.
  EXPECT_EQ(s3::QueryEncode({{"uploads", {""}}}), "uploads=");
  // Keys in byte order, every value of a key in turn.
  EXPECT_EQ(s3::QueryEncode({{"b", {"2", "1"}}, {"a", {"é ü"}}, {"B", {"&="}}}),
            "B=%26%3D&a=%C3%A9%20%C3%BC&b=2&b=1");
}

}  // namespace
