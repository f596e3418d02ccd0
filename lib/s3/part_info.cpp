/*
 * Works out how many parts an upload has and how large they are. OptimalPartInfo checks the limits
 * and does the division; ParallelPartInfo only picks a part size to suit the workers and passes it
 * back through OptimalPartInfo.
 */
#include "s3/part_info.h"

#include <algorithm>

#include "s3/errors.h"

namespace s3 {

base::Result<PartInfo> OptimalPartInfo(int64_t objectSize, uint64_t configuredPartSize) {
  bool unknownSize = objectSize == -1;
  if (unknownSize) objectSize = kMaxMultipartPutObjectSize;
  if (objectSize < 0) return base::Fail(errInvalidArgument("Input object size cannot be negative."));
  if (objectSize > kMaxMultipartPutObjectSize)
    return base::Fail(errEntityTooLarge(objectSize, kMaxMultipartPutObjectSize, "", ""));

  int64_t partSize = 0;
  if (configuredPartSize > 0) {
    if (configuredPartSize > static_cast<uint64_t>(objectSize))
      return base::Fail(errEntityTooLarge(static_cast<int64_t>(configuredPartSize), objectSize, "", ""));
    // The value is now at most 5 TiB, so multiplying it by 10000 fits in int64_t.
    partSize = static_cast<int64_t>(configuredPartSize);
    if (!unknownSize && objectSize > partSize * kMaxPartsCount)
      return base::Fail(errInvalidArgument("Part size * max_parts(10000) is lesser than input objectSize."));
    if (partSize < kAbsMinPartSize)
      return base::Fail(errInvalidArgument("Input part size is smaller than allowed minimum of 5MiB."));
    if (partSize > kMaxPartSize)
      return base::Fail(errInvalidArgument("Input part size is bigger than allowed maximum of 5GiB."));
    // An unknown size may use every one of the 10000 parts.
    if (unknownSize) objectSize = partSize * kMaxPartsCount;
  } else {
    partSize = objectSize / kMaxPartsCount;
    partSize = (partSize + kMinPartSize - 1) / kMinPartSize * kMinPartSize;
    // An empty object is one empty part.
    if (partSize == 0) return PartInfo{1, kMinPartSize, 0};
  }
  PartInfo info;
  // Rounds up: 40 MiB in 16 MiB parts gives 3 parts with a last one of 8 MiB, and 32 MiB gives 2
  // full parts.
  info.totalPartsCount = (objectSize + partSize - 1) / partSize;
  info.partSize = partSize;
  info.lastPartSize = objectSize - partSize * (info.totalPartsCount - 1);
  return info;
}

base::Result<PartInfo> ParallelPartInfo(int64_t objectSize, uint64_t configuredPartSize, int workers) {
  if (configuredPartSize > 0 || objectSize <= kMinPartSize || workers < 1)
    return OptimalPartInfo(objectSize, configuredPartSize);
  auto smallest = OptimalPartInfo(objectSize, 0);
  if (!smallest) return smallest;
  int64_t perWorker = (objectSize + workers - 1) / workers;
  perWorker = (perWorker + kMinPartSize - 1) / kMinPartSize * kMinPartSize;
  // With 4 workers, 100 MiB is 25 MiB each, rounded up to 32 MiB; 1 GiB would be 256 MiB each and
  // is capped at 64 MiB.
  const int64_t partSize = std::max(smallest->partSize, std::min(perWorker, kMaxParallelPartSize));
  return OptimalPartInfo(objectSize, static_cast<uint64_t>(partSize));
}

}  // namespace s3
