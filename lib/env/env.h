// Environment lookup: the .env file loader and the extended lookup with
// remote values (env:// and env+tls:// URLs).
#pragma once

#include <string>

#include "base/error.h"

namespace env {

// Loads KEY=VALUE lines of `path` into the process environment; variables
// already set keep their values.
base::Error LoadDotEnv(const std::string& path);

struct LookupResult {
  std::string value;
  std::string user;
  std::string password;
  base::Error err;
};

// The value of `key`; a value beginning with "env" is fetched remotely.
LookupResult LookupEnv(const std::string& key);
// LookupEnv's value trimmed when non-empty, else `def` trimmed.
std::string Get(const std::string& key, const std::string& def);

}  // namespace env
