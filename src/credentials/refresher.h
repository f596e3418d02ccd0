// Keeps the process's token list equal to the token file in the bucket,
// which other servers on the same bucket write as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "credentials/files.h"

namespace credentials {

// Calls `refresh` every `period` on a thread of its own until destroyed. A
// failing refresh keeps the list as it was; an outage is logged when the
// first refresh fails and when one succeeds again, not once per attempt.
class TokenRefresher {
 public:
  // `refresh` answers whether the list was replaced.
  TokenRefresher(std::function<base::Result<bool>()> refresh, std::chrono::milliseconds period);
  // Stops the thread and waits for it; a refresh in progress finishes first.
  ~TokenRefresher();
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

 private:
  void run(std::stop_token stop);

  std::function<base::Result<bool>()> refresh_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// Refreshes the process's token list (after InitService) from the bucket
// every `period`; nullptr for a period of 0 (no refresh) or before
// InitService.
std::unique_ptr<TokenRefresher> StartTokenRefresh(const Files& files, std::chrono::milliseconds period);

}  // namespace credentials
