// Answers built from what the upstream hub answered: bounded reads of its
// bodies, and its failure statuses passed on with the Hub error code it
// sent, so the Hub's clients can tell a missing repository, revision or
// file from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "upstream/hub.h"
#include "web/http.h"

namespace hub {

// The whole body of an upstream answer (at most upstream::kMaxReplyBytes);
// the body is closed afterwards.
base::Result<std::string> readUpstreamBody(upstream::Response& resp);

// The error of an upstream failure status: its meaning kept
// (reply::codeForStatus), marked with the upstream answer's X-Error-Code
// when it sent one, else with `fallbackCode` for a 404.
base::Error upstreamFailure(const upstream::Response& resp, const std::string& text, std::string_view fallbackCode);

}  // namespace hub
