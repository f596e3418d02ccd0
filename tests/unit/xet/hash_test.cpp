#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "blake3_vectors.h"
#include "testdata.h"
#include "xet/chunker.h"
#include "xet/hash.h"

namespace {

using xet::Hash;

// Hex in plain byte order, as the BLAKE3 vectors are written. Hash::hex can't stand in for it,
// since that reverses each group of eight bytes.
std::string hexOf(std::span<const uint8_t> b) {
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A text that does not parse fails the test but yields a zero hash, so the caller can go on and no
// empty result is read.
Hash parsed(std::string_view text) {
  auto h = Hash::parse(text);
  EXPECT_TRUE(h.has_value()) << text;
  return h.value_or(Hash{});
}

TEST(Blake3Test, OfficialVectorsPlainAndKeyed) {
  Hash key;
  // The key is copied as 32 raw bytes; going through Hash::parse would treat it as hex text and
  // reorder it.
  std::memcpy(key.bytes.data(), kBlake3VectorKey, 32);
  for (const Blake3Vector& v : kBlake3Vectors) {
    std::vector<uint8_t> input(v.length);
    // The input pattern that belongs to the vectors: 0 to 250, then 0 again.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i % 251);
    // BLAKE3 produces output in blocks of 64 bytes, so 131 bytes take two full blocks and 3 bytes
    // of a third.
    std::vector<uint8_t> out(131);

    xet::Blake3 plain;
    plain.update(input);
    plain.finish(out);
    EXPECT_EQ(hexOf(out), v.hash) << "length " << v.length;

    // Fed in uneven pieces, and finished twice: the same output.
    xet::Blake3 keyed(key);
    // 1000 is a multiple of neither BLAKE3's 64-byte block nor its 1024-byte chunk, so the pieces
    // end in the middle of both. At length 0 the loop makes no update at all.
    for (size_t pos = 0; pos < input.size(); pos += 1000)
      keyed.update(std::span<const uint8_t>(input).subspan(pos, std::min<size_t>(1000, input.size() - pos)));
    keyed.finish(out);
    EXPECT_EQ(hexOf(out), v.keyedHash) << "length " << v.length;
    // The short form is the first 32 bytes, or 64 hex digits, of the longer output. Calling it
    // here also shows that finish leaves the state intact.
    EXPECT_EQ(hexOf(keyed.finish().bytes), std::string(v.keyedHash).substr(0, 64));

    // reset drops the input but keeps the key, or the keyed hash could not come out again.
    keyed.reset();
    keyed.update(input);
    EXPECT_EQ(hexOf(keyed.finish().bytes), std::string(v.keyedHash).substr(0, 64)) << "after reset";
  }
}

TEST(HashTest, StringFormReversesEachEightByteGroup) {
  Hash h;
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(h.hex(), "07060504030201000f0e0d0c0b0a090817161514131211101f1e1d1c1b1a1918");
  EXPECT_EQ(parsed(h.hex()), h);
  // Upper-case digits are accepted when parsing, though hex writes lower case.
  EXPECT_EQ(parsed("07060504030201000F0E0D0C0B0A090817161514131211101F1E1D1C1B1A1918"), h);
  // Each word is read as little-endian, which is why it looks like the matching group of the text
  // form.
  EXPECT_EQ(h.word(0), 0x0706050403020100ull);
  EXPECT_EQ(h.word(3), 0x1f1e1d1c1b1a1918ull);
}

TEST(HashTest, ParseRefusesWhatIsNotAHash) {
  for (std::string_view bad : {"", "07060504030201000f0e0d0c0b0a0908171615141312111f1e1d1c1b1a191",
                               "07060504030201000f0e0d0c0b0a0908171615141312111f1e1d1c1b1a19180",
                               "g7060504030201000f0e0d0c0b0a0908171615141312111f1e1d1c1b1a1918",
                               "07060504030201000f0e0d0c0b0a0908171615141312111f1e1d1c1b1a191 "}) {
    auto h = Hash::parse(bad);
    ASSERT_FALSE(h.has_value()) << bad;
    EXPECT_EQ(h.error().code(), base::Code::kInvalidArgument);
  }
}

// Values the clients' own tests publish, computed by the reference client.
TEST(HashTest, MerkleFileAndVerificationHashesMatchTheClients) {
  const auto two = xet::chunkAll(xettest::arithmeticBytes(200000, 7, 13));
  // A wrong chunk count is reported here, before it can appear as a wrong tree hash.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(xet::xorbHash(two).hex(), "f0755d96ee199d4f01e83da9fe2c38353de7fd38fb79a320a7d50be510026f74");
  EXPECT_EQ(xet::fileHash(two).hex(), "d88d9e0b760f32c90b7c6592b4cb85251c01bb797371e3c637087b96ac578723");

  const auto eight = xet::chunkAll(xettest::arithmeticBytes(1000000, 13, 37));
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(xet::xorbHash(eight).hex(), "7be289d851485c40dcde52dbcf37a7823a5ef0bfcdf1ca1c5a32ad9594c71571");
  EXPECT_EQ(xet::fileHash(eight).hex(), "041a50f3639f4a080a89237025d643e2a3e22935ca5d7dbc1a38f5c1e859f859");

  // The key comes first and the hashed value second; swapping them would give another result.
  EXPECT_EQ(xet::keyedHash(parsed("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"),
                           parsed("118bbac5c38b2bca9c2b7ae8307786de066696b91b2b5ccb7dbbd4608c966882"))
                .hex(),
            "1e1f5ae2bae99fe030647a14a8c5fe6cdce57826387a7552236dfbebed533e04");
  const std::vector<Hash> pair = {parsed("118bbac5c38b2bca9c2b7ae8307786de066696b91b2b5ccb7dbbd4608c966882"),
                                  parsed("7884d4de4bcc904767362a91e97eb6c2b6bc5f3a61b640d0cad8bb1129ff0827")};
  EXPECT_EQ(xet::verificationHash(pair).hex(), "82d580dd3896919ef870af78b2c7bd21e67e79777922bbc8cef1fc21630c308c");
}

// A tree of three levels: 8 MiB of SplitMix64 bytes of seed 7 make 151
// chunks. Values from the JavaScript client's chunking package.
TEST(HashTest, DeepTreeMatchesTheJavaScriptClient) {
  const auto chunks = xet::chunkAll(xettest::randomBytes(8 << 20, 7));
  // With at most 9 children per node, 151 chunks need at least 17 nodes, those at least 2 more,
  // and these a root: three levels.
  ASSERT_EQ(chunks.size(), 151u);
  EXPECT_EQ(xet::xorbHash(chunks).hex(), "2a667dda47df683c606408508b3a554ecb4ca2e3ec86878fe35cb8b966de3fb2");
  EXPECT_EQ(xet::fileHash(chunks).hex(), "1b9508566aed2a55056fdd0444ea2073b88a7855da69f383b206e3411a255de5");
  std::vector<Hash> firstFive;
  for (size_t i = 0; i < 5; ++i) firstFive.push_back(chunks[i].hash);
  EXPECT_EQ(xet::verificationHash(firstFive).hex(), "23240c836ab6a681e0cb2e7a898fe76171a474d3c41afbe5cbc2a20331269be5");
}

TEST(HashTest, EmptyInputsAndSingleChunks) {
  // An empty file hashes to zero, not to the keyed hash of a zero root,
  // which the Hub refuses for empty files.
  EXPECT_TRUE(xet::fileHash({}).isZero());
  EXPECT_TRUE(xet::xorbHash({}).isZero());
  // The keyed hash of a zero root is not zero, so fileHash has to treat the empty list as a case
  // of its own.
  EXPECT_EQ(xet::keyedHash(Hash{}, Hash{}).hex().substr(0, 8), "638a6bc3");

  // One chunk: the xorb hash is the chunk hash itself; the file hash keys
  // it once more, with the salt.
  const std::vector<uint8_t> data = {'x', 'e', 't'};
  const xet::Chunk one{xet::chunkHash(data), data.size()};
  EXPECT_EQ(xet::xorbHash(std::span(&one, 1)), one.hash);
  EXPECT_EQ(xet::fileHash(std::span(&one, 1)), xet::keyedHash(Hash{}, one.hash));
  Hash salt;
  salt.bytes[0] = 1;
  // The salt is the key of the last step; leaving it out above gave the same result as a zero key.
  EXPECT_EQ(xet::fileHash(std::span(&one, 1), salt), xet::keyedHash(salt, one.hash));
}

// The tree: nodes of 2 to 9 children, cut after a child (from the third)
// whose last 8-byte group is a multiple of 4.
TEST(HashTest, MerkleNodesFollowTheCutRule) {
  // Builds a chunk whose last hash word is chosen, written low byte first into bytes 24 to 31,
  // since that word decides the cuts. The tag keeps the hashes and sizes of the chunks apart, so a
  // swapped or lost child changes the result.
  auto chunkWithLastWord = [](uint64_t last, uint8_t tag) {
    xet::Chunk c;
    c.hash.bytes[0] = tag;
    for (int i = 0; i < 8; ++i) c.hash.bytes[24 + i] = static_cast<uint8_t>(last >> (8 * i));
    c.size = 100 + tag;
    return c;
  };
  // Hashes one tree node the long way: a line of hash, colon and size for each child, under the
  // internal node key. The parent carries the sum of its children's sizes, because that sum
  // appears in the text one level up.
  auto node = [](std::span<const xet::Chunk> children) {
    std::string text;
    uint64_t size = 0;
    for (const auto& c : children) {
      text += c.hash.hex() + " : " + std::to_string(c.size) + "\n";
      size += c.size;
    }
    xet::Blake3 h(xet::kInternalNodeKey);
    h.update(text);
    return xet::Chunk{h.finish(), size};
  };

  // Child 2 (the third) ends the first node; the rest forms the second.
  std::vector<xet::Chunk> five = {chunkWithLastWord(0, 1), chunkWithLastWord(4, 2), chunkWithLastWord(8, 3),
                                  chunkWithLastWord(1, 4), chunkWithLastWord(2, 5)};
  // The last words 0 and 4 are multiples of 4 too, but belong to the first two children, where no
  // cut may fall. The two nodes then sit under one root.
  const std::vector<xet::Chunk> level1 = {node(std::span(five).subspan(0, 3)), node(std::span(five).subspan(3))};
  EXPECT_EQ(xet::xorbHash(five), node(level1).hash);

  // No child is a multiple of 4: nodes of 9.
  std::vector<xet::Chunk> eleven;
  for (uint8_t i = 0; i < 11; ++i) eleven.push_back(chunkWithLastWord(1, i));
  // Eleven children split into 9 and 2: the first node is full, the second takes the rest.
  const std::vector<xet::Chunk> level2 = {node(std::span(eleven).subspan(0, 9)), node(std::span(eleven).subspan(9))};
  EXPECT_EQ(xet::xorbHash(eleven), node(level2).hash);
}

// Chunks with hashes of every shape the tree cuts on (last group a
// multiple of 4 or not), from a fixed generator.
std::vector<xet::Chunk> syntheticChunks(size_t n, uint64_t seed) {
  std::vector<xet::Chunk> out;
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    xet::Hash h;
    for (auto& b : h.bytes) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<uint8_t>(x >> 56);
    }
    out.push_back(xet::Chunk{h, 1 + (x >> 40) % 131072});
  }
  return out;
}


