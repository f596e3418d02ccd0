// The Xet format library on one core: chunking and chunk hashing of a
// stream, and parsing a full 64 MiB xorb (decompressing and hashing every
// chunk), beside BLAKE3 and SHA-256 over the same bytes. The server already
// computes a SHA-256 of every uploaded file, so that is the yardstick:
// chunking and xorb parsing should cost no more per byte (aim: at most 1x
// its time). Then building a xorb (two compressions per chunk), and a shard
// of 1,000 files over 100 xorbs, whose parsing checks every hash in it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "xet/chunker.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace {

std::vector<uint8_t> pseudoRandom(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t s = seed;
  for (size_t i = 0; i < n; i += 8) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  return out;
}

// Half random, half text-like: some chunks compress, some do not.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    auto d = pseudoRandom(32 << 20, 1);
    std::string text;
    for (int i = 0; text.size() < (32u << 20); ++i) text += "row " + std::to_string(i) + ",value," + std::to_string(i * 7 % 1000) + "\n";
    d.insert(d.end(), text.begin(), text.begin() + (32 << 20));
    return d;
  }();
  return data;
}

void BM_Blake3(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(xet::chunkHash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state)
    benchmark::DoNotOptimize(base::sha256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

// Boundaries and chunk hashes, fed in 1 MiB pieces as a request body comes.
void BM_Chunker(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    xet::Chunker chunker;
    std::vector<xet::Chunk> chunks;
    for (size_t pos = 0; pos < data.size(); pos += 1 << 20)
      chunker.update(std::span(data).subspan(pos, std::min<size_t>(1 << 20, data.size() - pos)), chunks);
    if (auto last = chunker.finish()) chunks.push_back(*last);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

const std::string& fullXorb() {
  static const std::string bytes = [] {
    const auto& data = input();
    const auto chunks = xet::chunkAll(data);
    xet::XorbBuilder b;
    size_t pos = 0;
    for (const auto& c : chunks) {
      if (b.add(std::span(data).subspan(pos, c.size))) break;  // full
      pos += c.size;
    }
    return b.finish()->bytes;
  }();
  return bytes;
}

void BM_ParseXorb(benchmark::State& state) {
  const std::string& xorb = fullXorb();
  uint64_t size = 0;
  for (auto _ : state) {
    auto info = xet::parseXorb(xet::asBytes(xorb));
    size = info->size;
    benchmark::DoNotOptimize(info->hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["serialized_MiB"] = static_cast<double>(xorb.size()) / (1 << 20);
}
BENCHMARK(BM_ParseXorb)->Unit(benchmark::kMillisecond);

void BM_BuildXorb(benchmark::State& state) {
  const auto& data = input();
  const auto chunks = xet::chunkAll(data);
  uint64_t size = 0;
  for (auto _ : state) {
    xet::XorbBuilder b;
    size_t pos = 0;
    for (const auto& c : chunks) {
      if (b.add(std::span(data).subspan(pos, c.size))) break;
      pos += c.size;
    }
    size = pos;
    benchmark::DoNotOptimize(b.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BuildXorb)->Unit(benchmark::kMillisecond);

// 1,000 files of one term each over 100 xorbs of 10 chunks: parsing checks
// every xorb hash, verification hash and file hash.
const std::string& bigShard() {
  static const std::string bytes = [] {
    xet::Shard shard;
    for (int x = 0; x < 100; ++x) {
      xet::ShardXorb xorb;
      std::vector<xet::Chunk> chunks;
      for (uint32_t c = 0; c < 10; ++c) {
        xet::Hash h;
        h.bytes[0] = static_cast<uint8_t>(x);
        h.bytes[1] = static_cast<uint8_t>(c);
        chunks.push_back({xet::keyedHash(xet::Hash{}, h), 65536});
        xorb.chunks.push_back({chunks.back().hash, c * 65536, 65536, 0});
      }
      xorb.hash = xet::xorbHash(chunks);
      xorb.size = 10 * 65536;
      for (uint32_t f = 0; f < 10; ++f) {
        xet::ShardFile file;
        file.terms.push_back({xorb.hash, 65536, f, f + 1, 0});
        file.verification.push_back(xet::verificationHash(std::span(&chunks[f].hash, 1)));
        file.hash = xet::fileHash(std::span(&chunks[f], 1));
        shard.files.push_back(file);
      }
      shard.xorbs.push_back(xorb);
    }
    return xet::serializeShard(shard);
  }();
  return bytes;
}

void BM_ParseShard(benchmark::State& state) {
  const std::string& shard = bigShard();
  for (auto _ : state) benchmark::DoNotOptimize(xet::parseShard(xet::asBytes(shard)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shard.size()));
}
BENCHMARK(BM_ParseShard)->Unit(benchmark::kMillisecond);

// CPU time, best of three: the machine may be shared.
void PrintRatios() {
  auto best = [](auto&& fn) {
    double t = 1e9;
    for (int i = 0; i < 3; ++i) {
      const std::clock_t t0 = std::clock();
      fn();
      t = std::min(t, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
    }
    return t;
  };
  const auto& data = input();
  const std::string& xorb = fullXorb();
  auto parsed = xet::parseXorb(xet::asBytes(xorb));
  const double blake = best([&] { benchmark::DoNotOptimize(xet::chunkHash(data)); }) / data.size();
  const double sha = best([&] {
    benchmark::DoNotOptimize(base::sha256(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  }) / data.size();
  const double chunk = best([&] { benchmark::DoNotOptimize(xet::chunkAll(data)); }) / data.size();
  const double parse = best([&] { benchmark::DoNotOptimize(xet::parseXorb(xet::asBytes(xorb))); }) / parsed->size;
  std::printf("chunking %.0f MiB/s, xorb parsing %.0f MiB/s (of chunk bytes), BLAKE3 %.0f MiB/s, SHA-256 %.0f MiB/s\n",
              1 / chunk / (1 << 20), 1 / parse / (1 << 20), 1 / blake / (1 << 20), 1 / sha / (1 << 20));
  std::printf("ratio chunking/SHA-256 time: %.2fx, xorb parsing/SHA-256 time: %.2fx (aim: at most 1x)\n", chunk / sha,
              parse / sha);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  return 0;
}
