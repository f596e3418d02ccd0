/*
 * Checks the plans that tell a client which bytes of which xorbs to fetch to rebuild a file or a
 * range of it. The tests upload sample files into in-memory xorbs, ask planReconstruction for a
 * plan, carry it out as a client would and compare the bytes with the original. Chunk layouts
 * reach the planner through a lookup function, so the tests also control what it finds. Other
 * tests cover ranges outside the file, file records that disagree with the xorbs, and a recorded
 * client upload.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testdata.h"
#include "upload.h"
#include "xet/reconstruction.h"

namespace {

using xet::Hash;

// Makes a lookup that returns the chunk list of a stored xorb, or kNotFound for an unknown hash.
// The lambda holds a reference to up, so up must outlive it.
xet::XorbLayoutLookup layoutOf(const xettest::Upload& up) {
  return [&up](const Hash& h) -> base::Result<std::vector<xet::XorbChunk>> {
    const xettest::StoredXorb* x = up.find(h);
    if (!x) return base::Fail(base::Errorf("unknown xorb", base::Code::kNotFound));
    return x->info.chunks;
  };
}

// Does what a client does with a plan: fetches the byte ranges, decodes
// their chunks, puts the terms together, skips the offset and cuts to the
// length.
std::vector<uint8_t> execute(const xet::ReconstructionPlan& plan, const xettest::Upload& up) {
  // Decoded chunks by xorb and chunk index within it. Terms look their chunks up here, so one
  // fetched chunk can serve several terms.
  std::map<std::pair<Hash, uint32_t>, std::vector<uint8_t>> fetched;
  for (const auto& fetch : plan.fetches) {
    for (size_t i = 0; i < fetch.ranges.size(); ++i) {
      const auto& r = fetch.ranges[i];
      if (i > 0) {
        // chunkEnd is exclusive and the comparison is strict, so at least one chunk must lie
        // between two ranges. Ranges 0 to 3 and 3 to 5 fail: they touch and should have been one
        // range, 0 to 5.
        EXPECT_GT(r.chunkStart, fetch.ranges[i - 1].chunkEnd) << "ranges overlap or touch";
      }
      const std::string_view bytes = std::string_view(up.find(fetch.xorb)->bytes).substr(r.byteStart, r.byteEnd - r.byteStart);
      auto decoded = xet::decodeChunks(xet::asBytes(bytes), [&](size_t index, std::span<const uint8_t> data) {
        // The index passed in counts from the start of the fetched bytes; adding chunkStart gives
        // the chunk's index in the xorb, which is what the terms use.
        fetched[{fetch.xorb, r.chunkStart + static_cast<uint32_t>(index)}].assign(data.begin(), data.end());
        return base::Error();
      });
      EXPECT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->size(), r.chunkEnd - r.chunkStart);
    }
  }
  std::vector<uint8_t> out;
  for (const auto& term : plan.terms) {
    size_t size = 0;
    for (uint32_t c = term.chunkStart; c < term.chunkEnd; ++c) {
      auto it = fetched.find({term.xorb, c});
      EXPECT_NE(it, fetched.end()) << "chunk " << c << " of a term was not fetched";
      // The expectation above does not stop the function, so it returns here before the missing
      // entry is read.
      if (it == fetched.end()) return {};
      out.insert(out.end(), it->second.begin(), it->second.end());
      size += it->second.size();
    }
    EXPECT_EQ(size, term.size);
  }
  EXPECT_LE(plan.offsetIntoFirstRange + plan.length, out.size());
  // The terms cover whole chunks, so the bytes ahead of the wanted range go first. Only then does
  // length count from the right place; the other way round would cut off too much at the end.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plan.offsetIntoFirstRange));
  out.resize(plan.length);
  return out;
}

// The expected bytes of a range whose last position is inclusive, cut to the end of v. Clamping
// comes before the + 1, so even UINT64_MAX does not overflow. v must not be empty, as its size
// minus one would wrap.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t first, uint64_t last) {
  last = std::min<uint64_t>(last, v.size() - 1);
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(first),
                              v.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

// Three files over small xorbs: a file repeating itself, one that shares
// its head with it, and a small one.
struct Sample {
  std::vector<std::vector<uint8_t>> files;
  xettest::Upload up;
};

Sample sample() {
  Sample s;
  auto a = xettest::randomBytes(400000, 31);
  a.insert(a.end(), a.begin(), a.begin() + 300000);  // chunks reused within the file
  auto b = std::vector<uint8_t>(a.begin(), a.begin() + 150000);
  const auto tail = xettest::randomBytes(90000, 32);
  b.insert(b.end(), tail.begin(), tail.end());
  // The files hold 700000, 240000 and 5000 bytes. Tests refer to them by index: 0 repeats itself,
  // 1 shares its first 150000 bytes with 0, and 2 is the small one.
  s.files = {a, b, xettest::randomBytes(5000, 33)};
  s.up = xettest::upload(s.files, 3);
  return s;
}

TEST(ReconstructionTest, WholeFilesRebuild) {
  const Sample s = sample();
  ASSERT_GE(s.up.xorbs.size(), 3u);
  for (size_t i = 0; i < s.files.size(); ++i) {
    // No range means the whole file, so the offset must be zero and the terms must come back
    // unchanged.
    auto plan = xet::planReconstruction(s.up.files[i].terms, std::nullopt, layoutOf(s.up));
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(plan->offsetIntoFirstRange, 0u);
    EXPECT_EQ(plan->length, s.files[i].size());
    EXPECT_EQ(plan->terms, s.up.files[i].terms);
    EXPECT_EQ(execute(*plan, s.up), s.files[i]) << "file " << i;
  }
  // The repeated part of the first file fetches its chunks once.
  auto plan = xet::planReconstruction(s.up.files[0].terms, std::nullopt, layoutOf(s.up));
  // Counts chunks as fetched and as used by the terms. A plan that fetched repeated chunks again
  // would make the two equal.
  size_t fetchedChunks = 0;
  for (const auto& f : plan->fetches)
    for (const auto& r : f.ranges) fetchedChunks += r.chunkEnd - r.chunkStart;
  size_t termChunks = 0;
  for (const auto& t : plan->terms) termChunks += t.chunkEnd - t.chunkStart;
  EXPECT_LT(fetchedChunks, termChunks);
}

TEST(ReconstructionTest, RangesRebuildExactlyTheirBytes) {
  const Sample s = sample();
  const auto& file = s.files[0];
  const auto& terms = s.up.files[0].terms;
  // Every chunk boundary of the file, and the bytes beside it.
  std::vector<uint64_t> edges = {0, 1, file.size() - 1};
  uint64_t pos = 0;
  for (const auto& t : terms) {
    const auto& chunks = s.up.find(t.xorb)->info.chunks;
    for (uint32_t c = t.chunkStart; c < t.chunkEnd; ++c) {
      pos += chunks[c].size;
      // pos is the first byte of the next chunk and pos - 1 the last byte of this one, where an
      // off-by-one in the planner would show. The end of the file is skipped, since it is no inner
      // boundary.
      if (pos < file.size()) edges.insert(edges.end(), {pos - 1, pos, pos + 1});
    }
  }
  std::vector<xet::ByteRange> ranges;
  for (size_t i = 0; i < edges.size(); ++i) {
    ranges.push_back({edges[i], edges[i]});
    // Pairs each edge with another one scattered over the list, so ranges of many lengths come up
    // without trying all pairs. For i = 0 the partner is edges[3]. Some pairs run backwards and
    // are skipped below.
    ranges.push_back({edges[i], edges[(i * 7 + 3) % edges.size()] + 12345});
    ranges.push_back({edges[i], file.size() + 1000});  // past the end: cut to the file
  }
  // The largest possible end: computing last + 1 from it without cutting it first would wrap to
  // zero.
  ranges.push_back({0, UINT64_MAX});
  for (const auto& r : ranges) {
    if (r.first > r.last) continue;
    auto plan = xet::planReconstruction(terms, r, layoutOf(s.up));
    ASSERT_TRUE(plan.has_value()) << r.first << "-" << r.last << ": " << plan.error().text();
    const auto want = slice(file, r.first, r.last);
    EXPECT_EQ(plan->length, want.size());
    ASSERT_EQ(execute(*plan, s.up), want) << r.first << "-" << r.last;
    // Only the chunks that hold bytes of the range: the offset lies inside
    // the first chunk, and the last chunk is needed.
    ASSERT_FALSE(plan->terms.empty());
    const auto& first = s.up.find(plan->terms.front().xorb)->info.chunks[plan->terms.front().chunkStart];
    EXPECT_LT(plan->offsetIntoFirstRange, first.size);
    uint64_t planned = 0;
    for (const auto& t : plan->terms) planned += t.size;
    const auto& last = s.up.find(plan->terms.back().xorb)->info.chunks[plan->terms.back().chunkEnd - 1];
    // planned is the size of all planned terms, so the right side is where the last chunk begins.
    // With 300 planned bytes and a last chunk of 100, offset plus length must exceed 200, or that
    // chunk was fetched for nothing.
    EXPECT_GT(plan->offsetIntoFirstRange + plan->length, planned - last.size);
  }
}

TEST(ReconstructionTest, RangesOutsideTheFile) {
  const Sample s = sample();
  const auto& terms = s.up.files[2].terms;
  const uint64_t size = s.files[2].size();
  // Positions count from zero, so for this file of 5000 bytes position 5000 is already past the
  // end. A range that starts inside the file and runs beyond it is cut instead, as tested above.
  for (xet::ByteRange r : {xet::ByteRange{size, size}, xet::ByteRange{size, size + 10}, xet::ByteRange{UINT64_MAX, UINT64_MAX}}) {
    auto plan = xet::planReconstruction(terms, r, layoutOf(s.up));
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().is(xet::errRangeNotSatisfiable()));
  }
  // A backwards range is a malformed request and not an unsatisfiable one, so it has to be a
  // different error even though it lies within the file.
  auto backwards = xet::planReconstruction(terms, xet::ByteRange{10, 9}, layoutOf(s.up));
  ASSERT_FALSE(backwards.has_value());
  EXPECT_EQ(backwards.error().code(), base::Code::kInvalidArgument);
  EXPECT_FALSE(backwards.error().is(xet::errRangeNotSatisfiable()));

  // An empty file: nothing to fetch, and no range can be satisfied.
  auto empty = xet::planReconstruction({}, std::nullopt, layoutOf(s.up));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->terms.empty());
  EXPECT_TRUE(empty->fetches.empty());
  EXPECT_EQ(empty->length, 0u);
  // Even the smallest range asks for byte 0, which an empty file does not have.
  EXPECT_TRUE(xet::planReconstruction({}, xet::ByteRange{0, 0}, layoutOf(s.up)).error().is(xet::errRangeNotSatisfiable()));
}

TEST(ReconstructionTest, RecordsThatContradictEachOther) {
  const Sample s = sample();
  std::vector<xet::FileTerm> terms = s.up.files[1].terms;

  auto tooLong = terms;
  // chunkEnd is exclusive, so the number of chunks is its highest valid value and one more points
  // past the xorb.
  tooLong[0].chunkEnd = static_cast<uint32_t>(s.up.find(tooLong[0].xorb)->info.chunks.size() + 1);
  auto plan = xet::planReconstruction(tooLong, std::nullopt, layoutOf(s.up));
  ASSERT_FALSE(plan.has_value());
  // kInternal, because the stored records are at fault and not the caller's range.
  EXPECT_EQ(plan.error().code(), base::Code::kInternal);

  auto wrongSize = terms;
  // The chunks still exist, but their sizes no longer add up to what the term claims.
  wrongSize.back().size += 1;
  plan = xet::planReconstruction(wrongSize, std::nullopt, layoutOf(s.up));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code(), base::Code::kInternal);
  EXPECT_NE(plan.error().text().find("the chunks hold"), std::string::npos);

  // The lookup's own error comes back; terms before the range are not
  // looked up at all.
  auto unknown = terms;
  // Flipping one bit gives a hash that no stored xorb has, so the lookup answers kNotFound.
  unknown.back().xorb.bytes[0] ^= 1;
  plan = xet::planReconstruction(unknown, std::nullopt, layoutOf(s.up));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().code(), base::Code::kNotFound);
  uint64_t beforeLast = 0;
  for (size_t i = 0; i + 1 < terms.size(); ++i) beforeLast += terms[i].size;
  // The range ends on the byte just before the last term. The unknown xorb lies wholly after it
  // and must not be looked up. This needs at least two terms, or beforeLast - 1 would wrap.
  auto head = xet::planReconstruction(unknown, xet::ByteRange{0, beforeLast - 1}, layoutOf(s.up));
  EXPECT_TRUE(head.has_value());
}

// The client's upload: the float file repeats one chunk term after term.
TEST(ReconstructionTest, RebuildsTheClientUpload) {
  auto shard = xet::parseShard(xettest::dataFile("client_upload.shard"));
  auto xorbBytes = xettest::dataFile("client_upload.xorb");
  auto xorb = xet::parseXorb(xorbBytes);
  ASSERT_TRUE(shard.has_value());
  ASSERT_TRUE(xorb.has_value());
  xettest::Upload up;
  // The upload is assembled from the recorded xorb, its raw bytes beside the parsed layout, so
  // layoutOf and execute work on it as on the samples.
  up.xorbs.push_back({std::string(xorbBytes.begin(), xorbBytes.end()), *xorb});
  const auto files = xettest::clientUploadFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    // The shard's files and the expected contents are matched by index, so both must list them in
    // the same order.
    auto plan = xet::planReconstruction(shard->files[i].terms, std::nullopt, layoutOf(up));
    ASSERT_TRUE(plan.has_value()) << files[i].first;
    EXPECT_EQ(execute(*plan, up), files[i].second) << files[i].first;
    // There is one xorb, so a plan fetches from it once or, with no terms, not at all.
    EXPECT_LE(plan->fetches.size(), 1u);
    if (!plan->fetches.empty()) {
      // However often the terms repeat a chunk, they must collapse into a single range.
      EXPECT_EQ(plan->fetches[0].ranges.size(), 1u) << files[i].first;
    }
  }
}

}  // namespace
