// The administrator check: a pair of store keys is an administrator's when
// the store accepts a signed request made with them.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "store/s3_bucket.h"

namespace store {

// "failed validating Velmo credentials" (kUnavailable): the store could
// not decide.
const base::Error& errFailedValidatingCredentials();

class KeyChecker {
 public:
  // Checks keys against the store of `cfg`, over its own transport (built
  // once: building one reads the whole system trust store).
  KeyChecker(Config cfg, std::shared_ptr<httpc::Transport> transport);

  // Empty when the store accepts the keys; base::errUnauthorized when it refuses
  // them (or they are empty: an anonymous request would pass on a publicly
  // readable bucket); errFailedValidatingCredentials wrapping the store's
  // error when it could not say. Ends with `ctx`.
  base::Error check(const base::Context& ctx, const std::string& accessKey, const std::string& secretKey) const;

 private:
  Config cfg_;
  std::shared_ptr<httpc::Transport> transport_;
};

}  // namespace store
