// The aws-chunked body of a streamed, signed upload: the data in chunks of
// 256 KiB, each preceded by its size and chained signature, then an empty
// final chunk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "s3/signer.h"

namespace s3 {

// Measured on a 256 MiB single PUT to the local gateway, medians of five
// alternating rounds: 64 KiB chunks cost the client 0.36 s and the store
// 3.29 s of CPU, 256 KiB chunks 0.30 s and 3.08 s (1 MiB no less than
// 256 KiB); the store verifies each chunk's signature, and an unsigned
// upload costs it 2.8 s. Four chunks ahead: 1 MiB per upload.
inline constexpr size_t kStreamingChunkSize = 256 * 1024;

// A replayable body of at most this many bytes is hashed first and signed
// with its digest instead of being sent aws-chunked. The store checks every
// byte either way, and the chunk framing costs it more than the hashing
// (256 MiB to the local gateway, store CPU, medians of five rounds: 1.85 to
// 1.98 s aws-chunked, 1.58 to 1.90 s signed with the digest), and a small
// body skips the signing thread: a 1.9 MB record went from 34.7 ms to 19 to
// 25 ms. A larger body is read and hashed before its first byte is sent
// (about 0.2 s per 256 MiB here), which the aws-chunked body overlaps with
// the send: a 256 MiB single PUT reached 0.71 to 0.80 of curl's rate hashed
// first, against 0.79 to 0.92 aws-chunked.
inline constexpr int64_t kHashFirstMaxBytes = 16LL << 20;

// The SHA-256 (hex) of exactly dataLength bytes of a replayable body, read
// from its start; the body is left at its end. A body that ends early is
// errUnexpectedEOF.
base::Result<std::string> payloadSha256Hex(base::SeekableReader& body, int64_t dataLength);

// The encoded length of dataLength bytes of data.
int64_t streamingEncodedLength(int64_t dataLength, size_t chunkSize = kStreamingChunkSize);

// Reads exactly dataLength bytes from src and yields their aws-chunked
// encoding. A source that ends early is an error (errUnexpectedEOF), so the
// transfer fails instead of sending a short object.
//
// The chunks are read, hashed and signed on a thread of their own, up to
// kFramesAhead chunks ahead of the reader: hashing in line with the send
// held a single PUT to about 0.8 of an unsigned upload's rate. The thread
// starts at the first read and is joined by the destructor (after the
// source read it is in, if any, returns); src belongs to it meanwhile.
class ChunkedSigningReader : public base::Reader {
 public:
  ChunkedSigningReader(base::Reader& src, int64_t dataLength, sigv4::ChunkSigner signer,
                       size_t chunkSize = kStreamingChunkSize);
  ~ChunkedSigningReader() override;
  ChunkedSigningReader(const ChunkedSigningReader&) = delete;
  ChunkedSigningReader& operator=(const ChunkedSigningReader&) = delete;

  base::Result<size_t> read(char* buf, size_t n) override;

  static constexpr size_t kFramesAhead = 4;

 private:
  // One encoded chunk: size line, data and "\r\n" in bytes[begin, end).
  struct Frame {
    std::string bytes;
    size_t begin = 0;
    size_t end = 0;
    bool last = false;  // the final, empty chunk
  };

  // Reads, hashes and frames the next chunk into a (recycled) buffer.
  base::Result<Frame> makeFrame(std::string buffer);
  void produce();  // the signing thread
  void start();

  base::Reader& src_;
  int64_t remaining_;
  sigv4::ChunkSigner signer_;
  size_t chunkSize_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> ready_;            // framed, not yet handed out
  std::vector<std::string> spare_;     // buffers to reuse
  bool stop_ = false;                  // the reader is going away
  bool produced_ = false;              // the final chunk is framed (or failed)
  base::Error err_;                    // the source's failure
  std::thread worker_;
  bool started_ = false;
  bool inline_ = false;                // no thread could be started: frame in read()

  Frame current_;  // the frame being handed out
  bool done_ = false;
};

}  // namespace s3
