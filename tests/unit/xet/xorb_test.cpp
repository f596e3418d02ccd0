/*
 * Tests building, parsing and streaming of xorbs, which are runs of chunks that each carry an
 * 8-byte header. build packs chunks with XorbBuilder, and parseXorb or decodeChunks unpacks them,
 * handing the data to a visitor chunk by chunk. streamed sends the same bytes through XorbStream
 * in small pieces, and has to reach the same result or the same error as the whole parse. The
 * malformed cases edit single header or frame bytes of a valid xorb; the last test works at the
 * limits on chunk count, chunk size and xorb size.
 */
#include <gtest/gtest.h>

#include <lz4frame.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testdata.h"
#include "xet/chunker.h"
#include "xet/xorb.h"

namespace {

using xet::Compression;

// Chunks of every kind: incompressible, compressible, a float array (what
// byte grouping is for), lengths that are not a multiple of 4, the largest.
std::vector<std::vector<uint8_t>> sampleChunks() {
  // Other tests refer to these chunks by index: BuilderPicksTheSmallestScheme expects a certain
  // scheme for the first four, and DecodesAFetchedRangeOfChunks cuts out 1 to 4. Add new kinds at
  // the end.
  std::vector<std::vector<uint8_t>> chunks;
  chunks.push_back(xettest::randomBytes(20000, 1));
  chunks.push_back(std::vector<uint8_t>(30001, 'a'));
  std::vector<uint8_t> floats(4 * 5000);
  for (size_t i = 0; i < 5000; ++i) {
    const float f = static_cast<float>(i % 100) * 0.25f;
    std::memcpy(&floats[4 * i], &f, 4);
  }
  chunks.push_back(floats);
  chunks.push_back({7});
  chunks.push_back({1, 2, 3, 4, 5});
  chunks.push_back(xettest::arithmeticBytes(xet::kMaxChunkSize, 3, 1));
  return chunks;
}

// Without a scheme the builder chooses one for each chunk. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value; after a failure the caller gets an empty
// Built.
xet::XorbBuilder::Built build(const std::vector<std::vector<uint8_t>>& chunks, std::optional<Compression> scheme) {
  xet::XorbBuilder b;
  for (const auto& c : chunks) EXPECT_TRUE(b.add(c, scheme).ok());
  auto built = b.finish();
  EXPECT_TRUE(built.has_value());
  return built.value_or(xet::XorbBuilder::Built{});
}

// A xorb through XorbStream in pieces of `piece` bytes.
base::Result<xet::XorbInfo> streamed(std::string_view bytes, size_t piece) {
  // piece must be at least 1, or the loop would not advance. The last piece may be shorter, as
  // substr stops at the end, and empty input is never fed, so finish has to report it.
  xet::XorbStream stream;
  for (size_t i = 0; i < bytes.size(); i += piece)
    if (base::Error err = stream.feed(xet::asBytes(bytes.substr(i, piece)))) return base::Fail(err);
  return stream.finish();
}

// Pieces that cut headers, chunks and LZ4 frames anywhere.
constexpr size_t kPieces[] = {1, 7, 8, 9, 4093, 1 << 20};

TEST(XorbTest, RoundTripsEveryScheme) {
  const auto chunks = sampleChunks();
  std::vector<xet::Chunk> merkle;
  for (const auto& c : chunks) merkle.push_back({xet::chunkHash(c), c.size()});
  // Computed from the chunk data without the builder, and once for all schemes: the name of a xorb
  // depends on its uncompressed chunks and not on how they are stored.
  const xet::Hash want = xet::xorbHash(merkle);

  for (std::optional<Compression> scheme :
       {std::optional<Compression>(), std::optional(Compression::kNone), std::optional(Compression::kLz4),
        std::optional(Compression::kByteGrouping4Lz4)}) {
    // -1 in a failure message stands for the run where the builder chooses.
    SCOPED_TRACE(scheme ? static_cast<int>(*scheme) : -1);
    const auto built = build(chunks, scheme);
    std::vector<std::vector<uint8_t>> seen;
    auto parsed = xet::parseXorb(xet::asBytes(built.bytes), [&](size_t i, std::span<const uint8_t> data) {
      // The index must equal the number of chunks seen so far, so the visitor is called in order
      // and without gaps.
      EXPECT_EQ(i, seen.size());
      seen.emplace_back(data.begin(), data.end());
      return base::Error();
    });
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(seen, chunks);
    EXPECT_EQ(parsed->hash, want);
    EXPECT_EQ(built.info.hash, want);
    EXPECT_EQ(parsed->serializedSize, built.bytes.size());
    ASSERT_EQ(parsed->chunks.size(), chunks.size());
    // Running sum of the stored sizes. Chunks lie end to end from byte 0, headers included, so the
    // sum gives the next chunk's offset and, after the last one, the length of the whole xorb.
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& c = parsed->chunks[i];
      EXPECT_EQ(c.offset, offset);
      EXPECT_EQ(c.size, chunks[i].size());
      EXPECT_EQ(c.hash, merkle[i].hash);
      EXPECT_EQ(c.offset, built.info.chunks[i].offset);
      EXPECT_EQ(c.compression, built.info.chunks[i].compression);
      // When the builder chooses there is no fixed scheme to expect, and the agreement with
      // built.info just above has to do.
      if (scheme) {
        EXPECT_EQ(c.compression, *scheme);
      }
      offset += c.serializedSize;
    }
    EXPECT_EQ(offset, built.bytes.size());
  }
}

