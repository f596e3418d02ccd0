// The store service: the one door through which the system reaches the
// object store. It forwards to two handles of the object-store client and
// adds the administrator key check, the no-such-key test and the public host.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "interfaces/interfaces.h"
#include "s3/client.h"

namespace service {

// Settings of the store service, read once at start-up.
struct VelmoConfig {
  std::string host;        // VELMO_HOST (host or host:port)
  std::string publicHost;  // VELMO_HOST_PUBLIC, or VELMO_HOST when empty
  std::string accessKey;   // VELMO_ACCESS_KEY
  std::string secretKey;   // VELMO_SECRET_KEY
  std::string bucket;      // VELMO_BUCKET
  std::string prefix;      // VELMO_PREFIX
  bool useSSL = false;     // VELMO_USE_SSL is "on"
  // TESSARY_STORE_TIMEOUT: the longest wait for a store answer, and for
  // progress of a transfer to or from the store.
  std::chrono::milliseconds timeout{30000};
};

// "unauthorized", "failed creating Velmo client", "failed validating Velmo
// credentials", "missing init call".
const base::Error& errUnauthorized();
const base::Error& errFailedCreatingClient();
const base::Error& errFailedValidating();
const base::Error& errMissingInitCall();

// Reads the VELMO_* settings and the store timeout from the environment
// (plain lookup for the host, keys and bucket; extended lookup for the
// prefix and the TLS switch). A remote value that cannot be fetched, or an
// invalid timeout, is an error.
base::Result<VelmoConfig> ReadVelmoConfig();

// Builds a store service from settings and a transport (used by InitVelmo
// and by tests).
base::Result<std::shared_ptr<interfaces::ServiceVelmo>> NewVelmoService(
    const VelmoConfig& cfg, std::shared_ptr<httpc::Transport> transport);

// Once per process: reads the settings, prepares the store transport and
// creates the client handles. Later calls return the first call's result.
base::Error InitVelmo();
// The store service, or "missing init call" when InitVelmo did not succeed.
base::Result<std::shared_ptr<interfaces::ServiceVelmo>> GetVelmoService();
// The store TLS switch as InitVelmo read it (false before InitVelmo).
bool StoreUsesTLS();
// The store timeout as InitVelmo read it.
std::chrono::milliseconds StoreTimeout();

// Replaces the host part (host and port) of `url` with `publicHost`; the
// scheme, path and query stay as they are.
std::string WithPublicHost(const std::string& url, const std::string& publicHost);

}  // namespace service
