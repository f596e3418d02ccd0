// The services and settings every handler reaches, built once at start-up
// and read-only afterwards (each member is safe for concurrent use).
#pragma once

#include <memory>
#include <string>

#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "catalogue/upload_records.h"
#include "httpc/client.h"
#include "interfaces/interfaces.h"
#include "layout/keys.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"

namespace hub {

struct App {
  std::shared_ptr<interfaces::ServiceVelmo> velmo;
  std::shared_ptr<interfaces::ServiceObject> object;
  std::shared_ptr<interfaces::ServiceCredentials> credentials;
  // The bucket's key layout under the store prefix.
  layout::Keys keys;
  // The upstream HTTP client (one pool for every call to the upstream hub).
  std::shared_ptr<httpc::Transport> upstream;
  // Base URL of the upstream hub, "https://huggingface.co" by default.
  std::string upstreamEndpoint;
  // The calls to the upstream hub.
  std::shared_ptr<upstream::Hub> upstreamHub;
  // Background copies of mirrored files into the bucket.
  std::shared_ptr<upstream::Mirror> mirror;
  // The repository catalogue: identity and classification, resource info
  // records, upload records.
  std::shared_ptr<catalogue::Repos> repos;
  std::shared_ptr<catalogue::ResourceInfos> resourceInfos;
  std::shared_ptr<catalogue::UploadRecords> uploadRecords;
  // Public base URL of this server (TESSARY_ENDPOINT).
  std::string endpoint;
  // The store TLS switch (VELMO_USE_SSL is "on").
  bool storeTLS = false;
};

}  // namespace hub
