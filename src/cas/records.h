// The small records the Xet storage keeps beside xorbs, and their stored
// forms:
//   - a xorb's chunk table (binary: the table of a 64 MiB xorb of about
//     1,000 chunks is 45 KB, read on every download that touches the xorb);
//   - a file registered by a shard: its terms, sha256 and size (JSON);
//   - the deduplication record of a chunk: the xorbs near it (JSON).
// Pure values; decoding refuses anything malformed with kInternal, since
// only this system writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xet/hash.h"
#include "xet/shard.h"
#include "xet/xorb.h"

namespace cas {

// A stored xorb as downloads and shard checks see it.
struct XorbTable {
  std::vector<xet::XorbChunk> chunks;
  uint64_t serializedSize = 0;

  std::vector<xet::Chunk> merkleChunks() const;
  // The xorb info entry of a shard (chunk offsets among the decompressed
  // bytes).
  xet::ShardXorb shardXorb(const xet::Hash& hash) const;
};

std::string encodeTable(const XorbTable& t);
base::Result<XorbTable> decodeTable(std::string_view bytes);

// A file as a shard registered it.
struct FileRecord {
  xet::Hash hash;
  std::string sha256;  // lower-case hex, "" when the shard named none
  uint64_t size = 0;
  std::vector<xet::FileTerm> terms;
};

std::string encodeFile(const FileRecord& f);
base::Result<FileRecord> decodeFile(std::string_view text);

// The xorbs a deduplication query for a chunk answers with, nearest first.
std::string encodeDedup(const std::vector<xet::Hash>& xorbs);
base::Result<std::vector<xet::Hash>> decodeDedup(std::string_view text);

}  // namespace cas
