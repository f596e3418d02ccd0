// Start-up: builds the process-wide services in order, then serves HTTP or
// HTTPS until the listener fails.
#pragma once

#include <string>

#include "base/error.h"

namespace tessary {

// Runs the whole start-up and blocks serving. A failing start-up step logs
// its message and ends the process with status 1; a listener failure is
// logged and returns.
void StartServer(const std::string& envPath);

}  // namespace tessary
