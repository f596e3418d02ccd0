/*
 * Checks that the chunker cuts data at the expected places and hashes each chunk as expected. Most
 * tests build deterministic input, run it through chunkAll or a Chunker fed in pieces, and compare
 * the chunks or their end offsets with fixed tables or with another run. A Chunker takes data
 * through update, which appends finished chunks to a vector, and hands out the remainder through
 * finish, so finish has to come last. Further tests cover tiny and empty input, reuse after
 * finish, and how far an edit spreads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testdata.h"
#include "xet/chunker.h"

namespace {

// Turns chunk sizes into running end offsets, each one past the last byte of its chunk. Sizes 100
// and 50 give 100 and 150, so the last entry equals the input length if no byte was lost or
// counted twice. No chunks give an empty list.
std::vector<size_t> boundaries(const std::vector<xet::Chunk>& chunks) {
  std::vector<size_t> out;
  size_t end = 0;
  for (const auto& c : chunks) out.push_back(end += c.size);
  return out;
}

// Feeds data to a new Chunker in pieces whose sizes are taken from pieceSizes in turn, starting
// over when the list ends; the last piece is cut to what is left. pieceSizes must not be empty and
// must hold a size above zero, or the loop could not advance.
std::vector<xet::Chunk> chunkInPieces(std::span<const uint8_t> data, const std::vector<size_t>& pieceSizes) {
  xet::Chunker chunker;
  std::vector<xet::Chunk> chunks;
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    const size_t n = std::min(pieceSizes[i % pieceSizes.size()], data.size() - pos);
    chunker.update(data.subspan(pos, n), chunks);
    pos += n;
  }
  // finish returns the bytes after the last cut as one more chunk, or nothing if there are none.
  // Without this step the tail of the input would be missing from the result.
  if (auto last = chunker.finish()) chunks.push_back(*last);
  return chunks;
}

// Boundaries and hashes the reference client publishes for 1,000,000
// SplitMix64 bytes of seed 0.
TEST(ChunkerTest, MatchesTheReferenceOnRandomData) {
  const auto data = xettest::randomBytes(1000000, 0);
  // Three samples of the generated bytes are checked first, so that a change in the generator
  // shows up here and not as a puzzling boundary mismatch.
  ASSERT_EQ(data[0], 175);
  ASSERT_EQ(data[127], 132);
  ASSERT_EQ(data[111111], 118);
  const auto chunks = xet::chunkAll(data);
  // Both ways of ending a chunk occur in this list: 336457 to 467529 is exactly 131072 bytes, a
  // cut forced by the maximum size, while 134421 to 144853 is 10432 bytes, a cut chosen by the
  // content. The last entry is merely the end of the input.
  EXPECT_EQ(boundaries(chunks),
            (std::vector<size_t>{84493, 134421, 144853, 243318, 271793, 336457, 467529, 494581, 582000, 596735,
                                 616815, 653164, 678202, 724510, 815591, 827760, 958832, 991092, 1000000}));
  const std::vector<std::string> hashes = {
      "6eca1e7dadaf08cca5d82d318c800f07c2ddcec115a7e8627e5edd9605b94b8d",
      "624ea34d72a06e5d43a1b8dd10763f0d22f165992c397ed97563899b27fdd88a",
      "4411d2ec847c6e3f451a7451ff3933adb4f1c31587421b9f730b698a78313b47",
      "6342bde97433e29e0779ad33eb8040d986679040361b3cc3a06230fe60dd6c9b",
      "405253fcf15bba751adc4f507d3453273daff81ed4d8acd71c521aa1cbddc0b5",
      "4482374af7f8bebfdb5c5df0299f80128d6c58886ad7b218c562b1d74064e4cb",
      "80acc8d39c853b4b8a8c6ad7b63bf2ea68f62c2226b92f06349f92cc84d213cc",
      "a7076d7d343f711fb20fe6cd023248d8d051e8fe7d44172596cd5c7ea7edaf65",
      "44755217bbb4dadc81ea7695765230a34a2e6cb3b55f373f1de35aeba79ae92c",
      "001adc1d302d5f039278325dcbd5ec3b194f4794f1629d6f962f9f4bb78a7bff",
      "f8460a337c186f07c2e225bb287a1d3d3d686dc69d0828e99640f7d8852c5b90",
      "c9bc3da29025dc1ba562d303d815151d9a937367abb766ae842a165e8493d9fe",
      "5044339dfd65e8163bdfe642614a6be604b04d6aeacf222cf219ad287bfc5cf1",
      "163622db0fe0da93f2ef964eed4c485f3c7a9c312f8e8e8a312ab4bb8141f13e",
      "e1730534a858aa0258ad8904ef12b829b8a123a1c611250275c9ca9471e4c650",
      "1fbc6854f9185caba1e1f55393f41f83b895b18f9c99245c029025ca48f1e14b",
      "8a27b66ccf05b864b6bef6fb5c970fe894f73d2330e8e98fe7841dcdbd9e9576",
      "bc70a33e7a9ec820cac24b87023469a57bdae1bf91cc3961b95806c64a525221",
      "03e5b5f5a088269ec4b329f1e04debfac4cb54b9c0facf038f7e8e0f054be7e2",
  };
  // An assertion, not an expectation: the loop indexes hashes by chunk number and would read past
  // its end if there were more chunks than entries.
  ASSERT_EQ(chunks.size(), hashes.size());
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].hash.hex(), hashes[i]) << "chunk " << i;
}

TEST(ChunkerTest, ConstantDataIsCutAtTheMaximumSize) {
  // Equal bytes offer no content-defined cut here, so only the size limit applies: seven chunks of
  // 131072 bytes reach 917504, and the remaining 82496 bytes form the last chunk.
  const std::vector<uint8_t> data(1000000, 59);
  EXPECT_EQ(boundaries(xet::chunkAll(data)),
            (std::vector<size_t>{131072, 262144, 393216, 524288, 655360, 786432, 917504, 1000000}));
}

// A pattern that matches once per repetition, padded by 0 to 127 zeros, so
// that matches fall at every distance around the minimum chunk size: the
// first test must happen at 8128 bytes, with a hash over only the bytes
// from 8127 on. The reference client's boundaries (the last, 65536,
// omitted).
struct Triggering {
  // The input byte at offset 11111 for this padding, compared before the cuts to confirm that the
  // generated data is the data the row belongs to.
  uint8_t byteAt11111;
  // End offsets of the first seven chunks, counted from the start of the input and not from the
  // previous cut.
  size_t cuts[7];
};
// The row index is the padding, so rows must not be reordered. Row 24 starts with 8128, the
// earliest cut the rule above allows; row 53 shows the same distance between later cuts, from 8209
// to 16337. The array length is fixed at 128, so a deleted row would leave a zeroed one at the end
// instead of failing to compile.
constexpr Triggering kTriggering[128] = {
    {236, {8256, 16448, 24640, 32832, 41024, 49216, 57408}},
    {50, {8191, 16447, 24703, 32959, 41215, 49471, 57727}},
    {36, {8254, 16574, 24894, 33214, 41534, 49854, 58174}},
    {116, {8317, 16570, 24823, 33076, 41329, 49582, 57835}},
    {126, {8248, 16564, 24880, 33196, 41512, 49828, 58144}},
    {145, {8310, 16556, 24802, 33048, 41294, 49540, 57786}},
    {235, {8238, 16546, 24854, 33162, 41470, 49778, 58086}},
    {228, {8299, 16534, 24769, 33004, 41239, 49474, 57709}},
    {70, {8224, 16520, 24816, 33112, 41408, 49704, 58000}},
    {178, {8284, 16504, 24724, 32944, 41164, 49384, 57604}},
    {173, {8206, 16486, 24766, 33046, 41326, 49606, 57886}},
    {0, {8265, 16466, 24667, 32868, 41069, 49270, 57471}},
    {252, {8324, 16452, 24704, 32832, 41084, 49212, 57464}},
    {159, {8242, 16561, 24880, 33199, 41518, 49837, 58156}},
    {69, {8300, 16536, 24772, 33008, 41244, 49480, 57716}},
    {219, {8215, 16509, 24803, 33097, 41391, 49685, 57979}},
    {126, {8272, 16480, 24688, 32896, 41104, 49312, 57520}},
    {10, {8329, 16457, 24714, 32842, 41099, 49227, 57484}},
    {124, {8240, 16562, 24884, 33206, 41528, 49850, 58172}},
    {24, {8296, 16528, 24760, 32992, 41224, 49456, 57688}},
    {196, {8204, 16492, 24780, 33068, 41356, 49644, 57932}},
    {106, {8259, 16454, 24649, 32844, 41039, 49234, 57429}},
    {196, {8314, 16564, 24814, 33064, 41314, 49564, 57814}},
    {183, {8218, 16523, 24828, 33133, 41438, 49743, 58048}},
    {124, {8128, 16328, 24536, 32744, 40952, 49160, 57368}},
    {70, {8326, 16588, 24850, 33112, 41374, 49636, 57898}},
    {126, {8226, 16542, 24858, 33174, 41490, 49806, 58122}},
    {191, {8279, 16494, 24709, 32924, 41139, 49354, 57569}},
    {69, {8332, 16600, 24868, 33136, 41404, 49672, 57940}},
    {163, {8128, 16392, 24713, 33034, 41355, 49676, 57997}},
    {252, {8280, 16496, 24712, 32928, 41144, 49360, 57576}},
    {0, {8332, 16600, 24868, 33136, 41404, 49672, 57940}},
    {173, {8224, 16544, 24864, 33184, 41504, 49824, 58144}},
    {42, {8275, 16486, 24697, 32908, 41119, 49330, 57541}},
    {70, {8326, 16588, 24850, 33112, 41374, 49636, 57898}},
    {174, {8214, 16527, 24840, 33153, 41466, 49779, 58092}},
    {235, {8264, 16464, 24664, 32864, 41064, 49264, 57464}},
    {186, {8314, 16564, 24814, 33064, 41314, 49564, 57814}},
    {0, {8198, 16498, 24798, 33098, 41398, 49698, 57998}},
    {157, {8247, 16597, 24947, 33297, 41647, 49997, 58347}},
    {126, {8296, 16528, 24760, 32992, 41224, 49456, 57688}},
    {49, {8345, 16626, 24907, 33188, 41469, 49750, 58031}},
    {36, {8224, 16554, 24884, 33214, 41544, 49874, 58204}},
    {0, {8272, 16480, 24688, 32896, 41104, 49312, 57520}},
    {236, {8320, 16576, 24832, 33088, 41344, 49600, 57856}},
    {105, {8195, 16499, 24803, 33107, 41411, 49715, 58019}},
    {0, {8242, 16594, 24946, 33298, 41650, 50002, 58354}},
    {24, {8289, 16514, 24739, 32964, 41189, 49414, 57639}},
    {126, {8336, 16608, 24880, 33152, 41424, 49696, 57968}},
    {0, {8206, 16525, 24844, 33163, 41482, 49801, 58120}},
    {70, {8252, 16618, 24984, 33350, 41716, 50082, 58448}},
    {236, {8298, 16532, 24766, 33000, 41234, 49468, 57702}},
    {0, {8344, 16624, 24904, 33184, 41464, 49744, 58024}},
    {12, {8209, 16337, 24680, 32808, 41151, 49279, 57622}},
    {236, {8254, 16626, 24998, 33370, 41742, 50114, 58486}},
    {0, {8299, 16534, 24769, 33004, 41239, 49474, 57709}},
    {173, {8344, 16624, 24904, 33184, 41464, 49744, 58024}},
    {196, {8204, 16529, 24854, 33179, 41504, 49829, 58154}},
    {0, {8248, 16618, 24988, 33358, 41728, 50098, 58468}},
    {159, {8292, 16520, 24748, 32976, 41204, 49432, 57660}},
    {178, {8336, 16608, 24880, 33152, 41424, 49696, 57968}},
    {0, {8191, 16507, 24823, 33139, 41455, 49771, 58087}},
    {10, {8234, 16594, 24954, 33314, 41674, 50034, 58394}},
    {101, {8277, 16490, 24703, 32916, 41129, 49342, 57555}},
    {0, {8320, 16576, 24832, 33088, 41344, 49600, 57856}},
    {15, {8363, 16662, 24961, 33260, 41559, 49858, 58157}},
    {147, {8212, 16554, 24896, 33238, 41580, 49922, 58264}},
    {0, {8254, 16639, 25024, 33409, 41794, 50179, 58564}},
    {0, {8296, 16528, 24760, 32992, 41224, 49456, 57688}},
    {227, {8338, 16612, 24886, 33160, 41434, 49708, 57982}},
    {126, {8380, 16696, 25012, 33328, 41644, 49960, 58276}},
    {0, {8223, 16581, 24939, 33297, 41655, 50013, 58371}},
    {101, {8264, 16464, 24664, 32864, 41064, 49264, 57464}},
    {186, {8305, 16546, 24787, 33028, 41269, 49510, 57751}},
    {52, {8346, 16628, 24910, 33192, 41474, 49756, 58038}},
    {0, {8387, 16515, 24830, 32958, 41273, 49401, 57716}},
    {70, {8224, 16588, 24952, 33316, 41680, 50044, 58408}},
    {228, {8264, 16464, 24664, 32864, 41064, 49264, 57464}},
    {0, {8128, 16338, 24578, 32818, 41058, 49298, 57538}},
    {0, {8344, 16624, 24904, 33184, 41464, 49744, 58024}},
    {50, {8384, 16704, 25024, 33344, 41664, 49984, 58304}},
    {214, {8215, 16575, 24935, 33295, 41655, 50015, 58375}},
    {0, {8254, 16654, 25054, 33454, 41854, 50254, 58654}},
    {0, {8293, 16522, 24751, 32980, 41209, 49438, 57667}},
    {50, {8128, 16388, 24656, 32924, 41192, 49460, 57728}},
    {69, {8371, 16678, 24985, 33292, 41599, 49906, 58213}},
    {0, {8196, 16324, 24674, 32802, 41152, 49280, 57630}},
    {0, {8234, 16619, 25004, 33389, 41774, 50159, 58544}},
    {70, {8272, 16480, 24688, 32896, 41104, 49312, 57520}},
    {136, {8128, 16339, 24585, 32831, 41077, 49323, 57569}},
    {0, {8348, 16632, 24916, 33200, 41484, 49768, 58052}},
    {0, {8386, 16708, 25030, 33352, 41674, 49996, 58318}},
    {101, {8204, 16564, 24924, 33284, 41644, 50004, 58364}},
    {36, {8241, 16639, 25037, 33435, 41833, 50231, 58629}},
    {196, {8278, 16492, 24706, 32920, 41134, 49348, 57562}},
    {0, {8315, 16566, 24817, 33068, 41319, 49570, 57821}},
    {0, {8352, 16640, 24928, 33216, 41504, 49792, 58080}},
    {24, {8389, 16714, 25039, 33364, 41689, 50014, 58339}},
    {8, {8200, 16562, 24924, 33286, 41648, 50010, 58372}},
    {0, {8236, 16635, 25034, 33433, 41832, 50231, 58630}},
    {0, {8272, 16480, 24688, 32896, 41104, 49312, 57520}},
    {125, {8308, 16552, 24796, 33040, 41284, 49528, 57772}},
    {173, {8344, 16624, 24904, 33184, 41464, 49744, 58024}},
    {126, {8380, 16696, 25012, 33328, 41644, 49960, 58276}},
    {0, {8416, 16544, 24888, 33016, 41360, 49488, 57832}},
    {0, {8219, 16607, 24995, 33383, 41771, 50159, 58547}},
    {159, {8254, 16678, 25102, 33526, 41950, 50374, 58798}},
    {210, {8289, 16514, 24739, 32964, 41189, 49414, 57639}},
    {178, {8324, 16584, 24844, 33104, 41364, 49624, 57884}},
    {0, {8359, 16654, 24949, 33244, 41539, 49834, 58129}},
    {0, {8394, 16724, 25054, 33384, 41714, 50044, 58374}},
    {170, {8429, 16794, 25159, 33524, 41889, 50254, 58619}},
    {173, {8224, 16624, 25024, 33424, 41824, 50224, 58624}},
    {235, {8258, 16452, 24646, 32840, 41034, 49228, 57422}},
    {0, {8292, 16520, 24748, 32976, 41204, 49432, 57660}},
    {0, {8326, 16588, 24850, 33112, 41374, 49636, 57898}},
    {0, {8360, 16656, 24952, 33248, 41544, 49840, 58136}},
    {24, {8394, 16724, 25054, 33384, 41714, 50044, 58374}},
    {228, {8428, 16792, 25156, 33520, 41884, 50248, 58612}},
    {0, {8215, 16613, 25011, 33409, 41807, 50205, 58603}},
    {0, {8248, 16680, 25112, 33544, 41976, 50408, 58840}},
    {0, {8281, 16498, 24715, 32932, 41149, 49366, 57583}},
    {101, {8314, 16564, 24814, 33064, 41314, 49564, 57814}},
    {174, {8347, 16630, 24913, 33196, 41479, 49762, 58045}},
    {126, {8380, 16696, 25012, 33328, 41644, 49960, 58276}},
    {0, {8413, 16762, 25111, 33460, 41809, 50158, 58507}},
    {0, {8192, 16574, 24956, 33338, 41720, 50102, 58484}},
    {0, {8224, 16639, 25054, 33469, 41884, 50299, 58714}},
};

TEST(ChunkerTest, MatchesTheReferenceAroundTheMinimumSize) {
  for (size_t padding = 0; padding < 128; ++padding) {
    // The length must stay 65536, because the recorded cuts and the final boundary added below
    // both depend on it.
    const auto data = xettest::triggeringBytes(65536, padding);
    ASSERT_EQ(data[11111], kTriggering[padding].byteAt11111) << "padding " << padding;
    std::vector<size_t> want(std::begin(kTriggering[padding].cuts), std::end(kTriggering[padding].cuts));
    // The end of the input closes the eighth chunk; the table leaves it out because it is the same
    // for all paddings.
    want.push_back(65536);
    EXPECT_EQ(boundaries(xet::chunkAll(data)), want) << "padding " << padding;
  }
}

// Callers may split their data anywhere, so the position of a piece's end must not influence a
// cut. Whole chunks are compared, hash and size, which also catches bytes hashed twice or skipped
// at a seam.
TEST(ChunkerTest, PiecesOfAnySizeGiveTheSameChunks) {
  const auto data = xettest::randomBytes(600000, 1);
  const auto whole = xet::chunkAll(data);
  // With more than four chunks, the pieces have to carry state over several cuts and not just one.
  ASSERT_GT(whole.size(), 4u);
  // The lists mix single bytes, odd sizes, pieces that end close to the minimum size, pieces as
  // large as a whole chunk, and large pieces alternating with tiny ones. The fourth list, for
  // example, puts seams at 8191, 8192, 8255, 8319 and 8384 before it repeats.
  const std::vector<std::vector<size_t>> pieces = {
      {1}, {37}, {255}, {8191, 1, 63, 64, 65}, {xet::kMinChunkSize - 65}, {xet::kMaxChunkSize}, {100000, 7}, {3, 70000}};
  for (const auto& sizes : pieces) {
    const auto got = chunkInPieces(data, sizes);
    EXPECT_EQ(got, whole) << "pieces of " << sizes[0] << "...";
  }
}

TEST(ChunkerTest, SmallAndEmptyInputs) {
  // Empty input gives no chunks at all, not one chunk of size zero.
  EXPECT_TRUE(xet::chunkAll({}).empty());
  xet::Chunker chunker;
  std::vector<xet::Chunk> out;
  // An empty update must leave nothing pending, so finish has no chunk to return.
  chunker.update({}, out);
  EXPECT_FALSE(chunker.finish().has_value());

  // Below the minimum size: one chunk, however the data looks.
  for (size_t n : {size_t{1}, size_t{64}, xet::kMinChunkSize - 65}) {
    // The triggering pattern is used on purpose: it holds matches, yet none may cut this early.
    // The largest size tried is one byte short of the shortest chunk a match can end,
    // kMinChunkSize - 64.
    const auto data = xettest::triggeringBytes(n, 0);
    const auto chunks = xet::chunkAll(data);
    ASSERT_EQ(chunks.size(), 1u) << n;
    EXPECT_EQ(chunks[0].size, n);
    // The chunk's hash must equal chunkHash over the same bytes, which ties the incremental path
    // to the one-call function.
    EXPECT_EQ(chunks[0].hash, xet::chunkHash(data));
  }

  // The chunker starts afresh after finish.
  const auto data = xettest::randomBytes(300000, 9);
  xet::Chunker reused;
  std::vector<xet::Chunk> first;
  reused.update(data, first);
  // finish both delivers the tail and resets the chunker, so it must be called before the second
  // input begins.
  if (auto last = reused.finish()) first.push_back(*last);
  // Comparing with a separate, new chunker shows that the first run was right in itself; otherwise
  // two equally wrong runs would pass.
  EXPECT_EQ(chunkInPieces(data, {4096}), first);
  std::vector<xet::Chunk> second;
  reused.update(data, second);
  if (auto last = reused.finish()) second.push_back(*last);
  // Pending bytes or rolling state left over from the first run would move the first cut of the
  // second.
  EXPECT_EQ(second, first);
}

// The point of content-defined chunks: a few scattered edits to a large
// input leave all chunks but those around the edits unchanged, so only
// those are stored again. 8 MiB of random data has about 128 chunks.
TEST(ChunkerTest, ScatteredEditsChangeOnlyNearbyChunks) {
  const auto original = xettest::randomBytes(8 << 20, 42);
  auto edited = original;
  // The first edit lies near the start and the last one 10 bytes before the end, so the first and
  // last chunks are covered too. The offsets refer to the original data.
  const size_t edits[] = {1000, 2 << 20, 5 << 20, (8 << 20) - 10};
  // XOR with a nonzero value changes the byte whatever it was, so no edit can turn out to be a
  // no-op.
  for (size_t at : edits) edited[at] ^= 0x5a;
  // An insertion as well: everything after it shifts by 3 bytes.
  edited.insert(edited.begin() + (3 << 20), {1, 2, 3});

  const auto before = xet::chunkAll(original);
  const auto after = xet::chunkAll(edited);
  ASSERT_GT(before.size(), 100u);
  std::vector<xet::Hash> known;
  for (const auto& c : before) known.push_back(c.hash);
  // binary_search below needs the hashes in order.
  std::sort(known.begin(), known.end());
  size_t fresh = 0;
  // Adds one for each chunk whose hash does not occur in the original, that is, one that would
  // have to be stored anew. Position plays no part, so chunks that only moved by 3 bytes count as
  // known.
  for (const auto& c : after) fresh += !std::binary_search(known.begin(), known.end(), c.hash);
  // Each edit changes the chunk that holds it, and may move the next
  // boundary: at most two new chunks per edit.
  EXPECT_GE(fresh, 5u);
  // Four changed bytes and one insertion make five edits, at two chunks each. They lie at least
  // about 1 MiB apart, far more than the largest chunk, so no two share a chunk and the lower
  // bound of five holds.
  EXPECT_LE(fresh, 10u);
  for (const auto& c : after) {
    EXPECT_LE(c.size, xet::kMaxChunkSize);
  }
  // The last chunk is left out because it ends with the input and may be of any smaller size.
  // Writing i + 1 < size also avoids wrapping below zero if there are no chunks.
  for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_GE(after[i].size, xet::kMinChunkSize - 64);
}

}  // namespace
