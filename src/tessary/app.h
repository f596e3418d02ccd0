// The services and settings every handler reaches, built once at start-up
// and read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "httpc/client.h"
#include "interfaces/interfaces.h"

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
};

}  // namespace tessary
