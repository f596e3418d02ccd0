/*
 * Reads and writes serialized xorbs: chunks laid end to end, each a small header and a body stored
 * plain or as one LZ4 frame, in one scheme with its bytes regrouped first. ChunkDecoder handles a
 * single chunk; decodeChunks and parseXorb drive it over bytes in memory, while XorbStream gathers
 * pieces of any length until a whole chunk can go through the same decoder. XorbBuilder goes the
 * other way and picks a scheme per chunk unless told one. The xorb's hash is computed last, from
 * the chunks in order.
 */
#include "xet/xorb.h"

#include <lz4frame.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "xet/chunker.h"

namespace xet {

namespace {

base::Error chunkError(size_t index, size_t offset, const std::string& what) {
  return base::Invalid("xorb chunk " + std::to_string(index) + " at byte " + std::to_string(offset) + ": " + what);
}

// Lowest byte first; the result is at most 16777215.
uint32_t read24(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

// The top 8 bits of v are dropped, so v must be below 2^24.
void write24(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8 & 0xff);
  p[2] = static_cast<char>(v >> 16 & 0xff);
}

// Group g (0..3) holds the bytes at positions g, g+4, ...; its length is
// n/4, plus one when the remainder n%4 reaches past g.
size_t groupStart(size_t n, size_t g) {
  // For n = 10 the groups hold 3, 3, 2 and 2 bytes, so they start at 0, 3, 6 and 8.
  size_t start = 0;
  for (size_t i = 0; i < g; ++i) start += n / 4 + (i < n % 4 ? 1 : 0);
  return start;
}

// Writes "abcdefghij" as "aei", "bfj", "cg", "dh" in a row. The output is as long as the input and
// must not overlap it.
void groupBytes(std::span<const uint8_t> in, uint8_t* out) {
  for (size_t g = 0; g < 4; ++g) {
    uint8_t* o = out + groupStart(in.size(), g);
    for (size_t i = g; i < in.size(); i += 4) *o++ = in[i];
  }
}

// The inverse of groupBytes: reads each group in a row and spreads it over every fourth position.
void ungroupBytes(std::span<const uint8_t> in, uint8_t* out) {
  for (size_t g = 0; g < 4; ++g) {
    const uint8_t* s = in.data() + groupStart(in.size(), g);
    for (size_t i = g; i < in.size(); i += 4) out[i] = *s++;
  }
}

struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};
using Dctx = std::unique_ptr<LZ4F_dctx, DctxDeleter>;

// Decompresses one LZ4 frame that must fill `src` exactly and produce
// exactly `size` bytes into out (which has room for one byte more, so that
// longer output shows).
std::string decompressFrame(LZ4F_dctx* ctx, std::span<const uint8_t> src, uint8_t* out, size_t size) {
  // The context is shared by all chunks of a decoder, and a frame that failed may have left it
  // halfway through.
  LZ4F_resetDecompressionContext(ctx);
  size_t in = 0;
  size_t produced = 0;
  for (;;) {
    size_t srcSize = src.size() - in;
    // At least 1, since more than `size` bytes produced has already returned. LZ4F_decompress
    // takes both sizes as room and hands them back as bytes used and bytes written.
    size_t dstSize = size + 1 - produced;
    const size_t hint = LZ4F_decompress(ctx, out + produced, &dstSize, src.data() + in, &srcSize, nullptr);
    if (LZ4F_isError(hint)) return std::string("LZ4 frame: ") + LZ4F_getErrorName(hint);
    in += srcSize;
    produced += dstSize;
    if (produced > size) return "decompresses to more than its stated size";
    // Zero means that the frame is complete.
    if (hint == 0) break;
    // No input taken and no output made: without this, a frame cut short would loop forever.
    if (srcSize == 0 && dstSize == 0) return "LZ4 frame is truncated";
  }
  // The header's stored size must be exactly the frame's length, so leftover bytes are an error.
  if (in != src.size()) return "bytes after the end of the LZ4 frame";
  if (produced != size) return "decompresses to " + std::to_string(produced) + " bytes, not its stated size";
  return "";
}

// Zeroed preferences are the library's defaults. The bound must be asked with the same preferences
// as the compression, or the buffer might be too small.
std::string compressFrame(std::span<const uint8_t> src) {
  LZ4F_preferences_t prefs{};
  std::string out(LZ4F_compressFrameBound(src.size(), &prefs), '\0');
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), src.data(), src.size(), &prefs);
  if (LZ4F_isError(n)) return {};  // cannot happen with a bound-sized buffer
  out.resize(n);
  return out;
}

}  // namespace

