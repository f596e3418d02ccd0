// ObjectInfo from the headers of a HEAD or GET answer.
#pragma once

#include <string>
#include <string_view>

#include "base/headers.h"
#include "s3/types.h"

namespace s3 {

// "x-amz-meta-commit" -> "X-Amz-Meta-Commit": upper case at the start and
// after each "-", lower case elsewhere; a name with a byte that is not a
// header token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Builds the record from an answer's headers. Content-Length must be an
// integer (absent: size -1) and Last-Modified an HTTP date.
// The "X-Amz-Expiration" header: expiry date and rule ID.
void parseExpiration(const std::string& value, base::TimePoint& when, std::string& rule);

// The stored checksums a response reports, into any record with the
// checksum fields (ObjectInfo, UploadInfo).
template <class Record>
void readChecksums(const base::Headers& h, Record& rec) {
  rec.ChecksumCRC32 = h.get("x-amz-checksum-crc32");
  rec.ChecksumCRC32C = h.get("x-amz-checksum-crc32c");
  rec.ChecksumSHA1 = h.get("x-amz-checksum-sha1");
  rec.ChecksumSHA256 = h.get("x-amz-checksum-sha256");
  rec.ChecksumCRC64NVME = h.get("x-amz-checksum-crc64nvme");
  rec.ChecksumMode = h.get("x-amz-checksum-type");
}

base::Result<ObjectInfo> objectInfoFromHeaders(const base::Headers& h, const std::string& bucket,
                                               const std::string& key);

}  // namespace s3
