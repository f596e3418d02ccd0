// URL encodings of object names and query values as the store expects them.
#pragma once

#include <string>
#include <string_view>

#include "s3/types.h"

namespace s3 {

// Leaves ASCII letters, digits and "-_.~/" as they are and writes every
// byte of any other character as "%XX" (upper-case hex).
std::string EncodePath(std::string_view text);

// "k1=v1&k1=v2&k2=v3" with keys in ascending byte order, each key and value
// encoded by EncodePath with "/" written as "%2F". No values: "".
std::string QueryEncode(const QueryValues& values);

}  // namespace s3
