#include <gtest/gtest.h>

#include "s3/errors.h"
#include "s3/part_info.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t GiB = 1024 * MiB;
constexpr int64_t TiB = 1024 * GiB;

TEST(OptimalPartInfo, Sizes) {
  struct {
    int64_t size;
    uint64_t configured;
    int64_t parts, partSize, last;
  } cases[] = {
      {100 * MiB, 0, 7, 16 * MiB, 4 * MiB},
      {TiB, 0, 9363, 117440512, 33554432},
      {16 * MiB + 1, 0, 2, 16 * MiB, 1},
      {16 * MiB + 1, 16 * MiB, 2, 16 * MiB, 1},
      {16 * MiB * 10000, 16 * MiB, 10000, 16 * MiB, 16 * MiB},
      {-1, 0, 9930, 553648128, 385875968},
      {-1, 16 * MiB, 10000, 16 * MiB, 16 * MiB},
      {5 * TiB, 0, 9930, 553648128, 385875968},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " / " << c.configured);
    auto info = s3::OptimalPartInfo(c.size, c.configured);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->totalPartsCount, c.parts);
    EXPECT_EQ(info->partSize, c.partSize);
    EXPECT_EQ(info->lastPartSize, c.last);
  }
}

TEST(ParallelPartInfo, OnePartPerWorkerWithinBounds) {
  struct {
    int64_t size;
    uint64_t configured;
    int workers;
    int64_t parts, partSize, last;
  } cases[] = {
      {256 * MiB, 0, 4, 4, 64 * MiB, 64 * MiB},
      {100 * MiB, 0, 4, 4, 32 * MiB, 4 * MiB},
      {16 * MiB + 1, 0, 4, 2, 16 * MiB, 1},
      {GiB, 0, 4, 16, 64 * MiB, 64 * MiB},          // at most 64 MiB
      {GiB, 0, 1, 16, 64 * MiB, 64 * MiB},
      {TiB, 0, 4, 9363, 117440512, 33554432},       // 10000 parts need more
      {256 * MiB, 16 * MiB, 4, 16, 16 * MiB, 16 * MiB},  // a configured size holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " / " << c.configured << " / " << c.workers);
    auto info = s3::ParallelPartInfo(c.size, c.configured, c.workers);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->totalPartsCount, c.parts);
    EXPECT_EQ(info->partSize, c.partSize);
    EXPECT_EQ(info->lastPartSize, c.last);
  }
}

TEST(OptimalPartInfo, Refusals) {
  struct {
    int64_t size;
    uint64_t configured;
    const char* code;
    const char* message;
  } cases[] = {
      {10 * MiB, 16 * MiB, "EntityTooLarge",
       "Your proposed upload size ‘16777216’ exceeds the maximum allowed object size ‘10485760’ for single PUT "
       "operation."},
      {5 * TiB + 1, 0, "EntityTooLarge",
       "Your proposed upload size ‘5497558138881’ exceeds the maximum allowed object size ‘5497558138880’ for "
       "single PUT operation."},
      {16 * MiB * 10000 + 1, 16 * MiB, "InvalidArgument",
       "Part size * max_parts(10000) is lesser than input objectSize."},
      {10 * MiB, 4 * MiB, "InvalidArgument", "Input part size is smaller than allowed minimum of 5MiB."},
      {TiB, 6 * GiB, "InvalidArgument", "Input part size is bigger than allowed maximum of 5GiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto info = s3::OptimalPartInfo(c.size, c.configured);
    ASSERT_FALSE(info.has_value());
    const s3::ErrorResponse* er = s3::asErrorResponse(info.error());
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->Code, c.code);
    EXPECT_EQ(er->Message, c.message);
    EXPECT_EQ(er->StatusCode, 400);
    EXPECT_EQ(er->RequestID, "velmo");
  }
}

}  // namespace
