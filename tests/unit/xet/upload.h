// What a client makes of some files before it uploads them: the files cut
// into chunks, each chunk stored once in xorbs (a chunk seen before is
// referenced where it is), each file a list of terms with verification
// hashes and its SHA-256, all of it as a shard.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "xet/chunker.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace xettest {

// A sealed xorb: the bytes as uploaded, and the hash and chunk table the builder worked out for
// them.
struct StoredXorb {
  std::string bytes;
  xet::XorbInfo info;
};

struct Upload {
  std::vector<StoredXorb> xorbs;
  std::vector<xet::ShardFile> files;

  // The sections are the same with and without a footer, and the creation time is a constant, so
  // repeated calls give equal shards.
  xet::Shard shard(bool withFooter) const {
    xet::Shard s;
    s.files = files;
    for (const auto& x : xorbs) s.xorbs.push_back(xet::shardXorbFor(x.info));
    if (withFooter) s.footer = xet::ShardFooter{xet::Hash{}, 1700000000, 0};
    return s;
  }

  // Returns null for a hash not in this upload. The pointer goes into xorbs and is valid as long
  // as that vector is left alone.
  const StoredXorb* find(const xet::Hash& h) const {
    for (const auto& x : xorbs)
      if (x.info.hash == h) return &x;
    return nullptr;
  }
};

inline Upload upload(const std::vector<std::vector<uint8_t>>& contents, size_t chunksPerXorb = xet::kMaxXorbChunks) {
  struct Place {
    size_t xorb;
    uint32_t index;
  };
  struct PendingTerm {
    size_t xorb;
    uint32_t start, end, size;
    std::vector<xet::Hash> hashes;
  };
  Upload up;
  std::unordered_map<xet::Hash, Place, xet::HashHasher> known;
  xet::XorbBuilder builder;
  std::vector<std::vector<PendingTerm>> pending;

  auto seal = [&] {
    auto built = builder.finish();
    if (built) up.xorbs.push_back(StoredXorb{std::move(built->bytes), std::move(built->info)});
  };
  for (const auto& content : contents) {
    std::vector<PendingTerm> terms;
    std::vector<xet::Chunk> chunks;
    xet::Chunker chunker;
    chunker.update(content, chunks);
    if (auto last = chunker.finish()) chunks.push_back(*last);
    size_t pos = 0;
    for (const auto& c : chunks) {
      auto it = known.find(c.hash);
      if (it == known.end()) {
        if (builder.chunkCount() == chunksPerXorb) seal();
        const std::span<const uint8_t> bytes(content.data() + pos, c.size);
        if (builder.add(bytes)) {  // the xorb is full of bytes
          seal();
          // A chunk always fits an empty xorb.
          EXPECT_FALSE(builder.add(bytes));
        }
        it = known.emplace(c.hash, Place{up.xorbs.size(), static_cast<uint32_t>(builder.chunkCount() - 1)}).first;
      }
      const Place p = it->second;
      if (!terms.empty() && terms.back().xorb == p.xorb && terms.back().end == p.index) {
        terms.back().end++;
      } else {
        terms.push_back(PendingTerm{p.xorb, p.index, p.index + 1, 0, {}});
      }
      terms.back().size += static_cast<uint32_t>(c.size);
      terms.back().hashes.push_back(c.hash);
      pos += c.size;
    }
    xet::ShardFile file;
    file.hash = xet::fileHash(chunks);
    const std::string digest = base::sha256(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    file.sha256 = xet::sha256Field(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(digest.data()), 32));
    up.files.push_back(std::move(file));
    pending.push_back(std::move(terms));
  }
  seal();
  for (size_t f = 0; f < pending.size(); ++f) {
    for (const auto& t : pending[f]) {
      up.files[f].terms.push_back(xet::FileTerm{up.xorbs[t.xorb].info.hash, t.size, t.start, t.end, 0});
      up.files[f].verification.push_back(xet::verificationHash(t.hashes));
    }
  }
  return up;
}

}  // namespace xettest
