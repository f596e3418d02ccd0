#include "base/context.h"

#include <vector>

namespace base {

const Error& errCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Children to wake when this one is cancelled.
  std::vector<std::weak_ptr<State>> children;

  Error err() const {
    {
      std::lock_guard lk(mu);
      if (cancelled) return errCanceled();
    }
    if (deadline && Clock::now() >= *deadline) return errDeadlineExceeded();
    return parent ? parent->err() : Error();
  }
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.deadline();
  {
    std::lock_guard lk(parent.state_->mu);
    if (parent.state_->cancelled) s->cancelled = true;
    else parent.state_->children.push_back(s);
  }
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context c = WithCancel(parent);
  auto d = Clock::now() + timeout;
  if (!c.state_->deadline || d < *c.state_->deadline) c.state_->deadline = d;
  return c;
}

void Context::cancel() const { state_->cancel(); }
Error Context::err() const { return state_->err(); }
std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) {
    // The wait would outlive the context.
    std::unique_lock lk(state_->mu);
    state_->cv.wait_until(lk, *state_->deadline, [&] { return state_->cancelled; });
    return false;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait_until(lk, until, [&] { return state_->cancelled; });
  lk.unlock();
  return !err();
}

}  // namespace base
