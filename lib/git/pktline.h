// Git's pkt-line framing, the packet layer of its wire protocol: each packet
// is four hex digits giving its length (the four included) and the payload;
// "0000" is a flush, "0001" a delimiter and "0002" a response end (protocol
// v2). A packet is at most 65520 bytes. Side-band-64k multiplexes a pack
// with progress and error text inside data packets: the first payload byte
// is the channel (1 data, 2 progress, 3 error).
//
// The reader pulls from an incremental byte source and holds at most one
// packet; a length that is not four hex digits, is 3 or less (other than the
// three special packets) or exceeds the bound is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace git {

inline constexpr size_t kPktMaxLength = 65520;                        // header included
inline constexpr size_t kPktMaxPayload = kPktMaxLength - 4;          // 65516
inline constexpr size_t kSidebandMaxPayload = kPktMaxPayload - 1;    // 65515, after the channel byte

inline constexpr std::string_view kPktFlush = "0000";
inline constexpr std::string_view kPktDelim = "0001";
inline constexpr std::string_view kPktResponseEnd = "0002";

enum class PktType { kData, kFlush, kDelim, kResponseEnd, kEnd /* the source ended between packets */ };

struct Pkt {
  PktType type = PktType::kEnd;
  std::string_view payload;  // kData only; valid until the next read
};

// Appends one data packet; kTooLarge when the payload exceeds
// kPktMaxPayload.
base::Error appendPkt(std::string& out, std::string_view payload);
// One data packet as text ("0009done\n" for "done\n"); the payload must fit.
base::Result<std::string> pkt(std::string_view payload);

// Reads packets from `source`. Not thread-safe.
class PktReader {
 public:
  explicit PktReader(base::Reader& source) : source_(source) {}
  // The next packet. Errors (kInvalidArgument): a malformed or oversized
  // length, a source that ends inside a packet; the source's own errors
  // are passed on. After an error or kEnd, every call fails or ends alike.
  base::Result<Pkt> next();

 private:
  base::Reader& source_;
  std::string buf_;  // the current packet's payload
  base::Error sticky_;
  bool ended_ = false;
};

// Writes packets to a sink (a socket, a response body), one call per
// packet; the sink's error stops the writer and is returned by every later
// call. Not thread-safe.
class PktWriter {
 public:
  using Sink = std::function<base::Error(std::string_view)>;
  explicit PktWriter(Sink sink) : sink_(std::move(sink)) {}

  base::Error data(std::string_view payload);  // kTooLarge over kPktMaxPayload
  base::Error flush() { return raw(kPktFlush); }
  base::Error delim() { return raw(kPktDelim); }
  base::Error responseEnd() { return raw(kPktResponseEnd); }

  // Side-band-64k: `bytes` on channel 1 (the pack), 2 (progress) or 3 (a
  // fatal error), cut into as many packets as it takes.
  base::Error sideband(uint8_t channel, std::string_view bytes);
  base::Error packData(std::string_view bytes) { return sideband(1, bytes); }
  base::Error progress(std::string_view text) { return sideband(2, text); }
  base::Error error(std::string_view text) { return sideband(3, text); }

 private:
  base::Error raw(std::string_view bytes);
  Sink sink_;
  base::Error sticky_;
  std::string scratch_;
};

}  // namespace git
