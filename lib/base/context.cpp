/*
 * Builds a tree of cancellation states in which a child shares ownership of its parent, while the
 * parent keeps only weak links down. Cancelling marks a state and then follows those links, waking
 * sleepers on the way; asking for an error climbs through the parents instead. A child copies its
 * parent's deadline when it is made, so a wait needs to watch only its own state. A separate
 * per-thread slot holds the current state, which nested scopes swap in and put back.
 */
#include "base/context.h"

#include <algorithm>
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
  // Settled before the context is handed out, so it is read without taking mu.
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Children to wake when this one is cancelled. A long-lived parent (the
  // background context of a service) sees a child per call: entries of
  // children that are gone are dropped whenever the list has doubled since
  // the last sweep, so it stays within twice the live children.
  std::vector<std::weak_ptr<State>> children;
  size_t sweepAt = 16;

  Error err() const {
    {
      std::lock_guard lk(mu);
      if (cancelled) return errCanceled();
    }
    if (deadline && Clock::now() >= *deadline) return errDeadlineExceeded();
    // The lock is already released here, so climbing never holds two state locks at once.
    return parent ? parent->err() : Error();
  }
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      // Taking the list out under the lock lets the children be cancelled with no lock held.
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
    State& p = *parent.state_;
    // Tested under the lock that cancel() also takes: a child is either born cancelled or is in
    // the list cancel() will walk.
    if (p.cancelled) {
      s->cancelled = true;
    } else {
      if (p.children.size() >= p.sweepAt) {
        std::erase_if(p.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        // With 12 live children left after a sweep the next one comes at 24 entries; with 5 left
        // it stays at 16.
        p.sweepAt = std::max<size_t>(16, 2 * p.children.size());
      }
      p.children.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context c = WithCancel(parent);
  auto d = Clock::now() + timeout;
  // The earlier deadline wins: if the parent has 5 s left, a timeout of 30 s still ends after 5 s.
  if (!c.state_->deadline || d < *c.state_->deadline) c.state_->deadline = d;
  return c;
}

void Context::cancel() const { state_->cancel(); }

size_t Context::registeredChildren() const {
  std::lock_guard lk(state_->mu);
  return state_->children.size();
}

std::shared_ptr<Context::State>& Context::currentSlot() {
  // The state of the context installed by the innermost ContextScope.
  thread_local std::shared_ptr<State> current;
  return current;
}

const Context& Context::SharedBackground() {
  static const Context background = Background();
  return background;
}

Context Context::Current() {
  if (auto& s = currentSlot()) return Context(s);
  return SharedBackground();
}

ContextScope::ContextScope(const Context& ctx) : previous_(std::move(Context::currentSlot())) {
  // Scopes must end on the thread that made them, innermost first, or the wrong state is put back.
  Context::currentSlot() = ctx.state_;
}
ContextScope::~ContextScope() { Context::currentSlot() = std::move(previous_); }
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
  // err() locks the same non-recursive mutex, so it must be free by now.
  lk.unlock();
  return !err();
}

}  // namespace base
