// The services and settings every handler reaches, built once at start-up
// and read-only afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "httpc/client.h"
#include "interfaces/interfaces.h"
#include "tessary/auth_throttle.h"

namespace tessary {

struct App {
  std::shared_ptr<interfaces::ServiceVelmo> velmo;
  std::shared_ptr<interfaces::ServiceObject> object;
  std::shared_ptr<interfaces::ServiceCredentials> credentials;
  // The upstream HTTP client (one pool for every call to the upstream hub).
  std::shared_ptr<httpc::Transport> upstream;
  // Base URL of the upstream hub, "https://huggingface.co" by default.
  std::string upstreamEndpoint;
  // Public base URL of this server (TESSARY_ENDPOINT).
  std::string endpoint;
  // The store TLS switch (VELMO_USE_SSL is "on").
  bool storeTLS = false;
  // The transport of the administrator key check, built once at start-up
  // (building one reads the whole system trust store).
  std::shared_ptr<httpc::Transport> adminTransport;
  // Longest the administrator key check waits for the store.
  std::chrono::milliseconds adminCheckTimeout{10000};
  // Failed administrator checks by client address.
  std::shared_ptr<FailureThrottle> adminFailures = std::make_shared<FailureThrottle>();
};

}  // namespace tessary
