/*
 * Frames and parses pkt-lines: four hex digits of length, which count themselves, then the
 * payload. The reader takes one packet per call and remembers an error or the end of the stream,
 * so later calls repeat it without touching the source. The writer assembles each packet in a
 * scratch buffer and passes it to the sink in one call, keeping the first sink error.
 */
#include "git/pktline.h"

namespace git {

namespace {

// Four digits, highest first: a 10-byte payload has length 14, written "000e".
void pktAppendLength(std::string& out, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(length >> shift) & 15];
}

int pktHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Error appendPkt(std::string& out, std::string_view payload) {
  if (payload.size() > kPktMaxPayload)
    return base::Errorf("pkt-line: payload of " + std::to_string(payload.size()) + " bytes exceeds 65516",
                        base::Code::kTooLarge);
  pktAppendLength(out, payload.size() + 4);
  out += payload;
  return {};
}

base::Result<std::string> pkt(std::string_view payload) {
  std::string out;
  if (auto err = appendPkt(out, payload)) return base::Fail(err);
  return out;
}

base::Result<Pkt> PktReader::next() {
  if (sticky_) return base::Fail(sticky_);
  if (ended_) return Pkt{PktType::kEnd, {}};
  char head[4];
  auto got = base::readFull(source_, head, 4);
  if (!got) {
    sticky_ = got.error();
    return base::Fail(sticky_);
  }
  // Ending between packets is a normal end; ending after one to three digits is an error.
  if (*got == 0) {
    ended_ = true;
    return Pkt{PktType::kEnd, {}};
  }
  if (*got < 4) {
    sticky_ = base::Invalid("pkt-line: the stream ends inside a length");
    return base::Fail(sticky_);
  }
  size_t length = 0;
  for (char c : head) {
    const int v = pktHexValue(c);
    if (v < 0) {
      sticky_ = base::Invalid("pkt-line: length is not four hex digits");
      return base::Fail(sticky_);
    }
    length = length << 4 | static_cast<size_t>(v);
  }
  // Lengths 0, 1 and 2 are markers without a body. 3 is refused below, since a length counts its
  // own four digits, while 4 is a data packet with an empty payload.
  if (length == 0) return Pkt{PktType::kFlush, {}};
  if (length == 1) return Pkt{PktType::kDelim, {}};
  if (length == 2) return Pkt{PktType::kResponseEnd, {}};
  if (length < 4 || length > kPktMaxLength) {
    sticky_ = base::Invalid("pkt-line: bad packet length " + std::to_string(length));
    return base::Fail(sticky_);
  }
  buf_.resize(length - 4);
  auto body = base::readFull(source_, buf_.data(), buf_.size());
  if (!body) {
    sticky_ = body.error();
    return base::Fail(sticky_);
  }
  if (*body != buf_.size()) {
    sticky_ = base::Invalid("pkt-line: the stream ends inside a packet");
    return base::Fail(sticky_);
  }
  return Pkt{PktType::kData, buf_};
}

base::Error PktWriter::raw(std::string_view bytes) {
  if (sticky_) return sticky_;
  sticky_ = sink_(bytes);
  return sticky_;
}

base::Error PktWriter::data(std::string_view payload) {
  if (sticky_) return sticky_;
  scratch_.clear();
  // Not made sticky: an oversized payload is refused before anything is sent, so the stream is
  // still intact.
  if (auto err = appendPkt(scratch_, payload)) return err;
  return raw(scratch_);
}

base::Error PktWriter::sideband(uint8_t channel, std::string_view bytes) {
  if (channel < 1 || channel > 3) return base::Invalid("side-band: channel must be 1, 2 or 3");
  // Splits the bytes into as many packets as they need; empty input sends none.
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kSidebandMaxPayload);
    scratch_.clear();
    // The 5 is the four length digits and the channel byte: 10 bytes of data give "000f".
    pktAppendLength(scratch_, n + 5);
    scratch_ += static_cast<char>(channel);
    scratch_ += bytes.substr(0, n);
    if (auto err = raw(scratch_)) return err;
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace git
