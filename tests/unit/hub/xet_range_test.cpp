#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/xet.h"

namespace {

// The Range headers of reconstruction requests and plain downloads of Xet
// files, against a file of 1,000 bytes.
TEST(XetByteRange, ReadsTheFormsClientsSend) {
  struct Case {
    std::string header;
    std::optional<std::pair<uint64_t, uint64_t>> want;  // nullopt: no range
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"bytes=0-0", std::make_pair(0, 0), true},
      {"bytes=10-99", std::make_pair(10, 99), true},
      {" bytes=10-99 ", std::make_pair(10, 99), true},
      // Past the end: clamped by the planner, or refused there (416).
      {"bytes=990-5000", std::make_pair(990, 5000), true},
      {"bytes=1000-1001", std::make_pair(1000, 1001), true},
      // Open end and suffix.
      {"bytes=500-", std::make_pair(500, UINT64_MAX - 1), true},
      {"bytes=-10", std::make_pair(990, 999), true},
      {"bytes=-5000", std::make_pair(0, 999), true},
      {"bytes=-0", std::nullopt, false},
      {"bytes=99-10", std::nullopt, false},
      {"bytes=0-10,20-30", std::nullopt, false},
      {"bytes=a-b", std::nullopt, false},
      {"bytes=-", std::nullopt, false},
      {"bytes=1-2-3", std::nullopt, false},
      {"items=0-10", std::nullopt, false},
      {"bytes=18446744073709551616-", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = hub::parseByteRange(c.header, 1000);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!c.ok) {
      EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument) << c.header;
      continue;
    }
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.header;
    if (c.want) {
      EXPECT_EQ((*got)->first, c.want->first) << c.header;
      EXPECT_EQ((*got)->last, c.want->second) << c.header;
    }
  }
  // A suffix of an empty file.
  auto empty = hub::parseByteRange("bytes=-10", 0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->first, 0u);
}

}  // namespace
