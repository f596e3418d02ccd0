/*
 * Keeps a failure count and last failure time per address in one mutex-guarded map. The caller
 * asks delayFor before a check, does the waiting itself, then reports the outcome through failed
 * or succeeded.
 */
#include "tessary/auth_throttle.h"

#include <algorithm>
#include <vector>

namespace tessary {

std::chrono::milliseconds FailureThrottle::delayFor(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = records_.find(address);
  if (it == records_.end()) return std::chrono::milliseconds(0);
  if (now - it->second.last >= kWindow) {
    records_.erase(it);
    return std::chrono::milliseconds(0);
  }
  int over = it->second.failures - kFreeFailures;
  if (over < 0) return std::chrono::milliseconds(0);
  // The tenth failure gives over = 0 and 200 ms, the eleventh 400 ms, the fourteenth 3200 ms, cut
  // to 3000 below. Capping the exponent keeps the shift in range however many failures follow.
  auto delay = kFirstDelay * (1LL << std::min(over, 8));
  return std::min<std::chrono::milliseconds>(delay, kMaxDelay);
}

void FailureThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= kMaxAddresses) forgetOldest();
    it = records_.emplace(address, Record{}).first;
  } else if (now - it->second.last >= kWindow) {
    it->second.failures = 0;
  }
  ++it->second.failures;
  it->second.last = now;
}

void FailureThrottle::succeeded(const std::string& address) {
  std::lock_guard lk(mu_);
  records_.erase(address);
}

void FailureThrottle::forgetOldest() {
  std::vector<Clock::time_point> times;
  times.reserve(records_.size());
  for (const auto& [addr, rec] : records_) times.push_back(rec.last);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  const auto cutoff = *mid;
  // Entries tied with the median go too, so equal times empty the whole map.
  std::erase_if(records_, [&](const auto& kv) { return kv.second.last <= cutoff; });
}

}  // namespace tessary
