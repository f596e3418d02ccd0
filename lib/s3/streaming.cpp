#include "s3/streaming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/crypto.h"
#include "base/strings.h"

namespace s3 {

namespace {

size_t hexLength(uint64_t n) {
  size_t len = 1;
  while (n >= 16) {
    n >>= 4;
    ++len;
  }
  return len;
}

// size ";chunk-signature=" signature "\r\n" data "\r\n"
constexpr size_t kSignatureFrame = 17 + 64 + 2 + 2;
// Room before a chunk's data for its size line (at most 16 hex digits).
constexpr size_t kHeadRoom = 16 + 17 + 64 + 2;

std::string hex(uint64_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

base::Result<std::string> payloadSha256Hex(base::SeekableReader& body, int64_t dataLength) {
  if (auto e = body.seek(0)) return base::Fail(e);
  base::Sha256 digest;
  // A small block, left uninitialised: it stays in the cache, and a large
  // zero-filled one cost a commit of a 2 MB file list page faults.
  constexpr int64_t kBlock = 64 * 1024;
  const size_t block = static_cast<size_t>(std::min(dataLength, kBlock));
  std::unique_ptr<char[]> buf(new char[block]);
  for (int64_t left = dataLength; left > 0;) {
    auto n = base::readFull(body, buf.get(), static_cast<size_t>(std::min<int64_t>(left, block)));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::errUnexpectedEOF());
    digest.update(std::string_view(buf.get(), *n));
    left -= static_cast<int64_t>(*n);
  }
  return base::hexEncode(digest.finish());
}

int64_t streamingEncodedLength(int64_t dataLength, size_t chunkSize) {
  int64_t full = dataLength / static_cast<int64_t>(chunkSize);
  int64_t rest = dataLength % static_cast<int64_t>(chunkSize);
  int64_t len = full * static_cast<int64_t>(hexLength(chunkSize) + kSignatureFrame + chunkSize);
  if (rest > 0) len += static_cast<int64_t>(hexLength(static_cast<uint64_t>(rest)) + kSignatureFrame) + rest;
  return len + static_cast<int64_t>(1 + kSignatureFrame);
}

ChunkedSigningReader::ChunkedSigningReader(base::Reader& src, int64_t dataLength, sigv4::ChunkSigner signer,
                                           size_t chunkSize)
    : src_(src), remaining_(dataLength), signer_(std::move(signer)), chunkSize_(chunkSize) {}

ChunkedSigningReader::~ChunkedSigningReader() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

base::Result<ChunkedSigningReader::Frame> ChunkedSigningReader::makeFrame(std::string buffer) {
  // The data is read straight into the frame after room for its size line,
  // which is written in front once the signature is known: one copy.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(chunkSize_)));
  buffer.resize(kHeadRoom + want + 2);
  char* data = buffer.data() + kHeadRoom;
  if (want > 0) {
    auto got = base::readFull(src_, data, want);
    if (!got) return base::Fail(got.error());
    if (*got != want) return base::Fail(base::errUnexpectedEOF());
    remaining_ -= static_cast<int64_t>(want);
  }
  const std::string head = hex(want) + ";chunk-signature=" + signer_.next(std::string_view(data, want)) + "\r\n";
  Frame f;
  f.begin = kHeadRoom - head.size();
  std::memcpy(buffer.data() + f.begin, head.data(), head.size());
  data[want] = '\r';
  data[want + 1] = '\n';
  f.end = buffer.size();
  f.last = want == 0;
  f.bytes = std::move(buffer);
  return f;
}

void ChunkedSigningReader::produce() {
  for (;;) {
    std::string buffer;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || ready_.size() < kFramesAhead; });
      if (stop_) return;
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    auto frame = makeFrame(std::move(buffer));
    std::lock_guard lk(mu_);
    if (!frame) {
      err_ = frame.error();
      produced_ = true;
    } else {
      produced_ = frame->last;
      ready_.push_back(std::move(*frame));
    }
    cv_.notify_all();
    if (produced_) return;
  }
}

void ChunkedSigningReader::start() {
  started_ = true;
  try {
    worker_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
    inline_ = true;
  }
}

base::Result<size_t> ChunkedSigningReader::read(char* buf, size_t n) {
  // Fills as much of the caller's buffer as the frames at hand allow: the
  // transport's upload buffer is larger than a frame, and fewer, larger
  // sends cost less. It waits for a frame only while nothing is copied.
  size_t copied = 0;
  while (copied < n) {
    if (current_.begin == current_.end) {
      if (done_) break;
      if (!started_) start();
      if (inline_) {
        if (copied > 0) break;
        if (err_) return base::Fail(err_);
        auto frame = makeFrame(std::move(current_.bytes));
        if (!frame) return base::Fail(err_ = frame.error());
        current_ = std::move(*frame);
      } else {
        std::unique_lock lk(mu_);
        if (!current_.bytes.empty()) spare_.push_back(std::move(current_.bytes));
        if (copied > 0 && ready_.empty() && !err_) break;
        cv_.wait(lk, [&] { return !ready_.empty() || err_; });
        // A failed source fails the body at once: the chunks before it are
        // never a complete object.
        if (err_) return base::Fail(err_);
        current_ = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
      }
      if (current_.last) done_ = true;
    }
    size_t k = std::min(n - copied, current_.end - current_.begin);
    std::memcpy(buf + copied, current_.bytes.data() + current_.begin, k);
    current_.begin += k;
    copied += k;
  }
  return copied;
}

}  // namespace s3
