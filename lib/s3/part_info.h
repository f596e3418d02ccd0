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
// The largest part chosen for an upload from a random-access source.
inline constexpr int64_t kMaxParallelPartSize = 64LL * 1024 * 1024;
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

// The parts of an upload of objectSize bytes read from a random-access
// source by `workers` at once (the configured part size when there is one).
// Such parts are streamed, not held in memory, and every part costs the
// store a request and a piece to assemble: one part per worker, a multiple
// of 16 MiB from 16 to 64 MiB (more when 10000 parts need it). A 256 MiB
// upload took 1.34 s in 4 parts against 1.72 s in 16 on the local store.
base::Result<PartInfo> ParallelPartInfo(int64_t objectSize, uint64_t configuredPartSize, int workers);

}  // namespace s3
