// Slows down repeated failed administrator checks from one address, so that
// guessing store keys through the admin routes is slow: after kFreeFailures
// failures within kWindow of each other, every further check from that
// address waits first, 200 ms doubling up to 3 s. A success forgets the
// address. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tessary {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::milliseconds kFirstDelay{200};
  static constexpr std::chrono::milliseconds kMaxDelay{3000};
  // Addresses remembered at most; beyond it the oldest half is forgotten.
  static constexpr size_t kMaxAddresses = 10000;

  // How long a check from `address` waits before it is made.
  std::chrono::milliseconds delayFor(const std::string& address, Clock::time_point now = Clock::now());
  void failed(const std::string& address, Clock::time_point now = Clock::now());
  void succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;
  };
  void forgetOldest();  // lock held

  std::mutex mu_;
  std::map<std::string, Record> records_;
};

}  // namespace tessary
