// TESSARY_MIRROR_MAX_BYTES: sizes with binary units, and what is refused.
#include <gtest/gtest.h>

#include "upstream/budget.h"

namespace {

TEST(ByteSize, Parses) {
  // Empty text parses to 0 instead of failing, and a fraction is scaled by its unit: 1.5G is 1.5 *
  // 2^30 = 3 * 2^29.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},         {"0", 0},          {"1048576", 1 << 20},           {"5M", 5 << 20},
      {"5MiB", 5 << 20}, {"5mb", 5 << 20}, {"1.5G", int64_t{3} << 29},   {" 2T ", int64_t{2} << 40},
      {"10K", 10240},
  };
  for (const auto& [text, want] : cases) {
    auto got = upstream::parseByteSize(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
  // The bare 1.5 is refused although 1.5G parses, and a unit needs its number.
  for (const char* text : {"lots", "5X", "-1", "1.5", "G", "1e30T", "5 M B"})
    EXPECT_FALSE(upstream::parseByteSize(text)) << text;
}

}  // namespace
