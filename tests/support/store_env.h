// Settings of the local store the test run uses (scripts/store.sh starts it
// with the same variables and defaults).
#pragma once

#include <map>
#include <string>

namespace testsupport {

struct StoreEnv {
  std::string host;       // VELMO_HOST, host:port
  std::string accessKey;  // VELMO_ACCESS_KEY
  std::string secretKey;  // VELMO_SECRET_KEY
  std::string bucket;     // VELMO_BUCKET
};

// From the environment, with the store script's development defaults.
StoreEnv storeEnv();

// The VELMO_* variables for a server process that uses this store.
std::map<std::string, std::string> storeVariables(const StoreEnv& env);

// True when the store answers at host (a TCP connection opens).
bool storeReachable(const StoreEnv& env);

}  // namespace testsupport
