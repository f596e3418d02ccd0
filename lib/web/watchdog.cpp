/*
 * Runs one background thread that sweeps the registered entries on each tick. Connection threads
 * set deadlines through atomics without taking the lock, while the entry list and the peer watches
 * are guarded by mu_. A sweep holds mu_ throughout, so remove() returns only when no sweep is
 * using the entry.
 */
#include "web/watchdog.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace web::detail {

// The mode is stored before the deadline that puts it to use. The clamp to 1 keeps a real deadline
// from reading as 0, which means none.
void Watchdog::Entry::arm(Clock::time_point until, bool writing) {
  writing_.store(writing, std::memory_order_relaxed);
  deadline_.store(std::max<int64_t>(1, until.time_since_epoch().count()), std::memory_order_relaxed);
}

Watchdog::Watchdog(std::chrono::milliseconds tick) : tick_(tick) { thread_ = std::thread([this] { loop(); }); }

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Watchdog::Entry> Watchdog::add(int fd) {
  auto entry = std::make_shared<Entry>(fd);
  std::lock_guard lk(mu_);
  entries_.push_back(entry);
  return entry;
}

void Watchdog::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lk(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  *it = std::move(entries_.back());
  entries_.pop_back();
}

void Watchdog::watchPeer(Entry& entry, const base::Context& ctx) {
  std::lock_guard lk(mu_);
  entry.peerWatch_ = ctx;
}

void Watchdog::unwatchPeer(Entry& entry) {
  std::lock_guard lk(mu_);
  entry.peerWatch_.reset();
}

void Watchdog::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    cv_.wait_for(lk, tick_, [this] { return stopping_; });
    if (stopping_) return;
    sweep();
  }
}

// Lock held: the descriptors cannot be closed meanwhile.
void Watchdog::sweep() {
  const int64_t now = Clock::now().time_since_epoch().count();
  std::vector<pollfd> peers;
  std::vector<Entry*> watched;
  for (const auto& e : entries_) {
    int64_t deadline = e->deadline_.load(std::memory_order_relaxed);
    // The exchange fails if the owner disarmed or re-armed the entry after the load, so a finished
    // operation's old deadline does not shut down the socket.
    if (deadline != 0 && deadline <= now && e->deadline_.compare_exchange_strong(deadline, 0)) {
      e->expired_.store(true, std::memory_order_relaxed);
      ::shutdown(e->fd_, e->writing_.load(std::memory_order_relaxed) ? SHUT_RDWR : SHUT_RD);
    }
    if (e->peerWatch_) {
      peers.push_back(pollfd{e->fd_, POLLRDHUP, 0});
      watched.push_back(e.get());
    }
  }
  if (peers.empty()) return;
  // Zero timeout: the poll must not block while mu_ is held.
  if (::poll(peers.data(), peers.size(), 0) <= 0) return;
  for (size_t i = 0; i < peers.size(); ++i) {
    if ((peers[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    watched[i]->peerWatch_->cancel();
    // Dropping the watch makes the cancellation happen once, not on each later tick.
    watched[i]->peerWatch_.reset();
  }
}

}  // namespace web::detail
