// A cancellation context: a cancel flag plus an optional deadline, shared by
// copies. Store calls and retry waits take one and end early when it is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

// "context canceled" and "context deadline exceeded".
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();
  // A child that can be cancelled; it is also done when the parent is.
  static Context WithCancel(const Context& parent);
  // A child with a deadline after `timeout`.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  void cancel() const;
  // Empty while live; errCanceled or errDeadlineExceeded once done.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Waits up to `d`; returns false (early) when the context becomes done.
  bool sleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
