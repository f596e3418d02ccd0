// The aws-chunked body of a streamed, signed upload: the data in chunks of
// 64 KiB, each preceded by its size and chained signature, then an empty
// final chunk.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"
#include "s3/signer.h"

namespace s3 {

inline constexpr size_t kStreamingChunkSize = 64 * 1024;

// The encoded length of dataLength bytes of data.
int64_t streamingEncodedLength(int64_t dataLength, size_t chunkSize = kStreamingChunkSize);

// Reads exactly dataLength bytes from src and yields their aws-chunked
// encoding. A source that ends early is an error (errUnexpectedEOF), so the
// transfer fails instead of sending a short object.
class ChunkedSigningReader : public base::Reader {
 public:
  ChunkedSigningReader(base::Reader& src, int64_t dataLength, sigv4::ChunkSigner signer,
                       size_t chunkSize = kStreamingChunkSize);
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  base::Error fill();

  base::Reader& src_;
  int64_t remaining_;
  sigv4::ChunkSigner signer_;
  size_t chunkSize_;
  std::string data_;   // the current chunk's data
  std::string frame_;  // the encoded chunk being handed out
  size_t framePos_ = 0;
  bool done_ = false;  // the final chunk has been framed
  base::Error err_;
};

}  // namespace s3
