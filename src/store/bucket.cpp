/*
 * Defines the error for mismatched content and strips the quotes from an ETag.
 */
#include "store/bucket.h"

#include "base/strings.h"

namespace store {

BASE_DEFINE_ERROR(errContentHashMismatch, "content does not match its hash", base::Code::kInvalidArgument)

std::string unquoteETag(std::string_view etag) {
  return std::string(base::unquote(etag));
}

}  // namespace store
