// The application of the server's own routes: the Hub handlers' application
// plus the administrator check's transport, time limit and failure throttle.
#pragma once

#include <chrono>
#include <memory>

#include "hub/app.h"
#include "httpc/client.h"
#include "tessary/auth_throttle.h"

namespace tessary {

// Who may read /metrics (TESSARY_METRICS): anyone, holders of a listed
// token, or nobody (the route does not exist).
enum class MetricsAccess { open, token, off };

// The Hub's application plus what only the server's own routes use.
struct App : hub::App {
  MetricsAccess metricsAccess = MetricsAccess::token;
  // The transport of the administrator key check, built once at start-up
  // (building one reads the whole system trust store).
  std::shared_ptr<httpc::Transport> adminTransport;
  // Longest the administrator key check waits for the store.
  std::chrono::milliseconds adminCheckTimeout{10000};
  // Failed administrator checks by client address.
  std::shared_ptr<FailureThrottle> adminFailures = std::make_shared<FailureThrottle>();
};

}  // namespace tessary