TEST(XorbTest, BuilderPicksTheSmallestScheme) {
  const auto chunks = sampleChunks();
  const auto built = build(chunks, std::nullopt);
  EXPECT_EQ(built.info.chunks[0].compression, Compression::kNone);  // random
  // Checks just that some compression was used, because either LZ4 scheme may win on a single
  // repeated letter.
  EXPECT_NE(built.info.chunks[1].compression, Compression::kNone);  // one letter repeated
  EXPECT_EQ(built.info.chunks[2].compression, Compression::kByteGrouping4Lz4);  // floats
  EXPECT_EQ(built.info.chunks[3].compression, Compression::kNone);  // one byte
  // Storing a chunk as it is remains possible, so the builder's choice should not cost more than
  // the data plus its header.
  for (const auto& c : built.info.chunks) EXPECT_LE(c.serializedSize, c.size + xet::kChunkHeaderSize);
}

// The grouped order of 10 bytes 0..9 is 0 4 8 | 1 5 9 | 2 6 | 3 7: the
// remainder joins the first groups. Read back from the LZ4 frame itself.
TEST(XorbTest, ByteGroupingPutsTheRemainderInTheFirstGroups) {
  // Byte i goes to group i mod 4. Ten bytes make groups of 3, 3, 2 and 2, and the value of each
  // byte here is its own position, so the output shows the order directly.
  std::vector<uint8_t> chunk(10);
  for (uint8_t i = 0; i < 10; ++i) chunk[i] = i;
  xet::XorbBuilder b;
  ASSERT_TRUE(b.add(chunk, Compression::kByteGrouping4Lz4).ok());
  auto built = b.finish();
  ASSERT_TRUE(built.has_value());
  // With a single chunk in the xorb, what follows the header is exactly one LZ4 frame.
  const std::string frame = built->bytes.substr(xet::kChunkHeaderSize);
  LZ4F_dctx* ctx = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)));
  std::vector<uint8_t> out(10);
  // LZ4F_decompress takes both sizes as capacities and overwrites them with the amounts it used.
  size_t outSize = out.size();
  size_t inSize = frame.size();
  // A return of 0 means the frame was read to its end. This is EXPECT and not ASSERT so that a
  // failure still reaches the call that frees the context.
  EXPECT_EQ(LZ4F_decompress(ctx, out.data(), &outSize, frame.data(), &inSize, nullptr), 0u);
  LZ4F_freeDecompressionContext(ctx);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 8, 1, 5, 9, 2, 6, 3, 7}));

  // Lengths 1 to 9 cover every remainder, as well as chunks under four bytes that leave groups
  // empty: 1 byte gives groups of 1, 0, 0, 0 and 7 bytes give 2, 2, 2, 1.
  for (size_t n = 1; n <= 9; ++n) {
    const std::vector<uint8_t> small(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    xet::XorbBuilder one;
    ASSERT_TRUE(one.add(small, Compression::kByteGrouping4Lz4).ok());
    auto xorb = one.finish();
    std::vector<uint8_t> back;
    auto parsed = xet::parseXorb(xet::asBytes(xorb->bytes), [&](size_t, std::span<const uint8_t> d) {
      back.assign(d.begin(), d.end());
      return base::Error();
    });
    ASSERT_TRUE(parsed.has_value()) << n;
    EXPECT_EQ(back, small) << n;
  }
}

