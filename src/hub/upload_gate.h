// The single-part uploads under way, and what one client may hold of them.
// Such an upload's body is received whole before the store is written, so
// no store connection ever waits on a client (64 clients sending half a
// body each held every store connection for the body timeout); what a slow
// upload holds is its memory, bounded here per client address, per link
// (one object of one repository) and in all. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace hub {

struct UploadGateLimits {
  // Uploads from one client address at once: the Hub's clients send a
  // handful in parallel (8 at most by default).
  int perAddress = 16;
  // Uploads of one object to one repository at once: a client's retry
  // while its first attempt still hangs.
  int perLink = 2;
  // Body bytes held by every upload together (64 uploads of 16 MiB).
  int64_t bytes = 1LL << 30;
};

class UploadGate {
 public:
  explicit UploadGate(UploadGateLimits limits = {}) : limits_(limits) {}

  // One admitted upload; leaving it lets the next one in.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : gate_(other.gate_), address_(std::move(other.address_)),
                                      link_(std::move(other.link_)), bytes_(other.bytes_) {
      other.gate_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (gate_) gate_->leave(address_, link_, bytes_);
    }

   private:
    friend class UploadGate;
    Ticket(UploadGate* gate, std::string address, std::string link, int64_t bytes)
        : gate_(gate), address_(std::move(address)), link_(std::move(link)), bytes_(bytes) {}
    UploadGate* gate_;
    std::string address_, link_;
    int64_t bytes_;
  };

  // Admits an upload of `bytes` from `address` for `link`, or refuses it
  // (kUnavailable, to be tried again shortly) when a bound is reached.
  base::Result<Ticket> enter(const std::string& address, const std::string& link, int64_t bytes);

 private:
  void leave(const std::string& address, const std::string& link, int64_t bytes);

  const UploadGateLimits limits_;
  std::mutex mu_;
  std::map<std::string, int> byAddress_;
  std::map<std::string, int> byLink_;
  int64_t bytes_ = 0;
};

}  // namespace hub
