// The bucket on an S3-compatible store, spoken to with the store client
// (lib/s3), and the settings that name it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpc/client.h"
#include "store/bucket.h"

namespace store {

// The store's settings, read once at start-up.
struct Config {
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
  // Keys per listing page; 0 lets the store choose (1,000 on S3). Smaller
  // pages cross page boundaries with few keys.
  int listPageKeys = 0;
};

// Reads the VELMO_* settings and the store timeout from the environment.
// Missing host, keys or bucket, a remote value that cannot be fetched
// (a prefix that fell back to the bucket root would expose another
// deployment's keys), or an invalid timeout are errors.
base::Result<Config> readConfig();

// The bucket of `cfg` over `transport` (the connection pool of every store
// call). Presigned links name the public host.
base::Result<std::shared_ptr<Bucket>> openS3Bucket(const Config& cfg, std::shared_ptr<httpc::Transport> transport);

// A failure of the store client as the rooms above see it: a transport
// failure or timeout is kUnavailable, and every failure carries a public
// cause (base::PublicCause) that names no address, bucket or key.
base::Error storeError(const base::Error& err);

// Replaces the host part (host and port) of `url` with `publicHost`; the
// scheme, path and query stay as they are.
std::string withPublicHost(const std::string& url, const std::string& publicHost);

}  // namespace store
