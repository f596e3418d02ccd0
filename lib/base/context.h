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
  // The process's one background context, never cancelled and without a
  // deadline: for store and upstream calls made outside any request.
  static const Context& SharedBackground();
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

  // Child contexts still registered with this one for cancellation
  // (diagnostics; children that are gone are dropped as new ones come).
  size_t registeredChildren() const;

  // The context of the request this thread is working for, as installed by
  // a ContextScope; Background when none is. Lets calls that take no
  // context (whole-object store operations) follow a request that opted in.
  static Context Current();

 private:
  friend class ContextScope;
  struct State;
  // The thread's slot for Current().
  static std::shared_ptr<State>& currentSlot();
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Installs a context as the thread's current one (Context::Current) for the
// lifetime of the scope; scopes nest.
class ContextScope {
 public:
  explicit ContextScope(const Context& ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  std::shared_ptr<Context::State> previous_;
};

}  // namespace base
