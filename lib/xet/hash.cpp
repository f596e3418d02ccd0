#include "xet/hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace xet {

namespace {

// Being constexpr, it lets the keys below be constant-initialised, so static initialisers in other
// files can already use them.
constexpr Hash makeKey(std::array<uint8_t, 32> bytes) { return Hash{bytes}; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Children of an inner node: 2 to 9, cut after the first child from the
// third on whose last 8-byte group is a multiple of 4.
constexpr size_t kMeanBranching = 4;
// 2 * 4 + 1 = 9.
constexpr size_t kMaxBranching = 2 * kMeanBranching + 1;

// Returns how many entries of a non-empty rest form the next node. Ten children with no qualifying
// hash give nodes of 9 and 1: a single leftover is still wrapped in a node of its own.
size_t nextCut(std::span<const Chunk> rest) {
  if (rest.size() <= 2) return rest.size();
  const size_t end = std::min(kMaxBranching, rest.size());
  for (size_t i = 2; i < end; ++i)
    if (rest[i].hash.word(3) % kMeanBranching == 0) return i + 1;
  return end;
}

// The returned size is the sum of the children, which the next level up prints in its own text.
Chunk innerNode(std::span<const Chunk> children) {
  Blake3 h(kInternalNodeKey);
  uint64_t total = 0;
  for (const Chunk& c : children) {
    h.update(c.hash.hex());
    h.update(" : ");
    h.update(std::to_string(c.size));
    h.update("\n");
    total += c.size;
  }
  return Chunk{h.finish(), total};
}

}  // namespace

const Hash kDataKey = makeKey({102, 151, 245, 119, 91,  149, 80,  222, 49,  53, 203, 172, 165, 151, 24,  28,
                               157, 228, 33,  16,  155, 235, 43,  88,  180, 208, 176, 75, 147, 173, 242, 41});
const Hash kInternalNodeKey = makeKey({1,  126, 197, 199, 165, 71, 41,  150, 253, 148, 102, 102, 180, 138, 2,  230,
                                       93, 221, 83,  111, 55,  199, 109, 210, 248, 99,  82,  230, 74,  83,  113, 63});
const Hash kVerificationKey = makeKey({127, 24,  87,  214, 206, 86,  237, 102, 18, 127, 249, 19, 231, 165, 195, 243,
                                       164, 205, 38,  213, 181, 219, 73,  230, 65, 36,  152, 127, 40, 251, 148, 195});

Hash Hash::fromBytes(std::span<const uint8_t, 32> raw) {
  Hash h;
  std::memcpy(h.bytes.data(), raw.data(), raw.size());
  return h;
}

base::Result<Hash> Hash::parse(std::string_view text) {
  if (text.size() != 64)
    return base::Fail(base::Errorf("a hash has 64 hex digits, not " + std::to_string(text.size()),
                                   base::Code::kInvalidArgument));
  Hash h;
  for (size_t group = 0; group < 4; ++group) {
    for (size_t i = 0; i < 8; ++i) {
      // Digits 2i and 2i+1 of a group are its byte 7-i.
      const int hi = hexDigit(text[group * 16 + 2 * i]);
      const int lo = hexDigit(text[group * 16 + 2 * i + 1]);
      // The check comes before the digits are combined, because -1 would otherwise corrupt the
      // byte.
      if (hi < 0 || lo < 0)
        return base::Fail(base::Errorf("a hash has only hex digits", base::Code::kInvalidArgument));
      // For group 0, digits 0 and 1 fill byte 7, so "a5" there stores 10 * 16 + 5 = 165 in
      // bytes[7].
      h.bytes[group * 8 + 7 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return h;
}

std::string Hash::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t group = 0; group < 4; ++group) {
    for (size_t i = 0; i < 8; ++i) {
      const uint8_t b = bytes[group * 8 + 7 - i];
      out[group * 16 + 2 * i] = kDigits[b >> 4];
      out[group * 16 + 2 * i + 1] = kDigits[b & 15];
    }
  }
  return out;
}

uint64_t Hash::word(int i) const {
  uint64_t v = 0;
  // Goes from the highest byte down, so the result does not depend on the machine's byte order.
  // Word 3 ends with byte 24, whose low two bits decide the tree cuts.
  for (int b = 7; b >= 0; --b) v = v << 8 | bytes[static_cast<size_t>(i * 8 + b)];
  return v;
}

bool Hash::isZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Blake3::Blake3() { blake3_hasher_init(&state_); }

Blake3::Blake3(const Hash& key) { blake3_hasher_init_keyed(&state_, key.bytes.data()); }

void Blake3::update(std::span<const uint8_t> data) { blake3_hasher_update(&state_, data.data(), data.size()); }

void Blake3::update(std::string_view data) { blake3_hasher_update(&state_, data.data(), data.size()); }

Hash Blake3::finish() const {
  Hash h;
  blake3_hasher_finalize(&state_, h.bytes.data(), h.bytes.size());
  return h;
}

void Blake3::finish(std::span<uint8_t> out) const { blake3_hasher_finalize(&state_, out.data(), out.size()); }

void Blake3::reset() { blake3_hasher_reset(&state_); }

Hash keyedHash(const Hash& key, const Hash& value) {
  Blake3 h(key);
  h.update(value.bytes);
  return h.finish();
}

Hash chunkHash(std::span<const uint8_t> data) {
  Blake3 h(kDataKey);
  h.update(data);
  return h.finish();
}

Hash xorbHash(std::span<const Chunk> chunks) {
  if (chunks.empty()) return Hash{};
  std::vector<Chunk> level(chunks.begin(), chunks.end());
  // With two or more entries the first node takes at least two, so each level shrinks and the loop
  // ends. A single chunk skips the loop, and its own hash is the root.
  while (level.size() > 1) {
    // Each level is built in place: a node never lies past its children.
    size_t out = 0;
    for (size_t in = 0; in < level.size();) {
      const size_t n = nextCut(std::span<const Chunk>(level).subspan(in));
      level[out++] = innerNode(std::span<const Chunk>(level).subspan(in, n));
      in += n;
    }
    level.resize(out);
  }
  return level[0].hash;
}

Hash fileHash(std::span<const Chunk> chunks, const Hash& salt) {
  if (chunks.empty()) return Hash{};
  return keyedHash(salt, xorbHash(chunks));
}

void MerkleBuilder::add(const Chunk& chunk) {
  ++count_;
  push(0, chunk);
}

void MerkleBuilder::push(size_t level, const Chunk& node) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  levels_[level].push_back(node);
  for (;;) {
    std::vector<Chunk>& pending = levels_[level];
    // A node ends after a child from the third on whose last group is a
    // multiple of 4, or after 9: certain once that child or the ninth is
    // here. Fewer wait, since the level's end may cut them otherwise.
    size_t cut = 0;
    for (size_t i = 2; i < pending.size() && i < kMaxBranching; ++i)
      if (pending[i].hash.word(3) % kMeanBranching == 0) {
        cut = i + 1;
        break;
      }
    if (cut == 0 && pending.size() >= kMaxBranching) cut = kMaxBranching;
    if (cut == 0) return;
    const Chunk parent = innerNode(std::span<const Chunk>(pending).first(cut));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
    push(level + 1, parent);
  }
}

Hash MerkleBuilder::finish() {
  if (count_ == 0) return Hash{};
  // Ends each level from the bottom: its last nodes as xorbHash cuts the
  // end of a level; a level that ever held one node is the root.
  std::vector<uint64_t> emitted;
  for (size_t level = 0; level < levels_.size(); ++level) {
    const bool top = level + 1 == levels_.size();
    std::vector<Chunk> rest = std::move(levels_[level]);
    levels_[level].clear();
    if (top && rest.size() == 1) return rest[0].hash;
    for (size_t in = 0; in < rest.size();) {
      const size_t n = nextCut(std::span<const Chunk>(rest).subspan(in));
      push(level + 1, innerNode(std::span<const Chunk>(rest).subspan(in, n)));
      in += n;
    }
  }
  return Hash{};  // not reached: the loop ends at a level of one node
}

Hash MerkleBuilder::finishFile(const Hash& salt) {
  if (count_ == 0) return Hash{};
  return keyedHash(salt, finish());
}

// The hashes have a fixed length, so no separators are needed. An empty list gives the keyed hash
// of empty input, not the zero hash.
Hash verificationHash(std::span<const Hash> chunkHashes) {
  Blake3 h(kVerificationKey);
  for (const Hash& c : chunkHashes) h.update(c.bytes);
  return h.finish();
}

}  // namespace xet
