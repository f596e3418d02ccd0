// The server's request metrics and the TESSARY_METRICS setting.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "tessary/app.h"
#include "web/http.h"

namespace tessary {

// "open", "token" or "off"; anything else is an error naming the values.
base::Result<MetricsAccess> parseMetricsAccess(std::string_view value);

// Counts one answered request by route (the matched route's name,
// "unmatched" when none matched) and status, and its time by route.
void observeRequest(const web::Request& r, int status, std::chrono::steady_clock::duration took);

}  // namespace tessary
