// Inputs shared by the tests of lib/xet: the pseudo-random and patterned
// byte strings the clients' own chunker tests use (so their published
// boundaries and hashes apply), and the files under data/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace xettest {

// SplitMix64 from `seed`, each 64-bit output as 8 little-endian bytes.
inline std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out;
  out.reserve(n + 7);
  uint64_t state = seed;
  while (out.size() < n) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(z >> (8 * i)));
  }
  out.resize(n);
  return out;
}

// Byte i is (i * a + b) mod 256.
inline std::vector<uint8_t> arithmeticBytes(size_t n, unsigned a, unsigned b) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * a + b);
  return out;
}

// A 128-byte pattern known to contain a boundary, followed by `padding`
// zeros, the whole doubled until it fills n bytes: boundaries land at every
// distance from the minimum chunk size.
inline std::vector<uint8_t> triggeringBytes(size_t n, size_t padding) {
  std::vector<uint8_t> data = {
      154, 52,  42,  34,  159, 75,  126, 224, 70,  236, 12,  196, 79,  236, 178, 124, 127, 50,  99,  178, 44,  176,
      174, 126, 250, 235, 205, 174, 252, 122, 35,  10,  20,  101, 214, 69,  193, 8,   115, 105, 158, 228, 120, 111,
      136, 162, 198, 251, 211, 183, 253, 252, 164, 147, 63,  16,  186, 162, 117, 23,  170, 36,  205, 187, 174, 76,
      210, 174, 211, 175, 12,  173, 145, 59,  2,   70,  222, 181, 159, 227, 182, 156, 189, 51,  226, 106, 24,  50,
      183, 157, 140, 10,  8,   23,  212, 70,  10,  234, 23,  33,  219, 254, 39,  236, 70,  49,  191, 116, 9,   115,
      15,  101, 26,  159, 165, 220, 15,  170, 56,  125, 92,  163, 94,  235, 38,  40,  49,  81};
  std::vector<uint8_t> zeros(padding, 0);
  data.insert(data.end(), zeros.begin(), zeros.end());
  while (data.size() < n) {
    const size_t take = std::min(n - data.size(), data.size());
    const std::vector<uint8_t> head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data.insert(data.end(), head.begin(), head.end());
  }
  data.resize(n);
  return data;
}

// The five files of data/client_upload.* (see data/README.md), in order.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> clientUploadFiles() {
  std::vector<uint8_t> floats(4 * 30000);
  for (size_t i = 0; i < 30000; ++i) {
    const float f = static_cast<float>(i % 1000) * 0.5f;
    std::memcpy(&floats[4 * i], &f, 4);
  }
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "line " + std::to_string(i) + ": the quick brown fox " + std::to_string(i % 17) + "\n";
  std::vector<uint8_t> noise(3000);
  uint64_t s = 12345;
  for (auto& b : noise) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(s >> 56);
  }
  const std::vector<uint8_t> notes(text.begin(), text.end());
  std::vector<uint8_t> twice = notes;
  twice.insert(twice.end(), notes.begin(), notes.end());
  return {{"weights.bin", floats}, {"notes.txt", notes}, {"noise.bin", noise}, {"empty.bin", {}}, {"twice.txt", twice}};
}

// A file of tests/unit/xet/data/.
inline std::vector<uint8_t> dataFile(const std::string& name) {
  std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/tests/unit/xet/data/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace xettest
