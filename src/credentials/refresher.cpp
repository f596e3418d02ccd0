/*
 * Runs the refresh callback on its own thread, waiting a full period before each call, the first
 * included.
 */
#include "credentials/refresher.h"

#include <string>

#include "base/log.h"

namespace credentials {

// thread_ is the last member declared, so the mutex and condition variable exist before run uses
// them.
TokenRefresher::TokenRefresher(std::function<base::Result<bool>()> refresh, std::chrono::milliseconds period)
    : refresh_(std::move(refresh)), period_(period), thread_([this](std::stop_token stop) { run(stop); }) {}

TokenRefresher::~TokenRefresher() {
  thread_.request_stop();
  thread_.join();
}

void TokenRefresher::run(std::stop_token stop) {
  long failed = 0;
  while (true) {
    {
      std::unique_lock lock(mu_);
      // The constant false predicate ignores spurious wake-ups; only the timeout or a stop request
      // ends the wait.
      if (wake_.wait_for(lock, stop, period_, [] { return false; }) || stop.stop_requested()) return;
    }
    auto replaced = refresh_();
    if (!replaced) {
      if (failed++ == 0)
        TLOG("Cannot refresh the token list from the store, keeping the last one read: " + replaced.error().text());
      continue;
    }
    if (failed > 0)
      TLOG("The token list is refreshed from the store again, after " + std::to_string(failed) + " failed attempts");
    failed = 0;
    if (*replaced) TLOG("Token list changed in the store; read again");
  }
}

}  // namespace credentials
