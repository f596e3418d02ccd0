#include "s3/streaming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

std::string hex(uint64_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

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

base::Error ChunkedSigningReader::fill() {
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(chunkSize_)));
  data_.resize(want);
  if (want > 0) {
    auto got = base::readFull(src_, data_.data(), want);
    if (!got) return got.error();
    if (*got != want) return base::errUnexpectedEOF();
    remaining_ -= static_cast<int64_t>(want);
  } else {
    done_ = true;
  }
  std::string sig = signer_.next(data_);
  frame_.clear();
  frame_.reserve(data_.size() + 100);
  frame_ += hex(data_.size());
  frame_ += ";chunk-signature=";
  frame_ += sig;
  frame_ += "\r\n";
  frame_ += data_;
  frame_ += "\r\n";
  framePos_ = 0;
  return {};
}

base::Result<size_t> ChunkedSigningReader::read(char* buf, size_t n) {
  if (err_) return base::Fail(err_);
  if (n == 0) return size_t{0};
  if (framePos_ >= frame_.size()) {
    if (done_) return size_t{0};
    if (auto e = fill()) {
      err_ = e;
      return base::Fail(e);
    }
  }
  size_t k = std::min(n, frame_.size() - framePos_);
  std::memcpy(buf, frame_.data() + framePos_, k);
  framePos_ += k;
  return k;
}

}  // namespace s3
