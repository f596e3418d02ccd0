/*
 * Tests the shard format from both ends: shards built from generated uploads are serialized,
 * patched and parsed again, and recorded shards are parsed and compared with known values. The put
 * helpers overwrite fields in the serialized bytes, and Layout works out where the entries lie, so
 * an edit can hit one field of a chosen file, term, xorb or chunk. A refusal is judged by its
 * error code and by a fragment of its text. The later tests call verifyFile directly, with lookup
 * callbacks standing in for a store of xorbs, and check the limits on how much a shard may name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "testdata.h"
#include "upload.h"
#include "xet/shard.h"

namespace {

using xet::Hash;

// Writes v little-endian over four existing bytes. The string is not grown, so at + 4 must lie
// within it. For example, 9000 (0x2328) is stored as 28 23 00 00.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}
// The eight-byte form of put32, for the wide fields of the shard header and footer; at + 8 must
// lie within the string.
void put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

base::Result<xet::Shard> parse(const std::string& bytes) { return xet::parseShard(xet::asBytes(bytes)); }

// Two files that share their first 100,000 bytes, over xorbs of at most two
// chunks, so that files have several terms and share chunks.
xettest::Upload sampleUpload() {
  // The second file is 160,000 bytes: the first 100,000 of the first file, then 60,000 from
  // another seed. Chunks near the start therefore come out the same in both files, while the ends
  // differ.
  const auto a = xettest::randomBytes(250000, 21);
  auto b = std::vector<uint8_t>(a.begin(), a.begin() + 100000);
  const auto tail = xettest::randomBytes(60000, 22);
  b.insert(b.end(), tail.begin(), tail.end());
  return xettest::upload({a, b}, 2);
}

// Byte offsets of the entries of a serialized shard.
struct Layout {
  // The outer index is the file or xorb, the inner one its term, verification entry or chunk, in
  // the order of the Shard the layout was built from. The offsets fit only the serialization of
  // that same shard.
  std::vector<size_t> fileHeader;
  std::vector<std::vector<size_t>> term;
  std::vector<std::vector<size_t>> verification;
  size_t xorbSection = 0;
  std::vector<size_t> xorbHeader;
  std::vector<std::vector<size_t>> chunk;

  explicit Layout(const xet::Shard& s) {
    // Walks the entries in the order they are serialized. Each takes 48 bytes, so a file with 2
    // terms, 2 verification entries and a SHA-256 takes 48 * (1 + 2 + 2 + 1) = 288.
    size_t pos = xet::kShardHeaderSize;
    for (const auto& f : s.files) {
      fileHeader.push_back(pos);
      pos += 48;
      term.emplace_back();
      for (size_t t = 0; t < f.terms.size(); ++t, pos += 48) term.back().push_back(pos);
      verification.emplace_back();
      for (size_t t = 0; t < f.verification.size(); ++t, pos += 48) verification.back().push_back(pos);
      // The SHA-256 entry is optional and its offset is not kept, but it must be stepped over or
      // the offsets after it would be 48 too low.
      if (f.sha256) pos += 48;
    }
    // Steps over the bookend that closes the file section before storing the position, so
    // xorbSection is the offset of the first xorb header.
    xorbSection = pos += 48;
    for (const auto& x : s.xorbs) {
      xorbHeader.push_back(pos);
      pos += 48;
      chunk.emplace_back();
      for (size_t c = 0; c < x.chunks.size(); ++c, pos += 48) chunk.back().push_back(pos);
    }
  }
};

TEST(ShardTest, RoundTripsWithAndWithoutFooter) {
  const auto up = sampleUpload();
  // These guard the indexing below, and make sure the sample really spans several xorbs and terms;
  // with a single one the round trip would prove much less.
  ASSERT_GE(up.xorbs.size(), 2u);
  ASSERT_GE(up.files[0].terms.size(), 2u);
  // The second file reuses chunks of the first.
  EXPECT_EQ(up.files[1].terms[0].xorb, up.files[0].terms[0].xorb);

  // Compares both ways: the parsed value equals the source shard, and serializing it again gives
  // identical bytes, which would also reveal a field that is written but ignored by the
  // comparison.
  for (bool footer : {false, true}) {
    const xet::Shard shard = up.shard(footer);
    const std::string bytes = xet::serializeShard(shard);
    auto parsed = parse(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, shard);
    EXPECT_EQ(parsed->footer.has_value(), footer);
    EXPECT_EQ(xet::serializeShard(*parsed), bytes);
  }
}

TEST(ShardTest, AcceptsAStatedFooterThatIsLeftOut) {
  // Uploads have been seen with footer size 200 in the header and no
  // footer after the sections.
  std::string bytes = xet::serializeShard(sampleUpload().shard(false));
  // Offset 40 of the header holds the footer size. The shard was serialized without a footer, so
  // the header now promises bytes that never come.
  put64(bytes, 40, xet::kShardFooterSize);
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_FALSE(parsed->footer.has_value());
}

TEST(ShardTest, AcceptsLookupTablesBeforeTheFooter) {
  const xet::Shard shard = sampleUpload().shard(true);
  std::string bytes = xet::serializeShard(shard);
  // The footer is the last thing in the shard, so its start is found by counting back from the
  // end. The 96 filler bytes go in front of it and move it to f = footer + 96.
  const size_t footer = bytes.size() - xet::kShardFooterSize;
  bytes.insert(footer, std::string(96, '\x11'));
  const size_t f = footer + 96;
  put64(bytes, f + 24, footer);       // file lookup table
  put64(bytes, f + 40, footer + 48);  // xorb lookup table
  put64(bytes, f + 56, f);            // chunk lookup table, empty
  // The last eight bytes of the footer state its own offset, which has to follow the move; the
  // malformed cases below show that a wrong value is refused.
  put64(bytes, f + 192, f);
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Equality with the shard that had no tables shows that neither the filler nor the changed
  // offsets become part of the parsed value.
  EXPECT_EQ(*parsed, shard);
}

// The JavaScript client's upload of five files: its terms, verification
// hashes, file hashes and SHA-256 fields agree with the files' bytes and
// with the xorb it uploaded beside.
TEST(ShardTest, ParsesWhatTheClientUploads) {
  auto parsed = xet::parseShard(xettest::dataFile("client_upload.shard"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  auto xorb = xet::parseXorb(xettest::dataFile("client_upload.xorb"));
  ASSERT_TRUE(xorb.has_value());
  ASSERT_EQ(parsed->xorbs.size(), 1u);
  // Rebuilds the shard's entry for the xorb from the xorb's own bytes, so the two recorded uploads
  // are checked against each other and not just parsed.
  EXPECT_EQ(parsed->xorbs[0], xet::shardXorbFor(*xorb));
  ASSERT_TRUE(parsed->footer.has_value());
  EXPECT_TRUE(parsed->footer->chunkHashKey.isZero());

  const auto files = xettest::clientUploadFiles();
  ASSERT_EQ(parsed->files.size(), files.size());
  // Files are matched by position, so clientUploadFiles must list them in the order of the shard.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, content] = files[i];
    const xet::ShardFile& f = parsed->files[i];
    EXPECT_EQ(f.size(), content.size()) << name;
    EXPECT_EQ(f.hash, xet::fileHash(xet::chunkAll(content))) << name;
    ASSERT_TRUE(f.sha256.has_value()) << name;
    // The left side turns the field back into ordinary hex, the right side hashes the content
    // afresh. Comparing the field's raw bytes would fail, because they are stored in hash order.
    EXPECT_EQ(xet::sha256Hex(*f.sha256),
              base::sha256Hex(std::string_view(reinterpret_cast<const char*>(content.data()), content.size())))
        << name;
    EXPECT_EQ(f.verification.size(), f.terms.size()) << name;
  }
  // The empty file: no terms, the zero hash.
  EXPECT_TRUE(parsed->files[3].terms.empty());
  EXPECT_TRUE(parsed->files[3].hash.isZero());
  // Repeated content within a file reuses one chunk term after term.
  EXPECT_GT(parsed->files[0].terms.size(), 3u);
}

TEST(ShardTest, ParsesADeduplicationAnswer) {
  auto parsed = xet::parseShard(xettest::dataFile("dedupe_answer.shard"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_TRUE(parsed->files.empty());
  ASSERT_TRUE(parsed->footer.has_value());
  EXPECT_EQ(parsed->footer->chunkHashKey.hex(), "d6834b04843aaf16f29903e2428a99be635099f9ea5056cc4e95e7ec8a41509f");
  EXPECT_EQ(parsed->footer->createdAt, 1754059905u);
  // The expiry lies 604,800 after the creation time, which is seven days in seconds.
  EXPECT_EQ(parsed->footer->keyExpiry, 1754664705u);
  // One row per xorb, in shard order. Checking the count with the first and last chunk hash
  // catches a list that starts or ends one entry off without spelling out hundreds of hashes.
  struct Want {
    const char* hash;
    size_t chunks;
    uint32_t size;
    const char* first;
    const char* last;
  };
  const Want want[] = {
      {"16fe54ff57e667703a42fee0714b243eabd2d219773fb88446da2795c901dc0d", 933, 57955412,
       "2d35ee5d16461ade43e53cf039a35ed65ee18d0ef37eb0142c0399efcf0f99ea",
       "146c678ef22f8479d3d9ec04c72558763e5da45f1754fbf864c2f595abf21f23"},
      {"213031765f0b4d7bc826ccd5bdda3261f624187e2997a2de61111652d31b081c", 1062, 67076012,
       "81b34a5179857460a1a5ba079fcf7231c307a19940ccb769e49240df5ec6c466",
       "33b8fb8dc1ce01e65aa4f9125a48f2eeb174332a576ee64a0c00e5083a8a6379"},
      {"9ef98552e37030376ff099dde26b14ecb6327bdf4635c20f341bd4746c458fdf", 122, 10179582,
       "2dafae99c4ff94dc325bf3b13b5d5b2d3b506adac61125ad2e02448f29d3bffb",
       "0302bf22cb2d4791b28263faf40280e1ae135ebd95e46bbaa7999fd82f79bafb"},
  };
  ASSERT_EQ(parsed->xorbs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& x = parsed->xorbs[i];
    EXPECT_EQ(x.hash.hex(), want[i].hash);
    ASSERT_EQ(x.chunks.size(), want[i].chunks);
    EXPECT_EQ(x.size, want[i].size);
    // This answer carries no serialized size for its xorbs, and the parser has to accept the zero.
    EXPECT_EQ(x.serializedSize, 0u);
    EXPECT_EQ(x.chunks.front().hash.hex(), want[i].first);
    EXPECT_EQ(x.chunks.back().hash.hex(), want[i].last);
  }
}

// Edits of a valid shard, each refused with kInvalidArgument and a reason.
TEST(ShardTest, RefusesMalformedInput) {
  const auto up = sampleUpload();
  const xet::Shard shard = up.shard(true);
  const std::string good = xet::serializeShard(shard);
  const std::string noFooter = xet::serializeShard(up.shard(false));
  const Layout at(shard);
  // Footer start in the good bytes. Both f and the offsets in at belong to the form with a footer,
  // so edits that use them must work on a copy of good.
  const size_t f = good.size() - xet::kShardFooterSize;
  // If the unedited bytes did not parse, the refusals below would say nothing about the edits.
  ASSERT_TRUE(parse(good).has_value());

  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string reason;
  };
  // Offsets used below: a file header has its flags at 32 and term count at 36; a term its size at
  // 36 and chunk range end at 44; a xorb header its chunk count at 36 and size at 40; a chunk its
  // start at 32 and size at 36. Values are picked to reach one check and pass those before it:
  // 9000 chunks exceeds the limit of 8,192, while 5000 is allowed but needs 240,000 bytes of
  // entries, more than the shard has.
  const std::vector<Case> cases = {
      {"shorter than a header", [](std::string& s) { s.resize(40); }, "shorter than its header"},
      {"larger than 64 MiB", [](std::string& s) { s.resize(xet::kMaxShardSize + 1); }, "larger than"},
      {"tag", [](std::string& s) { s[3] ^= 1; }, "not a shard"},
      {"header version", [](std::string& s) { put64(s, 32, 3); }, "header version 3"},
      {"footer size", [](std::string& s) { put64(s, 40, 100); }, "footer size 100"},
      {"no file bookend", [](std::string& s) { s.resize(xet::kShardHeaderSize + 20); }, "file info section has no bookend"},
      {"terms past the end", [&](std::string& s) { put32(s, at.fileHeader[0] + 36, 0xffffffff); }, "run past the end"},
      {"empty chunk range", [&](std::string& s) { put32(s, at.term[0][0] + 44, 0); }, "has the chunk range [0, 0)"},
      {"chunk range past any xorb", [&](std::string& s) { put32(s, at.term[0][0] + 44, 8193); }, "has the chunk range"},
      {"term of 0 bytes", [&](std::string& s) { put32(s, at.term[0][0] + 36, 0); }, "cannot hold 0 bytes"},
      {"verification for some files only", [&](std::string& s) { put32(s, at.fileHeader[1] + 32, 1u << 30); },
       "verification entries for some files only"},
      {"xorb of no chunks", [&](std::string& s) { put32(s, at.xorbHeader[0] + 36, 0); }, ": 0 chunks"},
      {"xorb of too many chunks", [&](std::string& s) { put32(s, at.xorbHeader[0] + 36, 9000); }, ": 9000 chunks"},
      {"chunks past the end", [&](std::string& s) { put32(s, at.xorbHeader[0] + 36, 5000); }, "run past the end"},
      {"gap between chunks", [&](std::string& s) { put32(s, at.chunk[0][1] + 32, 1); }, "chunk 1 starts at 1"},
      {"chunk of 0 bytes", [&](std::string& s) { put32(s, at.chunk[0][0] + 36, 0); }, "chunk 0 of 0 bytes"},
      {"xorb size", [&](std::string& s) { put32(s, at.xorbHeader[0] + 40, shard.xorbs[0].size + 1); }, "its chunks add up to"},
      {"xorb hash", [&](std::string& s) { s[at.xorbHeader[1]] ^= 1; }, "xorb 1 ("},
      {"term outside its xorb", [&](std::string& s) { put32(s, at.term[0][0] + 44, 3); }, "which has 2"},
      {"term size", [&](std::string& s) { put32(s, at.term[0][0] + 36, shard.files[0].terms[0].size - 1); },
       "its chunks hold"},
      {"verification hash", [&](std::string& s) { s[at.verification[1][0] + 5] ^= 1; }, "verification hash does not match"},
      {"file hash", [&](std::string& s) { s[at.fileHeader[0] + 31] ^= 1; }, "the hash does not match its chunks"},
      {"footer version", [&](std::string& s) { put64(s, f, 2); }, "footer version 2"},
      {"footer's file info offset", [&](std::string& s) { put64(s, f + 8, 0); }, "file info section is at 48, not 0"},
      {"footer's xorb info offset", [&](std::string& s) { put64(s, f + 16, at.xorbSection + 48); }, "xorb info section is at"},
      {"footer's own offset", [&](std::string& s) { put64(s, f + 192, f - 1); }, "the footer is at"},
      {"lookup table outside", [&](std::string& s) { put64(s, f + 40, 100); }, "lookup table offset 100"},
      {"bytes after the sections", [&](std::string& s) { s = noFooter + "abc"; }, "3 bytes after the xorb info section"},
      {"no xorb bookend", [&](std::string& s) { s = noFooter.substr(0, noFooter.size() - 48); },
       "xorb info section has no bookend"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    c.edit(bad);
    auto parsed = parse(bad);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().code(), base::Code::kInvalidArgument) << c.name;
    // The code is the same for all cases, so the text is what shows that the intended check
    // refused the input and not an earlier one.
    EXPECT_NE(parsed.error().text().find(c.reason), std::string::npos) << c.name << ": " << parsed.error().text();
  }
}

// What the server does with xorbs that other shards listed: check a file
// against chunk lists it looks up.
TEST(ShardTest, VerifiesFilesAgainstKnownXorbs) {
  const auto up = sampleUpload();
  const xet::ShardFile& file = up.files[1];
  std::vector<Hash> asked;
  // A lookup has three outcomes: an error when it fails, nullopt for a xorb it does not know, or a
  // view of the chunk table. The view points into up, which has to outlive the call.
  auto lookupAll = [&](const Hash& h) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    asked.push_back(h);
    return std::optional<std::span<const xet::XorbChunk>>(up.find(h)->info.chunks);
  };
  EXPECT_TRUE(xet::verifyFile(file, lookupAll, true).ok());
  // One lookup per term, with no merging of terms that name the same xorb.
  EXPECT_EQ(asked.size(), file.terms.size());

  // The last argument of verifyFile decides what an unknown xorb means: with false the file passes
  // as far as it can be checked, with true it is refused.
  auto lookupNone = [](const Hash&) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> { return std::nullopt; };
  EXPECT_TRUE(xet::verifyFile(file, lookupNone, false).ok());
  base::Error unknown = xet::verifyFile(file, lookupNone, true);
  EXPECT_EQ(unknown.code(), base::Code::kInvalidArgument);
  EXPECT_NE(unknown.text().find("unknown xorb"), std::string::npos);

  const base::Error down = base::Error::New("store down", base::Code::kUnavailable);
  auto lookupFails = [&](const Hash&) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    return base::Fail(down);
  };
  // A failed lookup is not the same as an unknown xorb: the store's own error comes back even
  // where unknown xorbs are tolerated.
  EXPECT_TRUE(xet::verifyFile(file, lookupFails, false).is(down));

  // A file that claims a wrong hash passes only as long as some chunks are
  // unknown.
  xet::ShardFile forged = file;
  forged.hash.bytes[0] ^= 1;
  EXPECT_FALSE(xet::verifyFile(forged, lookupAll, true).ok());
  // Knows the first term's xorb and no other, so part of the chunk list is missing and the file
  // hash cannot be recomputed to expose the forgery.
  auto lookupFirst = [&](const Hash& h) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    if (h != file.terms[0].xorb) return std::nullopt;
    return std::optional<std::span<const xet::XorbChunk>>(up.find(h)->info.chunks);
  };
  EXPECT_TRUE(xet::verifyFile(forged, lookupFirst, false).ok());
}

// A shard's files name chunks by range, 48 bytes a term whatever the
// range: the chunks they name, with repetition, and the xorbs are bounded
// by the shard's size before any chunk is hashed, so a small shard cannot
// ask for more hashing (or chunk tables) than a real upload of its size.
TEST(ShardTest, WhatFilesMayNameIsBoundedByTheShardsSize) {
  // Spreads n over the first four bytes, so different numbers give different hashes. The fixed
  // last byte keeps the hash nonzero even for n = 0.
  auto xorbNamed = [](uint32_t n) {
    Hash h;
    for (int i = 0; i < 4; ++i) h.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    h.bytes[31] = 0x5a;
    return h;
  };
  // `files` files of `terms` terms, each naming chunks [0, `chunks`) of a
  // xorb (one xorb for all, or one per term), none listed.
  auto shardOf = [&](size_t files, size_t terms, uint32_t chunks, bool distinctXorbs) {
    xet::Shard s;
    // Runs on across files, so with distinctXorbs no two terms of the shard share a xorb.
    uint32_t next = 0;
    for (size_t f = 0; f < files; ++f) {
      xet::ShardFile file;
      // Starting at 1,000,000 keeps file hashes apart from the xorb names, which count up from 0.
      file.hash = xorbNamed(1000000 + static_cast<uint32_t>(f));
      for (size_t t = 0; t < terms; ++t) {
        // The size equals the chunk count, one byte per chunk, since a term of 0 bytes would be
        // refused first. The zero verification hashes pass because the xorbs are not listed and
        // there is nothing to check them against.
        file.terms.push_back(xet::FileTerm{xorbNamed(distinctXorbs ? next++ : 0), chunks, 0, chunks, 0});
        file.verification.push_back(Hash{});
      }
      s.files.push_back(std::move(file));
    }
    return xet::serializeShard(s);
  };
  // The budget grows with the shard's size between two bounds: an empty size still allows one
  // whole xorb, 64 KiB (1 << 16 bytes) gets exactly the per-byte rate, and 64 MiB reaches the
  // ceiling.
  EXPECT_EQ(xet::shardChunkBudget(0), xet::kMaxXorbChunks);
  EXPECT_EQ(xet::shardChunkBudget(64 << 10), xet::kShardChunksPerByte << 16);
  EXPECT_EQ(xet::shardChunkBudget(size_t{64} << 20), xet::kMaxShardChunks);

  struct Case {
    std::string name;
    std::string bytes;
    std::string refusal;  // "" when it parses
  };
  // The first two shards name 1,000 * 8,192 = 8,192,000 chunks, from roughly 96,000 and 144,000
  // bytes. The 200 terms name 204,800 from about 19,000 bytes, a far lower rate, and must pass.
  // The last two sit on either side of the limit on distinct xorbs.
  const std::vector<Case> cases = {
      // The review's shard: 96 KB of terms, each naming all 8,192 chunks.
      {"1,000 terms naming a whole xorb of 8,192 chunks", shardOf(1, 1000, 8192, false), "chunks; a shard of"},
      {"the same spread over 1,000 files", shardOf(1000, 1, 8192, false), "chunks; a shard of"},
      // Real uploads of content stored before: a term per xorb of ~1,000.
      {"200 terms of 1,024 chunks", shardOf(1, 200, 1024, true), ""},
      {"one term of a whole xorb", shardOf(1, 1, 8192, false), ""},
      {"8,192 terms of one chunk each", shardOf(1, 8192, 1, false), ""},
      {"8,193 distinct xorbs", shardOf(1, xet::kMaxShardXorbs + 1, 1, true), "xorbs, at most"},
      {"8,192 distinct xorbs", shardOf(1, xet::kMaxShardXorbs, 1, true), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.refusal.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << (parsed ? "" : parsed.error().text());
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().code(), base::Code::kInvalidArgument) << c.name;
    EXPECT_NE(parsed.error().text().find(c.refusal), std::string::npos) << c.name << ": " << parsed.error().text();
  }
}

// Checking a file that names many chunks holds none of them: the lookup
// hands out the xorb's own table, and the file hash is built as the terms
// are read. A file naming one xorb's 8,192 chunks 16 times checks out
// against the hash of the whole list.
TEST(ShardTest, VerifyingAFileOfManyRepeatedTermsHoldsNoChunkList) {
  std::vector<xet::XorbChunk> table;
  std::vector<Hash> hashes;
  for (uint32_t i = 0; i < xet::kMaxXorbChunks; ++i) {
    // One byte has just 256 values, so the chunk hashes repeat every 256 indices. Mixing the index
    // into bytes 8 and 9 separates them: 1 and 257 both hash the byte 7, but byte 8 is changed by
    // 0 for one and by 1 for the other.
    const uint8_t byte[1] = {static_cast<uint8_t>(i * 7)};
    Hash h = xet::chunkHash(std::span<const uint8_t>(byte, 1));
    h.bytes[8] ^= static_cast<uint8_t>(i >> 8);
    h.bytes[9] ^= static_cast<uint8_t>(i);
    table.push_back(xet::XorbChunk{h, 0, 0, 1, xet::Compression::kNone});
    hashes.push_back(h);
  }
  std::vector<xet::Chunk> merkle;
  for (const auto& c : table) merkle.push_back(xet::Chunk{c.hash, c.size});
  const Hash xorb = xet::xorbHash(merkle);
  xet::ShardFile file;
  // Computes the expected file hash over all 16 * 8,192 = 131,072 chunks by adding them one at a
  // time, in term order, without building that list here either.
  xet::MerkleBuilder whole;
  for (int t = 0; t < 16; ++t) {
    file.terms.push_back(xet::FileTerm{xorb, xet::kMaxXorbChunks, 0, xet::kMaxXorbChunks, 0});
    file.verification.push_back(xet::verificationHash(hashes));
    for (const auto& c : merkle) whole.add(c);
  }
  file.hash = whole.finishFile();
  size_t lookups = 0;
  auto lookup = [&](const Hash& h) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    ++lookups;
    if (h != xorb) return std::nullopt;
    return std::optional<std::span<const xet::XorbChunk>>(table);
  };
  EXPECT_TRUE(xet::verifyFile(file, lookup, true).ok());
  // The same xorb is asked for again by each of the 16 terms, so a lookup should be cheap to
  // repeat.
  EXPECT_EQ(lookups, 16u);
  file.hash.bytes[0] ^= 1;
  EXPECT_NE(xet::verifyFile(file, lookup, true).text().find("the hash does not match"), std::string::npos);
}

TEST(ShardTest, Sha256FieldHoldsTheDigestInHashOrder) {
  const std::string digest = base::sha256("abc");
  // The span below has a fixed extent of 32 and does not check the length itself, so a shorter
  // digest must stop the test here.
  ASSERT_EQ(digest.size(), 32u);
  const std::span<const uint8_t, 32> raw(reinterpret_cast<const uint8_t*>(digest.data()), 32);
  // Reverses each 8-byte group. The digest starts ba 78 16 bf 8f 01 cf ea, so the field starts ea
  // cf 01 8f bf 16 78 ba.
  const Hash field = xet::sha256Field(raw);
  EXPECT_EQ(xet::sha256Hex(field), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(field.bytes[0], 0xea);  // byte 7 of the digest
  EXPECT_EQ(field.bytes[7], 0xba);
  // Hash::parse reverses the groups in the same way, so reading the ordinary hex digest as a hash
  // gives the same field.
  EXPECT_EQ(Hash::parse("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad").value(), field);
}

}  // namespace