// Takes decompressed sizes, and the chunk hashes are over decompressed bytes too, so the xorb's
// hash does not depend on how its chunks are compressed.
std::vector<Chunk> XorbInfo::merkleChunks() const {
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const XorbChunk& c : chunks) out.push_back(Chunk{c.hash, c.size});
  return out;
}

struct ChunkDecoder::State {
  Dctx ctx;
  // Decompressed bytes, and the grouped bytes before they are put back in
  // order; one byte more each to notice output longer than stated. Not
  // zeroed, and made only when a chunk needs them: small ranges of plain
  // chunks cost no more than the context.
  std::unique_ptr<uint8_t[]> plain;
  std::unique_ptr<uint8_t[]> grouped;
};

ChunkDecoder::ChunkDecoder() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr can delete a State only where that type is complete.
ChunkDecoder::~ChunkDecoder() = default;

// Works from the header alone, so that a caller can learn how many bytes to wait for. Byte 0 is
// the version, 1 to 3 the stored size, 4 the scheme, 5 to 7 the decompressed size; the scheme is
// left for decode to judge.
base::Result<uint32_t> ChunkDecoder::storedSize(std::span<const uint8_t, kChunkHeaderSize> header, size_t index,
                                                size_t offset) {
  const uint8_t* h = header.data();
  if (h[0] != 0) return base::Fail(chunkError(index, offset, "unknown version " + std::to_string(h[0])));
  const uint32_t stored = read24(h + 1);
  const uint32_t size = read24(h + 5);
  if (size == 0) return base::Fail(chunkError(index, offset, "empty chunk"));
  // decode relies on this limit: its buffers hold kMaxChunkSize + 1 bytes, and decompressFrame may
  // write up to size + 1.
  if (size > kMaxChunkSize)
    return base::Fail(chunkError(index, offset, "size " + std::to_string(size) + " is more than the largest chunk"));
  if (stored == 0 || stored > kMaxStoredChunkSize)
    return base::Fail(chunkError(index, offset, "stores " + std::to_string(stored) + " bytes"));
  return stored;
}

// On success `data` views the decompressed bytes: inside `chunk` for a plain chunk, otherwise
// inside this decoder's buffers, where the next decode overwrites them. On failure it must not be
// used.
base::Result<XorbChunk> ChunkDecoder::decode(std::span<const uint8_t> chunk, size_t index, size_t offset,
                                             std::span<const uint8_t>& data) {
  if (chunk.size() < kChunkHeaderSize) return base::Fail(chunkError(index, offset, "truncated header"));
  auto stored = storedSize(chunk.first<kChunkHeaderSize>(), index, offset);
  if (!stored) return base::Fail(stored.error());
  // `chunk` must be exactly one chunk, so a byte too many fails just like a byte too few.
  if (*stored != chunk.size() - kChunkHeaderSize)
    return base::Fail(chunkError(index, offset, "truncated data (" + std::to_string(*stored) + " bytes stated)"));
  const uint8_t scheme = chunk[4];
  const uint32_t size = read24(chunk.data() + 5);
  const std::span<const uint8_t> body = chunk.subspan(kChunkHeaderSize);

  State& st = *state_;
  // Made on the first decode and kept for the ones after it.
  if (!st.ctx) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
      return base::Fail(base::Errorf("cannot create an LZ4 decompression context", base::Code::kInternal));
    st.ctx.reset(raw);
  }
  std::string problem;
  switch (static_cast<Compression>(scheme)) {
    case Compression::kNone:
      if (*stored != size) problem = "uncompressed chunk stores " + std::to_string(*stored) + " bytes, not its size";
      data = body;
      break;
    case Compression::kLz4:
      if (!st.plain) st.plain.reset(new uint8_t[kMaxChunkSize + 1]);
      problem = decompressFrame(st.ctx.get(), body, st.plain.get(), size);
      data = std::span<const uint8_t>(st.plain.get(), size);
      break;
    case Compression::kByteGrouping4Lz4:
      if (!st.plain) st.plain.reset(new uint8_t[kMaxChunkSize + 1]);
      if (!st.grouped) st.grouped.reset(new uint8_t[kMaxChunkSize + 1]);
      problem = decompressFrame(st.ctx.get(), body, st.grouped.get(), size);
      // After a failure the grouped buffer may be only partly filled, so it is not read.
      if (problem.empty()) ungroupBytes(std::span<const uint8_t>(st.grouped.get(), size), st.plain.get());
      data = std::span<const uint8_t>(st.plain.get(), size);
      break;
    default:
      problem = "unknown compression scheme " + std::to_string(scheme);
  }
  if (!problem.empty()) return base::Fail(chunkError(index, offset, problem));
  // The hash is taken after decompression and ungrouping. The length recorded includes the header,
  // so offset plus length is where the next chunk starts.
  return XorbChunk{chunkHash(data), static_cast<uint32_t>(offset), static_cast<uint32_t>(chunk.size()), size,
                   static_cast<Compression>(scheme)};
}