// The merkle root built chunk by chunk, holding a node's children per
// level, is the root of the whole list: for every count up to a few
// levels of tree and for the published trees.
TEST(HashTest, MerkleBuilderMatchesTheWholeTree) {
  for (size_t n : {0, 1, 2, 3, 4, 8, 9, 10, 11, 17, 80, 81, 82, 100, 729, 730, 1000, 5000}) {
    for (uint64_t seed : {1, 2, 3}) {
      const auto chunks = syntheticChunks(n, seed * 1000 + n);
      xet::MerkleBuilder tree, file;
      for (const auto& c : chunks) {
        tree.add(c);
        file.add(c);
      }
      EXPECT_EQ(tree.count(), n);
      EXPECT_EQ(tree.finish(), xet::xorbHash(chunks)) << n << " chunks, seed " << seed;
      EXPECT_EQ(file.finishFile(), xet::fileHash(chunks)) << n << " chunks, seed " << seed;
    }
  }
  const auto published = xet::chunkAll(xettest::randomBytes(8 << 20, 7));
  xet::MerkleBuilder b;
  for (const auto& c : published) b.add(c);
  EXPECT_EQ(b.finishFile().hex(), "1b9508566aed2a55056fdd0444ea2073b88a7855da69f383b206e3411a255de5");
}

}  // namespace
