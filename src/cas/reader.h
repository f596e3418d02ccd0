// The bytes of a file registered through Xet (or a range of them), read
// out of its xorbs in the store: the chunks of each term are fetched from
// the term's first chunk on, decompressed one at a time and checked against
// the xorb's chunk table, so memory stays at one chunk and a damaged xorb
// is an error rather than wrong bytes. A run of terms that continue in the
// same xorb reads on from the same store answer.
//
// Used to write a file whole into the bucket (materialisation) and to serve
// it to clients that do not speak Xet before that is done. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "cas/store.h"
#include "xet/xorb.h"

namespace cas {

class FileReader final : public base::Reader {
 public:
  // A reader of `range` of the file (the whole file without one); errors of
  // planning (xet::errRangeNotSatisfiable, a missing table) come here.
  static base::Result<std::unique_ptr<FileReader>> open(const base::Context& ctx, Store& store,
                                                        std::shared_ptr<store::Bucket> bucket, const FileRecord& file,
                                                        std::optional<xet::ByteRange> range = std::nullopt);

  // Bytes the reader hands out in all (the range after clamping to the file).
  uint64_t length() const { return plan_.length; }

  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  FileReader(const base::Context& ctx, Store& store, std::shared_ptr<store::Bucket> bucket,
             xet::ReconstructionPlan plan);
  // Decodes the next chunk of the plan into chunk_.
  base::Error nextChunk();

  base::Context ctx_;
  Store& store_;
  std::shared_ptr<store::Bucket> bucket_;
  xet::ReconstructionPlan plan_;
  size_t term_ = 0;         // the term being read
  uint32_t chunk_ = 0;      // its next chunk
  uint64_t skip_ = 0;       // bytes of the first chunks before the range
  uint64_t remaining_ = 0;  // bytes still to hand out

  // The open store answer: which xorb, and the chunk it reads next.
  std::unique_ptr<base::ReadCloser> stream_;
  xet::Hash streamXorb_;
  uint32_t streamChunk_ = 0;
  std::shared_ptr<const XorbTable> table_;
  xet::Hash tableXorb_;

  xet::ChunkDecoder decoder_;
  std::vector<uint8_t> raw_;  // the current chunk as stored
  std::span<const uint8_t> out_;  // decoded bytes not handed out yet
  base::Error err_;
};

}  // namespace cas
