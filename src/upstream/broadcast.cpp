/*
 * Shares a growing byte stream among readers that each keep their own offset. append() queues
 * chunks in held_, where base_ is the stream offset of the first held byte, and read() waits until
 * its reader has data, the copy ends or the reader is gone. Once more than kKeptWhole bytes have
 * arrived, passed chunks are freed, and a slow reader first holds up append() and is then dropped.
 * A reader must join() before read() and leave() afterwards.
 */
#include "upstream/broadcast.h"

#include <algorithm>
#include <cstring>

namespace upstream {

namespace {
BASE_DEFINE_ERROR(errReaderDropped, "the reader fell too far behind the copy", base::Code::kUnavailable)
BASE_DEFINE_ERROR(errCopyStalled, "no byte of the copy arrived in time", base::Code::kDeadlineExceeded)
}  // namespace

void Broadcast::append(const char* data, size_t n) {
  std::unique_lock lock(mu_);
  held_.emplace_back(data, n);
  heldBytes_ += static_cast<int64_t>(n);
  // base_ + heldBytes_ is the total ever appended. Until it exceeds kKeptWhole nothing is freed,
  // so a reader can still join at 0.
  if (base_ + heldBytes_ > kKeptWhole) trimming_ = true;
  cv_.notify_all();
  if (!trimming_) return;
  trim();
  // Held back while the slowest reader is too far behind, up to kStall.
  auto behind = [&] {
    int64_t slowest = base_ + heldBytes_;
    for (const auto& [id, pos] : readers_) slowest = std::min(slowest, pos);
    return base_ + heldBytes_ - slowest > kBuffered;
  };
  // The wait releases mu_, which lets readers advance and wake it.
  if (behind() && !cv_.wait_for(lock, kStall, [&] { return !behind(); })) {
    // The slowest readers are dropped; the copy goes on.
    const int64_t floor = base_ + heldBytes_ - kBuffered;
    for (auto it = readers_.begin(); it != readers_.end();) {
      // If 100 bytes had arrived and kBuffered were 40, floor would be 60: a reader at 59 goes,
      // one at 60 stays.
      if (it->second < floor) {
        dropped_[it->first] = true;
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.notify_all();
  }
  trim();
}

// Call with mu_ held. Frees whole chunks only: with base_ 100 and a first chunk of 10, a slowest
// reader at 109 keeps it, at 110 releases it. Without readers everything goes.
void Broadcast::trim() {
  int64_t need = base_ + heldBytes_;
  for (const auto& [id, pos] : readers_) need = std::min(need, pos);
  while (!held_.empty() && base_ + static_cast<int64_t>(held_.front().size()) <= need) {
    base_ += static_cast<int64_t>(held_.front().size());
    heldBytes_ -= static_cast<int64_t>(held_.front().size());
    held_.pop_front();
  }
}

void Broadcast::finish(base::Error err) {
  std::lock_guard lock(mu_);
  ended_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

std::optional<int> Broadcast::join(int64_t from) {
  std::lock_guard lock(mu_);
  // Those bytes are already freed, so the caller gets no reader.
  if (from < base_) return std::nullopt;
  const int id = next_++;
  readers_[id] = from;
  return id;
}

void Broadcast::leave(int reader) {
  std::lock_guard lock(mu_);
  readers_.erase(reader);
  dropped_.erase(reader);
  if (trimming_) trim();
  cv_.notify_all();
}

int64_t Broadcast::arrived() const {
  std::lock_guard lock(mu_);
  return base_ + heldBytes_;
}

base::Result<size_t> Broadcast::read(int reader, char* buf, size_t n) {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    if (dropped_.contains(reader)) return true;
    auto it = readers_.find(reader);
    return it == readers_.end() || it->second < base_ + heldBytes_ || ended_;
  };
  if (!cv_.wait_for(lock, kStall, ready)) return base::Fail(errCopyStalled());
  if (dropped_.contains(reader)) return base::Fail(errReaderDropped());
  auto it = readers_.find(reader);
  if (it == readers_.end()) return base::Fail(errReaderDropped());
  int64_t& pos = it->second;
  // Tested before err_, so a reader that has all size_ bytes ends normally even if the copy
  // failed. A negative size_ skips the test.
  if (size_ >= 0 && pos >= size_) return size_t{0};  // every byte, checked on the way
  if (pos >= base_ + heldBytes_) {
    // Ended with nothing more for this reader.
    if (err_) return base::Fail(err_);
    return size_t{0};
  }
  // The chunk that holds pos.
  int64_t at = base_;
  size_t copied = 0;
  // Copies from one chunk at most, so short reads are normal. With base_ 100, chunks of 10 and 20
  // and pos 115, the second chunk supplies up to 15 bytes from offset 5.
  for (const auto& chunk : held_) {
    const int64_t end = at + static_cast<int64_t>(chunk.size());
    if (pos < end) {
      const size_t off = static_cast<size_t>(pos - at);
      copied = std::min(n, chunk.size() - off);
      std::memcpy(buf, chunk.data() + off, copied);
      break;
    }
    at = end;
  }
  pos += static_cast<int64_t>(copied);
  if (trimming_) {
    trim();
    // Wakes an append() waiting for this reader to catch up.
    cv_.notify_all();
  }
  return copied;
}

}  // namespace upstream