// Gives an empty list for empty input and sets no limit on the total size; parseXorb adds both
// checks. The visitor runs as soon as its chunk is decoded, so it may have seen chunks of data
// that fails further on.
base::Result<std::vector<XorbChunk>> decodeChunks(std::span<const uint8_t> data, const ChunkVisitor& visit) {
  ChunkDecoder decoder;
  std::vector<XorbChunk> chunks;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t index = chunks.size();
    // Reached only when bytes are left, so exactly kMaxXorbChunks chunks pass and one more fails.
    if (index == kMaxXorbChunks)
      return base::Fail(chunkError(index, pos, "more than " + std::to_string(kMaxXorbChunks) + " chunks"));
    if (data.size() - pos < kChunkHeaderSize) return base::Fail(chunkError(index, pos, "truncated header"));
    auto stored = ChunkDecoder::storedSize(data.subspan(pos).first<kChunkHeaderSize>(), index, pos);
    if (!stored) return base::Fail(stored.error());
    // The line above ensured a full header, so the right side cannot wrap.
    if (*stored > data.size() - pos - kChunkHeaderSize)
      return base::Fail(chunkError(index, pos, "truncated data (" + std::to_string(*stored) + " bytes stated)"));
    std::span<const uint8_t> bytes;
    auto chunk = decoder.decode(data.subspan(pos, kChunkHeaderSize + *stored), index, pos, bytes);
    if (!chunk) return base::Fail(chunk.error());
    chunks.push_back(*chunk);
    if (visit)
      if (base::Error err = visit(index, bytes)) return base::Fail(err);
    pos += kChunkHeaderSize + *stored;
  }
  return chunks;
}

// Limits the input before any decoding, then derives sizes and hash from the decoded chunks.
base::Result<XorbInfo> parseXorb(std::span<const uint8_t> data, const ChunkVisitor& visit) {
  if (data.empty()) return base::Fail(base::Invalid("empty xorb"));
  if (data.size() > kMaxXorbSize)
    return base::Fail(base::Invalid("xorb of " + std::to_string(data.size()) + " bytes is larger than " +
                                    std::to_string(kMaxXorbSize)));
  auto chunks = decodeChunks(data, visit);
  if (!chunks) return base::Fail(chunks.error());
  XorbInfo info;
  info.chunks = std::move(*chunks);
  info.serializedSize = data.size();
  for (const XorbChunk& c : info.chunks) info.size += c.size;
  info.hash = xorbHash(info.merkleChunks());
  return info;
}

