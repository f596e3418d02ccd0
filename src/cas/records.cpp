/*
 * Converts the stored Xet records to and from bytes: a xorb's chunk table in a fixed binary
 * layout, file and deduplication records as JSON. Each encoder has a decoder that must change
 * along with it. The decoders check structure and sums before handing out a record, and report
 * what they reject as internal errors through damaged().
 */
#include "cas/records.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "entities/json.h"

namespace cas {

namespace {

constexpr std::string_view kTableMagic = "XTB1";
constexpr size_t kTableHeader = 4 + 4 + 8;
// Hash, offset, stored size, decompressed size and compression, without padding: 45 bytes after a
// 16-byte header, so a table of 2 chunks takes 16 + 90 = 106 bytes.
constexpr size_t kTableEntry = 32 + 4 + 4 + 4 + 1;

base::Error damaged(const std::string& what) {
  return base::Errorf("damaged xet record: " + what, base::Code::kInternal);
}

// Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01. get32
// and get64 read from the highest index down to reverse this.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

base::Result<xet::Hash> hashOf(const nlohmann::json& j) {
  // Tested first because get<std::string>() throws on another JSON type.
  if (!j.is_string()) return base::Fail(damaged("hash is not a string"));
  auto h = xet::Hash::parse(j.get<std::string>());
  if (!h) return base::Fail(damaged(h.error().text()));
  return *h;
}

}  // namespace

std::vector<xet::Chunk> XorbTable::merkleChunks() const {
  std::vector<xet::Chunk> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(xet::Chunk{c.hash, c.size});
  return out;
}

// The offsets here count decompressed bytes, unlike XorbChunk::offset, which counts serialized
// ones: chunks of 100 and 50 bytes get offsets 0 and 100, and the size is 150. Within the xorb
// limits the sum is at most 8192 times 128 KiB, 1 GiB, which fits 32 bits.
xet::ShardXorb XorbTable::shardXorb(const xet::Hash& hash) const {
  xet::ShardXorb x;
  x.hash = hash;
  x.serializedSize = static_cast<uint32_t>(serializedSize);
  uint32_t offset = 0;
  for (const auto& c : chunks) {
    x.chunks.push_back(xet::ShardChunk{c.hash, offset, c.size, 0});
    offset += c.size;
  }
  x.size = offset;
  return x;
}

std::string encodeTable(const XorbTable& t) {
  std::string out;
  out.reserve(kTableHeader + t.chunks.size() * kTableEntry);
  out.append(kTableMagic);
  put32(out, static_cast<uint32_t>(t.chunks.size()));
  put64(out, t.serializedSize);
  for (const auto& c : t.chunks) {
    out.append(reinterpret_cast<const char*>(c.hash.bytes.data()), 32);
    put32(out, c.offset);
    put32(out, c.serializedSize);
    put32(out, c.size);
    out.push_back(static_cast<char>(c.compression));
  }
  return out;
}

base::Result<XorbTable> decodeTable(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length test comes first, as the count and size are read from fixed positions in the
  // header.
  if (bytes.size() < kTableHeader || bytes.substr(0, 4) != kTableMagic) return base::Fail(damaged("chunk table header"));
  const uint32_t count = get32(p + 4);
  XorbTable t;
  t.serializedSize = get64(p + 8);
  // The exact length keeps every entry read below inside the buffer, and bounding the count limits
  // what reserve() allocates.
  if (count == 0 || count > xet::kMaxXorbChunks || bytes.size() != kTableHeader + size_t{count} * kTableEntry)
    return base::Fail(damaged("chunk table of " + std::to_string(count) + " chunks in " +
                              std::to_string(bytes.size()) + " bytes"));
  t.chunks.reserve(count);
  uint64_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = p + kTableHeader + size_t{i} * kTableEntry;
    xet::XorbChunk c;
    c.hash = xet::Hash::fromBytes(std::span<const uint8_t, 32>(e, 32));
    c.offset = get32(e + 32);
    c.serializedSize = get32(e + 36);
    c.size = get32(e + 40);
    c.compression = static_cast<xet::Compression>(e[44]);
    // Chunks must lie back to back from 0: stored sizes 108 and 58 require offsets 0 and 108 and a
    // total of 166. A stored size of 8 would be a header without data. next has 64 bits, so the
    // sum cannot wrap.
    if (c.offset != next || c.serializedSize <= xet::kChunkHeaderSize || c.size == 0)
      return base::Fail(damaged("chunk table entry " + std::to_string(i)));
    next += c.serializedSize;
    t.chunks.push_back(c);
  }
  if (next != t.serializedSize) return base::Fail(damaged("chunk table does not add up to its xorb"));
  return t;
}

