/*
 * Counts uploads under way: enter checks the limits and books the upload under one lock, and the
 * Ticket it returns calls leave on destruction to take the same amounts off again.
 */
#include "hub/upload_gate.h"

namespace hub {

BASE_DEFINE_ERROR(errTooManyUploadsFromAddress, "too many uploads at once from this address; try again shortly",
                  base::Code::kUnavailable)
BASE_DEFINE_ERROR(errTooManyUploadsOfObject, "this object is being uploaded already; try again shortly",
                  base::Code::kUnavailable)
BASE_DEFINE_ERROR(errUploadsBusy, "too many uploads under way; try again shortly", base::Code::kUnavailable)

base::Result<UploadGate::Ticket> UploadGate::enter(const std::string& address, const std::string& link,
                                                   int64_t bytes) {
  // Looks up with find, since operator[] would leave a zero entry behind for a refused upload.
  auto count = [](const std::map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  std::lock_guard lock(mu_);
  // A limit of 0 turns this check off; at 16, the 16th upload sees 15 and enters, the 17th is
  // refused.
  if (limits_.perAddress > 0 && count(byAddress_, address) >= limits_.perAddress)
    return base::Fail(errTooManyUploadsFromAddress());
  if (limits_.perLink > 0 && count(byLink_, link) >= limits_.perLink) return base::Fail(errTooManyUploadsOfObject());
  // One upload is always let in, whatever its size.
  if (limits_.bytes > 0 && bytes_ > 0 && bytes_ + bytes > limits_.bytes) return base::Fail(errUploadsBusy());
  // Booked only after every check has passed, so a refusal has nothing to undo.
  ++byAddress_[address];
  ++byLink_[link];
  bytes_ += bytes;
  return Ticket(this, address, link, bytes);
}

void UploadGate::leave(const std::string& address, const std::string& link, int64_t bytes) {
  std::lock_guard lock(mu_);
  // Erasing at zero keeps the map from growing with every address ever seen.
  if (auto it = byAddress_.find(address); it != byAddress_.end() && --it->second <= 0) byAddress_.erase(it);
  if (auto it = byLink_.find(link); it != byLink_.end() && --it->second <= 0) byLink_.erase(it);
  bytes_ -= bytes;
}

}  // namespace hub
