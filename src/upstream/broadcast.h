// The bytes of one mirror copy as they arrive, for the clients that wait
// for the file (TESSARY_MIRROR_MISS=stream): the copy's single upstream
// pass feeds the store and every reader at once.
//
// The buffer keeps every byte while it holds at most kKeptWhole (so a
// client that joins while the copy runs reads from byte 0 without a second
// upstream read); beyond that it keeps what the slowest reader still needs
// and holds the copy back (at most kBuffered ahead of that reader; a
// reader that stays that far behind for kStall is dropped, its read an
// error, so one stalled client cannot stop the copy for the others). A
// reader that asks for bytes already dropped is refused (join answers
// nullopt): its caller reads them from upstream instead.
//
// The bytes written are those the copy's checking reader handed on: a
// body that fails its checks (short, corrupt) never gives a reader its
// last bytes, so no client gets a wrong file whole.
//
// Thread-safe: one writer (the copy) and any number of readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace upstream {

class Broadcast {
 public:
  static constexpr int64_t kKeptWhole = int64_t{256} << 20;
  static constexpr int64_t kBuffered = int64_t{64} << 20;
  static constexpr std::chrono::seconds kStall{60};

  // `size`: the bytes expected (-1: unknown).
  explicit Broadcast(int64_t size = -1) : size_(size) {}

  // The writer's side.
  void append(const char* data, size_t n);
  // The end: empty when every byte arrived and passed the checks.
  void finish(base::Error err);

  // A reader from byte `from` on; nullopt when those bytes are gone.
  std::optional<int> join(int64_t from);
  void leave(int reader);
  // Up to n bytes at the reader's position, waiting for them; 0 at the
  // end; the copy's error, or a timeout (kStall without a byte), otherwise.
  base::Result<size_t> read(int reader, char* buf, size_t n);

  int64_t size() const { return size_; }
  // Bytes arrived so far.
  int64_t arrived() const;

 private:
  // Drops what no reader needs, once the buffer is beyond kKeptWhole.
  void trim();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t size_;
  int64_t base_ = 0;             // offset of the first byte held
  std::deque<std::string> held_;  // chunks from base_ on
  int64_t heldBytes_ = 0;
  bool ended_ = false;
  bool trimming_ = false;  // once beyond kKeptWhole
  base::Error err_;
  std::map<int, int64_t> readers_;  // reader -> position
  std::map<int, bool> dropped_;
  int next_ = 0;
};

// A reader that hands on what it reads and feeds it to a Broadcast.
class TeeReader final : public base::Reader {
 public:
  TeeReader(base::Reader& src, Broadcast& to) : src_(src), to_(to) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto r = src_.read(buf, n);
    if (r && *r > 0) to_.append(buf, *r);
    return r;
  }

 private:
  base::Reader& src_;
  Broadcast& to_;
};

}  // namespace upstream
