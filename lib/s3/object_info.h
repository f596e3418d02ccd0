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
base::Result<ObjectInfo> objectInfoFromHeaders(const base::Headers& h, const std::string& bucket,
                                               const std::string& key);

}  // namespace s3