// A xorb as the JavaScript client uploads it (LZ4 frames with 4 MiB blocks,
// all three schemes), under the name it computed.
TEST(XorbTest, ParsesWhatTheClientUploads) {
  const auto data = xettest::dataFile("client_upload.xorb");
  // dataFile returns an empty vector when the file cannot be opened, so this separates a missing
  // file from a parsing error.
  ASSERT_FALSE(data.empty());
  auto parsed = xet::parseXorb(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->hash.hex(), "2816916bdcac9e58626a3ef80830a66d6aa6f7e416895f6697ad5f49e24ac0aa");
  ASSERT_EQ(parsed->chunks.size(), 6u);
  EXPECT_EQ(parsed->size, 174018u);
  // These three indexes between them take the client's bytes through each of the three schemes.
  EXPECT_EQ(parsed->chunks[0].compression, Compression::kByteGrouping4Lz4);
  EXPECT_EQ(parsed->chunks[3].compression, Compression::kLz4);
  EXPECT_EQ(parsed->chunks[4].compression, Compression::kNone);
}

TEST(XorbTest, DecodesAFetchedRangeOfChunks) {
  const auto chunks = sampleChunks();
  const auto built = build(chunks, std::nullopt);
  const auto& table = built.info.chunks;
  const size_t from = table[1].offset;
  // The end is exclusive, and serializedSize counts the header, so the slice stops exactly where
  // chunk 5 begins.
  const size_t to = table[4].offset + table[4].serializedSize;
  std::vector<std::vector<uint8_t>> seen;
  auto decoded = xet::decodeChunks(xet::asBytes(std::string_view(built.bytes).substr(from, to - from)),
                                   [&](size_t, std::span<const uint8_t> d) {
                                     seen.emplace_back(d.begin(), d.end());
                                     return base::Error();
                                   });
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  ASSERT_EQ(decoded->size(), 4u);
  // Offsets count from the start of the bytes given, not from the xorb they were cut from, so
  // chunk 1 is now at 0.
  EXPECT_EQ((*decoded)[0].offset, 0u);
  EXPECT_EQ((*decoded)[3].hash, table[4].hash);
  EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>(chunks.begin() + 1, chunks.begin() + 5));

  // A visitor's error stops the decoding and comes back as it was.
  const base::Error stop = base::Error::New("enough");
  // Two calls, although the xorb has six chunks, show that nothing is visited after the error.
  size_t calls = 0;
  auto stopped = xet::decodeChunks(xet::asBytes(built.bytes), [&](size_t, std::span<const uint8_t>) {
    return ++calls == 2 ? stop : base::Error();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(stop));
  EXPECT_EQ(calls, 2u);
}

