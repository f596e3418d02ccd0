// The store's XML answers: error documents, bucket locations, listings of
// objects and versions, multipart creation, part lists, completion and
// multi-object delete results.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)s3::xml::parseError(text);
  (void)s3::xml::parseLocation(text);
  (void)s3::xml::parseListObjectsV2(text);
  (void)s3::xml::parseListVersions(text);
  (void)s3::xml::parseInitiateMultipartUpload(text);
  (void)s3::xml::parseListParts(text);
  (void)s3::xml::parseCompleteMultipartUpload(text);
  (void)s3::xml::parseDeleteResult(text, "bucket");
  return 0;
}
