/*
 * Drains a Reader through loops that take a count of 0 as the end of the stream and hand a failed
 * read back as their own result. Pieces pass through a stack buffer, except in readFull, which
 * fills the caller's. StringReader serves bytes from memory: read and seek share pos_, while
 * readAt leaves it alone.
 */
#include "base/io.h"

#include <cstring>

namespace base {

const Error& errUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// An early end gives a short count, not an error, so the caller has to compare it with n.
Result<size_t> readFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto res = r.read(buf + got, n - got);
    if (!res) return res;
    if (*res == 0) break;
    got += *res;
  }
  return got;
}

Result<std::string> readAll(Reader& r) { return readAtMost(r, std::string::npos); }

const Error& errTooLarge() {
  static const Error e = Error::New("stream larger than the limit", Code::kInvalidArgument);
  return e;
}

Result<std::string> readAtMost(Reader& r, size_t limit) {
  std::string out;
  char buf[kCopyPiece];
  for (;;) {
    auto res = r.read(buf, sizeof buf);
    if (!res) return Fail(res.error());
    if (*res == 0) return out;
    // Checked before the append, so out never outgrows the limit: with limit 10, pieces of 8 and 3
    // bytes fail at 11, while 8 and 2 pass.
    if (out.size() + *res > limit) return Fail(errTooLarge());
    out.append(buf, *res);
  }
}

Result<int64_t> copy(Reader& r, const std::function<Error(std::string_view)>& write) {
  char buf[kCopyPiece];
  int64_t total = 0;
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto err = write(std::string_view(buf, *n))) return Fail(err);
    total += static_cast<int64_t>(*n);
  }
}

Result<int64_t> discard(Reader& r, int64_t limit) {
  char buf[kCopyPiece];
  int64_t seen = 0;
  while (seen < limit) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    seen += static_cast<int64_t>(*n);
  }
  return seen;
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  // seek accepts offsets past the end; this test turns them into end of stream and keeps the
  // subtraction below from wrapping.
  if (pos_ >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error StringReader::seek(int64_t offset) {
  if (offset < 0) return Error::New("negative position");
  pos_ = static_cast<size_t>(offset);
  return {};
}

Result<size_t> StringReader::readAt(char* buf, size_t n, int64_t offset) {
  if (offset < 0) return Fail(Error::New("negative offset"));
  auto off = static_cast<size_t>(offset);
  if (off >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - off);
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

}  // namespace base