// need_ is the length that pending_ must reach before the next step: first a header, then the
// whole chunk with its header. Bytes may come in pieces of any length, and an error sticks: later
// calls take nothing and return it again.
base::Error XorbStream::feed(std::span<const uint8_t> bytes) {
  while (!err_ && !bytes.empty()) {
    // Never takes more than the current step needs, so pending_ holds at most one chunk.
    const size_t take = std::min(need_ - pending_.size(), bytes.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (pending_.size() < need_) break;
    const size_t index = info_.chunks.size();
    // A stored size is at least 1, so a whole chunk needs more than a header does and the two
    // steps cannot be confused.
    if (need_ == kChunkHeaderSize) {
      // A header: the chunk's length is known now.
      if (index == kMaxXorbChunks) {
        err_ = chunkError(index, offset_, "more than " + std::to_string(kMaxXorbChunks) + " chunks");
        break;
      }
      auto stored = ChunkDecoder::storedSize(std::span<const uint8_t, kChunkHeaderSize>(pending_.data(), kChunkHeaderSize),
                                             index, offset_);
      if (!stored) {
        err_ = stored.error();
        break;
      }
      need_ = kChunkHeaderSize + *stored;
      // pending_ keeps the header, because decode wants it together with the body.
      continue;
    }
    // Stops before the decoding, so no chunk past the limit is added to info_.
    if (offset_ + need_ > kMaxXorbSize) {
      err_ = base::Invalid("xorb is larger than " + std::to_string(kMaxXorbSize) + " bytes");
      break;
    }
    std::span<const uint8_t> data;
    auto chunk = decoder_.decode(pending_, index, offset_, data);
    if (!chunk) {
      err_ = chunk.error();
      break;
    }
    info_.chunks.push_back(*chunk);
    info_.size += chunk->size;
    offset_ += need_;
    pending_.clear();
    need_ = kChunkHeaderSize;
  }
  return err_;
}

// Succeeds only on a chunk boundary. pending_ is empty then and need_ is back at a header's
// length, so the resets below are enough to start another xorb.
base::Result<XorbInfo> XorbStream::finish() {
  if (err_) return base::Fail(err_);
  if (!pending_.empty())
    return base::Fail(chunkError(info_.chunks.size(), offset_,
                                 need_ == kChunkHeaderSize ? "truncated header" : "truncated data"));
  if (info_.chunks.empty()) return base::Fail(base::Invalid("empty xorb"));
  XorbInfo out = std::move(info_);
  out.serializedSize = offset_;
  out.hash = xorbHash(out.merkleChunks());
  // A move leaves plain numbers such as the size as they were, so they are reset here.
  info_ = XorbInfo{};
  offset_ = 0;
  return out;
}

// Nothing in the builder changes until every check has passed. After a "full" error the caller can
// therefore finish this xorb and add the same chunk again.
base::Error XorbBuilder::add(std::span<const uint8_t> chunk, std::optional<Compression> scheme) {
  if (chunk.empty()) return base::Invalid("empty chunk");
  if (chunk.size() > kMaxChunkSize)
    return base::Invalid("chunk of " + std::to_string(chunk.size()) + " bytes is larger than " +
                         std::to_string(kMaxChunkSize));
  if (info_.chunks.size() == kMaxXorbChunks) return base::Invalid("xorb is full (chunks)");

  std::string lz4;
  std::string bg4;
  if (!scheme || *scheme == Compression::kLz4) lz4 = compressFrame(chunk);
  if (!scheme || *scheme == Compression::kByteGrouping4Lz4) {
    std::vector<uint8_t> grouped(chunk.size());
    groupBytes(chunk, grouped.data());
    bg4 = compressFrame(grouped);
  }
  // A scheme that the caller names is used even where it makes the chunk larger.
  Compression use = scheme.value_or(Compression::kNone);
  if (!scheme) {
    if (lz4.size() < chunk.size()) use = Compression::kLz4;
    // A chunk of 1000 bytes with results of 700 and 650 is stored grouped; with 1010 and 1005 it
    // stays plain. On a tie the simpler scheme wins, as both comparisons are strict.
    if (bg4.size() < std::min(lz4.size(), chunk.size())) use = Compression::kByteGrouping4Lz4;
  }
  const std::string_view stored = use == Compression::kLz4                ? std::string_view(lz4)
                                  : use == Compression::kByteGrouping4Lz4 ? std::string_view(bg4)
                                                                          : std::string_view();
  // For a plain chunk `stored` is an empty view, so the length comes from the chunk itself.
  const size_t storedSize = use == Compression::kNone ? chunk.size() : stored.size();
  if (bytes_.size() + kChunkHeaderSize + storedSize > kMaxXorbSize) return base::Invalid("xorb is full (bytes)");

  std::array<char, kChunkHeaderSize> header{};
  // Byte 0 stays zero, the version that storedSize accepts.
  write24(&header[1], static_cast<uint32_t>(storedSize));
  header[4] = static_cast<char>(use);
  write24(&header[5], static_cast<uint32_t>(chunk.size()));
  // Taken before the append, so it points at the chunk's header, not its body.
  const uint32_t offset = static_cast<uint32_t>(bytes_.size());
  bytes_.append(header.data(), header.size());
  if (use == Compression::kNone)
    bytes_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  else
    bytes_.append(stored);
  info_.chunks.push_back(XorbChunk{chunkHash(chunk), offset, static_cast<uint32_t>(kChunkHeaderSize + storedSize),
                                   static_cast<uint32_t>(chunk.size()), use});
  info_.size += chunk.size();
  return {};
}

base::Result<XorbBuilder::Built> XorbBuilder::finish() {
  if (info_.chunks.empty()) return base::Fail(base::Invalid("empty xorb"));
  Built built{std::move(bytes_), std::move(info_)};
  // Read from built.bytes, since bytes_ has been moved from.
  built.info.serializedSize = built.bytes.size();
  built.info.hash = xorbHash(built.info.merkleChunks());
  // A moved-from string has no defined content; clearing it makes the next add start at offset 0.
  bytes_.clear();
  info_ = XorbInfo{};
  return built;
}

}  // namespace xet