// Edits of a valid xorb of three chunks (uncompressed, LZ4, grouped LZ4),
// each of which must be refused with a clear reason.
TEST(XorbTest, RefusesMalformedInput) {
  // The last length is 4 * 1000 + 3, so the grouped chunk has a remainder to deal with.
  std::vector<std::vector<uint8_t>> chunks = {xettest::randomBytes(3000, 5), std::vector<uint8_t>(5000, 'z'),
                                              xettest::arithmeticBytes(4003, 4, 0)};
  xet::XorbBuilder b;
  ASSERT_TRUE(b.add(chunks[0], Compression::kNone).ok());
  ASSERT_TRUE(b.add(chunks[1], Compression::kLz4).ok());
  ASSERT_TRUE(b.add(chunks[2], Compression::kByteGrouping4Lz4).ok());
  const auto built = b.finish();
  ASSERT_TRUE(built.has_value());
  const std::string good = built->bytes;
  // Chunk 0 is stored as it is, so this is 8 + 3000 = 3008, a number that also appears in the
  // expected messages.
  const size_t second = built->info.chunks[1].offset;
  const size_t third = built->info.chunks[2].offset;
  // Writes a 24-bit little-endian number, the form of both sizes in a chunk header: 5001 is 0x1389
  // and is written as 89 13 00.
  auto set24 = [](std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8 & 0xff);
    s[at + 2] = static_cast<char>(v >> 16 & 0xff);
  };

  // As reason has to appear in the error text, a case fails if the input is refused by a different
  // check than the one it is about.
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string reason;
  };
  // Within a chunk header, byte 0 is the version, bytes 1 to 3 the stored size, byte 4 the scheme
  // and bytes 5 to 7 the uncompressed size; the data starts at byte 8. The LZ4 size cases sit one
  // to either side of the true 5000, as a frame may yield too little or too much. The three bytes
  // "abc" after the last chunk are read as the start of another header, hence the truncated
  // header.
  const std::vector<Case> cases = {
      {"empty", [](std::string& s) { s.clear(); }, "empty xorb"},
      {"cut inside a header", [&](std::string& s) { s.resize(second + 5); }, "chunk 1 at byte " + std::to_string(second) + ": truncated header"},
      {"cut inside data", [](std::string& s) { s.pop_back(); }, "chunk 2 at byte " + std::to_string(third) + ": truncated data"},
      {"bytes after the last chunk", [](std::string& s) { s += "abc"; }, "truncated header"},
      {"version 1", [&](std::string& s) { s[second] = 1; }, "unknown version 1"},
      {"scheme 3", [&](std::string& s) { s[second + 4] = 3; }, "unknown compression scheme 3"},
      {"size 0", [&](std::string& s) { set24(s, 5, 0); }, "empty chunk"},
      {"size over 128 KiB", [&](std::string& s) { set24(s, 5, xet::kMaxChunkSize + 1); }, "more than the largest chunk"},
      {"uncompressed size mismatch", [&](std::string& s) { set24(s, 5, 2999); }, "stores 3000 bytes"},
      {"LZ4 decompresses to less", [&](std::string& s) { set24(s, second + 5, 5001); }, "not its stated size"},
      {"LZ4 decompresses to more", [&](std::string& s) { set24(s, second + 5, 4999); }, "more than its stated size"},
      {"LZ4 magic", [&](std::string& s) { s[second + 8] ^= 1; }, "LZ4 frame"},
      {"LZ4 frame cut short",
       [&](std::string& s) {
         // The stored size shrinks by one; the frame's last byte then
         // reads as the next header, so the frame is found incomplete.
         const uint32_t stored = static_cast<uint8_t>(s[second + 1]) | static_cast<uint8_t>(s[second + 2]) << 8;
         // stored was put together from the two low bytes, which is enough because 5000 equal
         // letters compress to far less than 64 KiB. The casts to uint8_t keep bytes of 0x80 and
         // up from turning negative.
         set24(s, second + 1, stored - 1);
       },
       "chunk 1"},
      {"bytes after the LZ4 frame",
       [&](std::string& s) {
         const uint32_t stored = static_cast<uint8_t>(s[third + 1]) | static_cast<uint8_t>(s[third + 2]) << 8;
         // The stored size grows by the two bytes appended next, so the chunk still ends with the
         // xorb and the surplus lies inside it, behind the frame.
         set24(s, third + 1, stored + 2);
         s += "xy";
       },
       "bytes after the end of the LZ4 frame"},
      {"grouped LZ4 corrupted", [&](std::string& s) { s[third + 8 + 7] ^= 0x7f; }, "chunk 2"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that edits do not add up.
    std::string bad = good;
    c.edit(bad);
    auto parsed = xet::parseXorb(xet::asBytes(bad));
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().code(), base::Code::kInvalidArgument) << c.name;
    EXPECT_NE(parsed.error().text().find(c.reason), std::string::npos) << c.name << ": " << parsed.error().text();
    // The streaming check refuses it for the same reason, however cut.
    for (size_t piece : kPieces) {
      // Position and reason have to survive any cutting, even one byte at a time, where headers
      // and frames arrive in fragments.
      auto s = streamed(bad, piece);
      ASSERT_FALSE(s.has_value()) << c.name << " in pieces of " << piece;
      EXPECT_EQ(s.error().code(), base::Code::kInvalidArgument) << c.name;
      EXPECT_NE(s.error().text().find(c.reason), std::string::npos) << c.name << ": " << s.error().text();
    }
  }
  // A stream stays failed.
  xet::XorbStream stream;
  // feed returns an Error, which tests true when something went wrong. Eight bytes are a full
  // header, and its version 7 is refused at once.
  EXPECT_TRUE(stream.feed(xet::asBytes(std::string(8, '\x07'))));
  // Valid bytes do not revive the stream: feed and finish both go on failing.
  EXPECT_TRUE(stream.feed(xet::asBytes(good)));
  EXPECT_FALSE(stream.finish().has_value());
}