std::string encodeFile(const FileRecord& f) {
  nlohmann::ordered_json j;
  j["hash"] = f.hash.hex();
  j["sha256"] = f.sha256;
  j["size"] = f.size;
  // Has to stay the last member added: ordered_json keeps its members in a vector, so a later
  // insertion could leave this reference dangling.
  auto& terms = j["terms"] = nlohmann::ordered_json::array();
  for (const auto& t : f.terms) terms.push_back({t.xorb.hex(), t.chunkStart, t.chunkEnd, t.size});
  return j.dump();
}

base::Result<FileRecord> decodeFile(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(damaged("file record is not a JSON object"));
  FileRecord f;
  std::string hash;
  // All three members are taken before the loop starts; the first error in this order is the one
  // reported.
  for (auto err : {entities::takeMember(*doc, "hash", hash), entities::takeMember(*doc, "sha256", f.sha256),
                   entities::takeMember(*doc, "size", f.size)})
    if (err) return base::Fail(damaged(err.text()));
  auto h = xet::Hash::parse(hash);
  if (!h) return base::Fail(damaged("file record hash"));
  f.hash = *h;
  auto terms = doc->find("terms");
  if (terms == doc->end() || !terms->is_array()) return base::Fail(damaged("file record without terms"));
  uint64_t total = 0;
  for (const auto& t : *terms) {
    // The unsigned test also turns away negative and fractional numbers.
    if (!t.is_array() || t.size() != 4 || !t[1].is_number_unsigned() || !t[2].is_number_unsigned() ||
        !t[3].is_number_unsigned())
      return base::Fail(damaged("file record term"));
    auto xorb = hashOf(t[0]);
    if (!xorb) return base::Fail(xorb.error());
    // The record lists start, end, size, but FileTerm takes the size before the range, hence the
    // crossed indexes.
    xet::FileTerm term{*xorb, t[3].get<uint32_t>(), t[1].get<uint32_t>(), t[2].get<uint32_t>(), 0};
    if (term.chunkStart >= term.chunkEnd || term.size == 0) return base::Fail(damaged("file record term range"));
    total += term.size;
    f.terms.push_back(term);
  }
  // Terms of 100 and 50 bytes need a size of 150; an empty list passes only for a file of size 0.
  if (total != f.size) return base::Fail(damaged("file record terms do not add up to its size"));
  return f;
}

std::string encodeDedup(const std::vector<xet::Hash>& xorbs) {
  nlohmann::json j;
  auto& list = j["xorbs"] = nlohmann::json::array();
  for (const auto& x : xorbs) list.push_back(x.hex());
  return j.dump();
}

base::Result<std::vector<xet::Hash>> decodeDedup(std::string_view text) {
  auto doc = entities::unmarshal(text);
  // contains() comes before the indexing, because operator[] on a mutable object would insert a
  // missing member as null.
  if (!doc || !doc->is_object() || !doc->contains("xorbs") || !(*doc)["xorbs"].is_array())
    return base::Fail(damaged("deduplication record"));
  std::vector<xet::Hash> out;
  for (const auto& x : (*doc)["xorbs"]) {
    auto h = hashOf(x);
    // One bad hash rejects the whole record, while an empty list is valid and gives an empty
    // result.
    if (!h) return base::Fail(h.error());
    out.push_back(*h);
  }
  return out;
}

}  // namespace cas
