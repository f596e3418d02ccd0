#include "store/bucket.h"

namespace store {

BASE_DEFINE_ERROR(errContentHashMismatch, "content does not match its hash", base::Code::kInvalidArgument)

std::string unquoteETag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

}  // namespace store