// XorbStream, fed a valid xorb in pieces of any size, finds what parseXorb
// finds; it is ready for the next xorb afterwards.
TEST(XorbTest, StreamingAgreesWithTheWholeParse) {
  // kNone is not listed, but the run where the builder chooses includes it, since the random chunk
  // is stored uncompressed.
  for (std::optional<Compression> scheme :
       {std::optional<Compression>(), std::optional(Compression::kLz4), std::optional(Compression::kByteGrouping4Lz4)}) {
    const auto built = build(sampleChunks(), scheme);
    auto whole = xet::parseXorb(xet::asBytes(built.bytes));
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    for (size_t piece : kPieces) {
      SCOPED_TRACE(piece);
      auto s = streamed(built.bytes, piece);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(s->hash, whole->hash);
      EXPECT_EQ(s->size, whole->size);
      EXPECT_EQ(s->serializedSize, built.bytes.size());
      ASSERT_EQ(s->chunks.size(), whole->chunks.size());
      for (size_t i = 0; i < s->chunks.size(); ++i) {
        EXPECT_EQ(s->chunks[i].hash, whole->chunks[i].hash);
        EXPECT_EQ(s->chunks[i].offset, whole->chunks[i].offset);
        EXPECT_EQ(s->chunks[i].serializedSize, whole->chunks[i].serializedSize);
        EXPECT_EQ(s->chunks[i].size, whole->chunks[i].size);
      }
    }
  }
  // One stream takes two xorbs in turn. finish has to come between them, or the bytes of b would
  // be read as further chunks of a.
  xet::XorbStream stream;
  const auto a = build({xettest::randomBytes(1000, 8)}, Compression::kNone);
  const auto b = build({xettest::randomBytes(2000, 9)}, Compression::kLz4);
  ASSERT_FALSE(stream.feed(xet::asBytes(a.bytes)));
  EXPECT_EQ(stream.finish()->hash, a.info.hash);
  ASSERT_FALSE(stream.feed(xet::asBytes(b.bytes)));
  EXPECT_EQ(stream.finish()->hash, b.info.hash);
}

TEST(XorbTest, EnforcesTheLimits) {
  // 8193 one-byte chunks: the last is one too many.
  std::string many;
  // Nine bytes per chunk: version 0, stored size 1, scheme 0, size 1, and the data x. The length
  // is passed because the literal contains zero bytes, at the first of which a plain conversion
  // would stop.
  for (size_t i = 0; i <= xet::kMaxXorbChunks; ++i) many += std::string("\0\1\0\0\0\1\0\0x", 9);
  auto tooMany = xet::parseXorb(xet::asBytes(many));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_NE(tooMany.error().text().find("more than 8192 chunks"), std::string::npos) << tooMany.error().text();
  // The first 9 * 8192 = 73,728 bytes, which drops just the last chunk.
  auto justEnough = xet::parseXorb(xet::asBytes(std::string_view(many).substr(0, 9 * xet::kMaxXorbChunks)));
  ASSERT_TRUE(justEnough.has_value()) << justEnough.error().text();
  EXPECT_EQ(justEnough->chunks.size(), xet::kMaxXorbChunks);

  // The size has to be checked before any header: these zeros would otherwise be reported as an
  // empty chunk.
  const std::string huge(xet::kMaxXorbSize + 1, '\0');
  auto tooLarge = xet::parseXorb(xet::asBytes(huge));
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_NE(tooLarge.error().text().find("larger than"), std::string::npos);

  xet::XorbBuilder b;
  EXPECT_EQ(b.add({}).code(), base::Code::kInvalidArgument);
  EXPECT_EQ(b.add(std::vector<uint8_t>(xet::kMaxChunkSize + 1)).code(), base::Code::kInvalidArgument);
  // Refused chunks leave nothing behind, so there is still no xorb to finish.
  EXPECT_FALSE(b.finish().has_value());
  // Stored uncompressed, 511 chunks of 128 KiB fit in 64 MiB, 512 do not.
  const auto chunk = xettest::randomBytes(xet::kMaxChunkSize, 2);
  // The headers decide it: 512 * 131,072 is exactly 64 MiB, and 512 headers of 8 bytes put it 4096
  // over. With 511 chunks the xorb has 66,981,880 bytes, under the limit of 67,108,864.
  for (size_t i = 0; i < 511; ++i) ASSERT_TRUE(b.add(chunk, Compression::kNone).ok()) << i;
  EXPECT_EQ(b.add(chunk, Compression::kNone).code(), base::Code::kInvalidArgument);
  // The refused chunk is not counted, and the 511 before it can still be finished into a valid
  // xorb.
  EXPECT_EQ(b.chunkCount(), 511u);
  auto full = b.finish();
  ASSERT_TRUE(full.has_value());
  EXPECT_LE(full->bytes.size(), xet::kMaxXorbSize);
  EXPECT_TRUE(xet::parseXorb(xet::asBytes(full->bytes)).has_value());
  // finish empties the builder, so the next xorb starts from zero chunks.
  EXPECT_EQ(b.chunkCount(), 0u);
}

}  // namespace
