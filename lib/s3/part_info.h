// Upload limits and the part-size rule of multipart uploads.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace s3 {

inline constexpr int64_t kMaxMultipartPutObjectSize = 5LL * 1024 * 1024 * 1024 * 1024;  // 5 TiB
inline constexpr int64_t kMinPartSize = 16LL * 1024 * 1024;                             // and the single-PUT threshold
inline constexpr int64_t kAbsMinPartSize = 5LL * 1024 * 1024;
inline constexpr int64_t kMaxPartSize = 5LL * 1024 * 1024 * 1024;
inline constexpr int64_t kMaxPartsCount = 10000;
inline constexpr int kParallelPartUploads = 4;
// Parts of an upload of unknown length when none is configured: two parts
// are held in memory per upload (one read while the other is sent), and
// 10000 of them still reach 312.5 GiB (the Hub's largest file is 50 GB).
inline constexpr int64_t kUnknownSizePartSize = 32LL * 1024 * 1024;

struct PartInfo {
  int64_t totalPartsCount = 0;
  int64_t partSize = 0;
  int64_t lastPartSize = 0;
};

// The parts of an upload of objectSize bytes (-1: unknown, counted as
// 5 TiB) with the configured part size (0: chosen here, a multiple of
// 16 MiB large enough for 10000 parts). Errors are ErrorResponse records.
base::Result<PartInfo> OptimalPartInfo(int64_t objectSize, uint64_t configuredPartSize);

}  // namespace s3
