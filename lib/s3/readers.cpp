/*
 * Feeds upload bodies in bounded pieces: wrappers that stop a source at a byte count, and a buffer
 * that collects one part. The wrappers advance their position by what the source returned, not by
 * what was asked, so short or failed reads keep the count right.
 */
#include "s3/readers.h"

#include <algorithm>
#include <cstring>

namespace s3 {

base::Result<size_t> SectionReader::read(char* buf, size_t n) {
  if (pos_ >= size_) return size_t{0};
  // With size_ 10 and pos_ 7, a request for 100 bytes becomes 3.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  auto got = src_.read(buf, n);
  if (got) pos_ += static_cast<int64_t>(*got);
  return got;
}

base::Error SectionReader::seek(int64_t offset) {
  if (offset < 0 || offset > size_) return base::Errorf("seek outside the section");
  // pos_ moves only after the source did, so a failed seek leaves it unchanged.
  if (auto e = src_.seek(offset)) return e;
  pos_ = offset;
  return {};
}

base::Result<size_t> LimitedReader::read(char* buf, size_t n) {
  if (remaining_ <= 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
  auto got = src_.read(buf, n);
  if (got) remaining_ -= static_cast<int64_t>(*got);
  return got;
}

base::Result<size_t> SectionReaderAt::read(char* buf, size_t n) {
  if (pos_ >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  auto got = src_.readAt(buf, n, offset_ + pos_);
  if (got) pos_ += static_cast<int64_t>(*got);
  return got;
}

base::Error SectionReaderAt::seek(int64_t offset) {
  if (offset < 0 || offset > size_) return base::Errorf("seek outside the section");
  pos_ = offset;
  return {};
}

void PartBuffer::grow(size_t cap, size_t keep) {
  // The old block is freed below, so pointers taken from data() before a grow are no longer valid.
  std::unique_ptr<char[]> next(new char[cap]);
  if (keep > 0) std::memcpy(next.get(), data_.get(), keep);
  data_ = std::move(next);
  cap_ = cap;
}

base::Result<size_t> PartBuffer::fill(base::Reader& r, size_t want) {
  constexpr size_t kFirstStep = 64 * 1024;
  size_t got = 0;
  while (got < want) {
    // From an empty buffer, a want of 200 KiB grows it to 64, 128, then 200 KiB.
    if (got == cap_) grow(std::min(want, std::max(kFirstStep, cap_ * 2)), got);
    auto n = r.read(data_.get() + got, std::min(cap_, want) - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace s3
