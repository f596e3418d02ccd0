#include "store/bucket.h"

#include "base/strings.h"

namespace store {

BASE_DEFINE_ERROR(errContentHashMismatch, "content does not match its hash", base::Code::kInvalidArgument)

std::string unquoteETag(std::string_view etag) {
  return std::string(base::unquote(etag));
}

base::Result<std::string> readHead(Bucket& bucket, const base::Context& ctx, const std::string& key, size_t limit) {
  auto stream = bucket.open(ctx, key);
  if (!stream) return base::Fail(stream.error());
  std::string data(limit, '\0');
  auto n = base::readFull(**stream, data.data(), data.size());
  (*stream)->close();
  if (!n) return base::Fail(n.error());
  data.resize(*n);
  return data;
}

}  // namespace store
