// Streams: one Reader interface plus seekable and random-access variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads into buf up to n bytes. Returns the count read; 0 means end of
// stream (for n > 0). Errors are returned as values and are sticky by
// convention.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual void close() = 0;
};

// A reader that can go back to an absolute offset (from its start).
class SeekableReader : public Reader {
 public:
  virtual Error seek(int64_t offset) = 0;
};

// Random access: reads at an absolute offset without a shared position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> readAt(char* buf, size_t n, int64_t offset) = 0;
};

// The error returned when a stream ends before the expected byte count.
const Error& errUnexpectedEOF();

// Reads until n bytes or end of stream; returns the count read.
Result<size_t> readFull(Reader& r, char* buf, size_t n);

// Reads the whole stream into a string.
Result<std::string> readAll(Reader& r);

// The error of readAtMost for a stream longer than its limit.
const Error& errTooLarge();
// Reads the whole stream, failing with errTooLarge once it holds more than
// `limit` bytes (nothing more is read then).
Result<std::string> readAtMost(Reader& r, size_t limit);

// The size of the pieces copy and discard read at a time.
inline constexpr size_t kCopyPiece = 64 * 1024;

// Reads the stream to its end in pieces of kCopyPiece and hands each to
// `write`; stops at the first failure of either (the error) and answers
// the count written otherwise.
Result<int64_t> copy(Reader& r, const std::function<Error(std::string_view)>& write);

// Reads and drops the stream up to its end, or until at least `limit` bytes
// were read (in pieces of kCopyPiece, so up to a piece beyond); answers the
// count read, or the read's failure.
Result<int64_t> discard(Reader& r, int64_t limit = std::numeric_limits<int64_t>::max());

// A seekable reader over bytes held in memory (not owned when a view).
class StringReader : public SeekableReader, public ReaderAt {
 public:
  explicit StringReader(std::string data) : owned_(std::move(data)), data_(owned_) {}
  static std::unique_ptr<StringReader> View(std::string_view v) {
    auto r = std::unique_ptr<StringReader>(new StringReader());
    r->data_ = v;
    return r;
  }
  Result<size_t> read(char* buf, size_t n) override;
  Error seek(int64_t offset) override;
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) override;
  size_t size() const { return data_.size(); }

 private:
  StringReader() = default;
  std::string owned_;
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace base
