// pkt-line streams as a client sends them: the reader must refuse what is
// malformed with kInvalidArgument, and what it reads must frame the same
// way again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "git/pktline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto src = base::StringReader::View(std::string_view(reinterpret_cast<const char*>(data), size));
  git::PktReader reader(*src);
  std::vector<git::Pkt> got;
  std::vector<std::string> payloads;
  while (true) {
    auto p = reader.next();
    if (!p) {
      if (p.error().code() != base::Code::kInvalidArgument) __builtin_trap();
      return 0;
    }
    if (p->type == git::PktType::kEnd) break;
    if (p->payload.size() > git::kPktMaxPayload) __builtin_trap();
    got.push_back(*p);
    payloads.emplace_back(p->payload);
  }
  // A stream read to its end frames back to a stream of the same packets.
  std::string wire;
  git::PktWriter writer([&wire](std::string_view b) {
    wire += b;
    return base::Error();
  });
  for (size_t i = 0; i < got.size(); ++i) {
    switch (got[i].type) {
      case git::PktType::kData: if (writer.data(payloads[i])) __builtin_trap(); break;
      case git::PktType::kFlush: (void)writer.flush(); break;
      case git::PktType::kDelim: (void)writer.delim(); break;
      case git::PktType::kResponseEnd: (void)writer.responseEnd(); break;
      case git::PktType::kEnd: break;
    }
  }
  if (wire.size() != size) __builtin_trap();
  auto again = base::StringReader::View(wire);
  git::PktReader second(*again);
  for (size_t i = 0; i < got.size(); ++i) {
    auto p = second.next();
    if (!p || p->type != got[i].type || p->payload != payloads[i]) __builtin_trap();
  }
  return 0;
}
