// The server's watchdog: one thread that enforces the deadlines of blocking
// socket operations of every connection, and notices peers that went away
// while their request is being handled. Blocking Asio sockets have no
// timeouts of their own (SO_RCVTIMEO only makes Asio poll again), so an
// expired operation is ended by shutting its socket down from here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"

namespace web::detail {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's socket as the watchdog sees it. arm/disarm and
  // watchPeer are called by the connection's own thread.
  class Entry {
   public:
    explicit Entry(int fd) : fd_(fd) {}
    // Ends the current operation if it is still running at `until`: a read
    // by shutting the socket's receiving side (so that an answer can still
    // be written), a write by shutting both sides.
    void arm(Clock::time_point until, bool writing);
    void disarm() { deadline_.store(0, std::memory_order_relaxed); }
    // True once a deadline has ended an operation of this socket.
    bool expired() const { return expired_.load(std::memory_order_relaxed); }

   private:
    friend class Watchdog;
    const int fd_;
    std::atomic<int64_t> deadline_{0};  // Clock ticks; 0: none
    std::atomic<bool> writing_{false};
    std::atomic<bool> expired_{false};
    // While set, cancelled when the peer closes its end (guarded by the
    // watchdog's lock).
    std::optional<base::Context> peerWatch_;
  };

  explicit Watchdog(std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Registers a connection's socket. The connection removes it before it
  // closes the descriptor, so the watchdog never touches a reused number.
  std::shared_ptr<Entry> add(int fd);
  void remove(const std::shared_ptr<Entry>& entry);

  // Cancels `ctx` when the peer of `entry` closes its end (checked on every
  // tick) until unwatchPeer.
  void watchPeer(Entry& entry, const base::Context& ctx);
  void unwatchPeer(Entry& entry);

 private:
  void loop();
  void sweep();

  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::thread thread_;
};

// Arms an entry for the lifetime of a scope.
class Deadline {
 public:
  // A zero timeout arms nothing.
  Deadline(Watchdog::Entry& entry, std::chrono::milliseconds timeout, bool writing)
      : Deadline(entry, Watchdog::Clock::now() + timeout, timeout.count() > 0, writing) {}
  Deadline(Watchdog::Entry& entry, Watchdog::Clock::time_point until, bool enabled, bool writing) : entry_(entry) {
    if (enabled) {
      entry_.arm(until, writing);
      armed_ = true;
    }
  }
  ~Deadline() {
    if (armed_) entry_.disarm();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  Watchdog::Entry& entry_;
  bool armed_ = false;
};

}  // namespace web::detail
