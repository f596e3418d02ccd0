// Body readers of uploads: exact byte counts, replayable sections, and a
// growable buffer for parts read from a plain stream.
#pragma once

#include <cstdint>
#include <memory>

#include "base/io.h"

namespace s3 {

// Exactly `size` bytes of a seekable reader, from its offset 0; seeking
// (for a retry) goes back on the underlying reader.
class SectionReader final : public base::SeekableReader {
 public:
  SectionReader(base::SeekableReader& src, int64_t size) : src_(src), size_(size) {}
  base::Result<size_t> read(char* buf, size_t n) override;
  base::Error seek(int64_t offset) override;

 private:
  base::SeekableReader& src_;
  int64_t size_;
  int64_t pos_ = 0;
};

// At most `size` bytes of a plain stream (not replayable).
class LimitedReader final : public base::Reader {
 public:
  LimitedReader(base::Reader& src, int64_t size) : src_(src), remaining_(size) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  base::Reader& src_;
  int64_t remaining_;
};

// The byte range [offset, offset + size) of a random-access source as a
// replayable stream.
class SectionReaderAt final : public base::SeekableReader {
 public:
  SectionReaderAt(base::ReaderAt& src, int64_t offset, int64_t size) : src_(src), offset_(offset), size_(size) {}
  base::Result<size_t> read(char* buf, size_t n) override;
  base::Error seek(int64_t offset) override;

 private:
  base::ReaderAt& src_;
  int64_t offset_, size_;
  int64_t pos_ = 0;
};

// A reusable part buffer that grows only as data arrives, never beyond the
// size asked for (a small tail never costs a whole part).
class PartBuffer {
 public:
  // Reads up to `want` bytes (until the stream ends) into the buffer; returns
  // the count read.
  base::Result<size_t> fill(base::Reader& r, size_t want);
  const char* data() const { return data_.get(); }
  size_t capacity() const { return cap_; }

 private:
  void grow(size_t cap, size_t keep);
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

}  // namespace s3
