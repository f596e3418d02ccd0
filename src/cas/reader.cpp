/*
 * Turns a reconstruction plan into a plain byte stream. read() copies from the decoded chunk in
 * out_ and calls nextChunk() whenever that runs empty; nextChunk() walks the plan's terms, loading
 * the chunk table and opening the stored xorb when the position requires it. The table and the
 * open stream are kept between chunks, and the first error is kept for good.
 */
#include "cas/reader.h"

#include <algorithm>
#include <cstring>

namespace cas {

namespace {

base::Error damaged(const xet::Hash& xorb, uint32_t chunk, const std::string& what) {
  return base::Errorf("stored xorb " + xorb.hex() + ", chunk " + std::to_string(chunk) + ": " + what,
                      base::Code::kInternal);
}

}  // namespace

base::Result<std::unique_ptr<FileReader>> FileReader::open(const base::Context& ctx, Store& store,
                                                           std::shared_ptr<store::Bucket> bucket,
                                                           const FileRecord& file,
                                                           std::optional<xet::ByteRange> range) {
  auto plan = store.plan(ctx, file, range);
  if (!plan) return base::Fail(plan.error());
  return std::unique_ptr<FileReader>(new FileReader(ctx, store, std::move(bucket), std::move(*plan)));
}

FileReader::FileReader(const base::Context& ctx, Store& store, std::shared_ptr<store::Bucket> bucket,
                       xet::ReconstructionPlan plan)
    : ctx_(ctx), store_(store), bucket_(std::move(bucket)), plan_(std::move(plan)) {
  skip_ = plan_.offsetIntoFirstRange;
  remaining_ = plan_.length;
  // A plan without terms leaves the position at 0; with length 0, read() then returns 0 without
  // touching the store.
  if (!plan_.terms.empty()) chunk_ = plan_.terms[0].chunkStart;
}

base::Error FileReader::nextChunk() {
  const xet::FileTerm& term = plan_.terms[term_];
  if (!table_ || tableXorb_ != term.xorb) {
    auto t = store_.table(ctx_, term.xorb);
    if (!t) return t.error();
    table_ = std::move(*t);
    tableXorb_ = term.xorb;
  }
  if (chunk_ >= table_->chunks.size()) return damaged(term.xorb, chunk_, "past the xorb's chunks");
  const xet::XorbChunk& want = table_->chunks[chunk_];
  // A term that goes on where the last one stopped reads on from the same
  // answer; anything else asks the store from the chunk's offset.
  if (!stream_ || streamXorb_ != term.xorb || streamChunk_ != chunk_) {
    if (stream_) stream_->close();
    auto opened = bucket_->open(ctx_, store_.keys().xetXorb(term.xorb.hex()), want.offset);
    if (!opened) return opened.error();
    stream_ = std::move(*opened);
    streamXorb_ = term.xorb;
  }
  raw_.resize(want.serializedSize);
  auto got = base::readFull(*stream_, reinterpret_cast<char*>(raw_.data()), raw_.size());
  if (!got) return got.error();
  if (*got != raw_.size()) return damaged(term.xorb, chunk_, "the stored xorb ends early");
  // out_ points into the decoder's buffer and dies with the next decode, so nextChunk() may run
  // only once out_ is used up.
  auto decoded = decoder_.decode(raw_, chunk_, want.offset, out_);
  if (!decoded) return damaged(term.xorb, chunk_, decoded.error().text());
  // The decoder derives the hash from the bytes it finds; only this comparison shows that they are
  // the chunk the table lists.
  if (decoded->hash != want.hash || decoded->size != want.size)
    return damaged(term.xorb, chunk_, "its bytes do not match the chunk table");
  // Both positions advance before a term change moves chunk_. After a term ending at chunk 3, a
  // next term starting at 3 in the same xorb finds them equal and keeps the stream; one starting
  // at 7 reopens it.
  streamChunk_ = ++chunk_;
  if (chunk_ == term.chunkEnd && ++term_ < plan_.terms.size()) chunk_ = plan_.terms[term_].chunkStart;
  // The skip may span chunks: with 100000 to skip and a first chunk of 65536 bytes, out_ becomes
  // empty, 34464 remain, and read() asks for the next chunk.
  if (skip_ > 0) {
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_, out_.size()));
    out_ = out_.subspan(dropped);
    skip_ -= dropped;
  }
  return {};
}

base::Result<size_t> FileReader::read(char* buf, size_t n) {
  if (err_) return base::Fail(err_);
  size_t done = 0;
  while (done < n && remaining_ > 0) {
    if (out_.empty()) {
      if (term_ >= plan_.terms.size()) {
        err_ = base::Errorf("the file's terms end before its length", base::Code::kInternal);
        return base::Fail(err_);
      }
      // Bytes already copied during this call are not reported; the caller gets only the error,
      // now and on later calls.
      if (auto err = nextChunk()) {
        err_ = err;
        if (stream_) stream_->close();
        return base::Fail(err_);
      }
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>({n - done, out_.size(), remaining_}));
    std::memcpy(buf + done, out_.data(), take);
    out_ = out_.subspan(take);
    done += take;
    remaining_ -= take;
  }
  // The stream was opened without an end, so it is closed once the last wanted byte is out rather
  // than read to its end.
  if (remaining_ == 0 && stream_) {
    stream_->close();
    stream_.reset();
  }
  return done;
}

}  // namespace cas
