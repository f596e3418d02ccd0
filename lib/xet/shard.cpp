/*
 * Turns the bytes of a shard into a Shard and back, and checks that the hashes and sizes in it
 * agree with each other. parseShard moves one position through the header, the file entries, the
 * xorb entries and, if bytes remain, the footer; each section reader advances that position past
 * its bookend for the next. Hashing starts after all sections have been read and the chunks named
 * by the files have been counted against a budget. verifyFile gets its chunk tables through a
 * lookup, so it serves parseShard's listed xorbs as well as tables held by another caller.
 * serializeShard writes the same layout, deriving flags, counts, offsets and totals from the
 * members.
 */
#include "xet/shard.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "xet/chunker.h"

namespace xet {

// "HFRepoMetaData", a zero byte, and 17 fixed bytes.
const std::array<uint8_t, 32> kShardTag = {'H', 'F', 'R', 'e', 'p', 'o', 'M', 'e', 't',  'a', 'D',
                                           'a', 't', 'a', 0,   85,  105, 103, 69,  106, 123, 129,
                                           87,  131, 165, 189, 217, 92,  205, 209, 74,  169};

namespace {

base::Error at(size_t offset, const std::string& what) {
  return base::Invalid("shard byte " + std::to_string(offset) + ": " + what);
}

// Starts with the highest byte and shifts it up, so the result depends on neither the host's byte
// order nor the alignment of p: the bytes 01 02 00 00 give 0x0201, or 513. The caller must have
// checked that four bytes are there.
uint32_t u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

Hash hashAt(const uint8_t* p) { return Hash::fromBytes(std::span<const uint8_t, 32>(p, 32)); }

// Looks at the 32 hash bytes alone; the 16 bytes after them are not checked. An entry whose hash
// is all 0xff therefore ends a section and cannot name a file or xorb.
bool isBookend(const uint8_t* p) {
  return std::all_of(p, p + 32, [](uint8_t b) { return b == 0xff; });
}

// Lowest byte first, the inverse of u32: 513 is written as 01 02 00 00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

void putHash(std::string& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.bytes.data()), 32); }

void putZeros(std::string& out, size_t n) { out.append(n, '\0'); }

// 48 bytes in all, one full entry, so the readers can step over it like any other.
void putBookend(std::string& out) {
  out.append(32, '\xff');
  putZeros(out, 16);
}

std::string describe(size_t index, const Hash& h) { return std::to_string(index) + " (" + h.hex() + ")"; }

// Reads the file info section from `pos` through its bookend.
base::Result<std::vector<ShardFile>> readFiles(std::span<const uint8_t> data, size_t& pos) {
  std::vector<ShardFile> files;
  std::optional<bool> verified;  // whether the files so far carry verification entries
  for (;;) {
    // pos never passes data.size(), so the subtraction cannot wrap: parseShard checks the header
    // size first, and each advance below is covered by a bounds check.
    if (data.size() - pos < kShardEntrySize) return base::Fail(at(pos, "the file info section has no bookend"));
    const uint8_t* p = data.data() + pos;
    if (isBookend(p)) {
      pos += kShardEntrySize;
      return files;
    }
    ShardFile file;
    file.hash = hashAt(p);
    const uint32_t flags = u32(p + 32);
    const uint32_t count = u32(p + 36);
    const bool withVerification = flags & kFileWithVerification;
    const bool withSha256 = flags & kFileWithSha256;
    const size_t start = pos;
    const std::string name = "file " + describe(files.size(), file.hash);
    // A file without terms has nothing to verify, whatever its flags say.
    if (count > 0) {
      if (verified && *verified != withVerification)
        return base::Fail(at(start, name + ": verification entries for some files only"));
      verified = withVerification;
    }
    // Widened to 64 bits before the multiplication: a count near 2^32 with verification entries
    // would wrap in 32 bits and slip past the bounds check.
    const uint64_t entries = uint64_t{count} * (withVerification ? 2 : 1) + (withSha256 ? 1 : 0);
    // The 1 taken off is the file's own header entry; the bookend check above ensures at least one
    // entry is left, so the quotient is at least 1. With 192 bytes left, 192 / 48 - 1 = 3 entries
    // may follow: one term, its verification entry and a SHA-256 entry just fit.
    if (entries > (data.size() - pos) / kShardEntrySize - 1)
      return base::Fail(at(start, name + ": " + std::to_string(count) + " terms run past the end"));
    pos += kShardEntrySize;

    // The count comes from the input, so reserving waits until the check above has tied it to the
    // bytes present.
    file.terms.reserve(count);
    for (uint32_t i = 0; i < count; ++i, pos += kShardEntrySize) {
      const uint8_t* t = data.data() + pos;
      // The stored order is flags, size, start, end, while FileTerm declares its flags last; hence
      // the offsets 36, 40, 44, 32.
      FileTerm term{hashAt(t), u32(t + 36), u32(t + 40), u32(t + 44), u32(t + 32)};
      // Refusing empty and reversed ranges here lets the size check below and the chunk count in
      // parseShard subtract start from end without wrapping.
      if (term.chunkStart >= term.chunkEnd || term.chunkEnd > kMaxXorbChunks)
        return base::Fail(at(pos, name + ": term " + std::to_string(i) + " has the chunk range [" +
                                      std::to_string(term.chunkStart) + ", " + std::to_string(term.chunkEnd) + ")"));
      // An upper bound that needs no chunk table, so it also holds for terms whose xorb the shard
      // does not list. The exact size is compared in verifyFile once the chunks are known.
      if (term.size == 0 || term.size > uint64_t{term.chunkEnd - term.chunkStart} * kMaxChunkSize)
        return base::Fail(at(pos, name + ": term " + std::to_string(i) + " cannot hold " +
                                      std::to_string(term.size) + " bytes"));
      file.terms.push_back(term);
    }
    if (withVerification) {
      file.verification.reserve(count);
      for (uint32_t i = 0; i < count; ++i, pos += kShardEntrySize) file.verification.push_back(hashAt(data.data() + pos));
    }
    if (withSha256) {
      file.sha256 = hashAt(data.data() + pos);
      pos += kShardEntrySize;
    }
    files.push_back(std::move(file));
  }
}

// Reads the xorb info section from `pos` through its bookend.
base::Result<std::vector<ShardXorb>> readXorbs(std::span<const uint8_t> data, size_t& pos) {
  std::vector<ShardXorb> xorbs;
  for (;;) {
    if (data.size() - pos < kShardEntrySize) return base::Fail(at(pos, "the xorb info section has no bookend"));
    const uint8_t* p = data.data() + pos;
    if (isBookend(p)) {
      pos += kShardEntrySize;
      return xorbs;
    }
    ShardXorb xorb;
    xorb.hash = hashAt(p);
    xorb.flags = u32(p + 32);
    const uint32_t count = u32(p + 36);
    xorb.size = u32(p + 40);
    xorb.serializedSize = u32(p + 44);
    const size_t start = pos;
    const std::string name = "xorb " + describe(xorbs.size(), xorb.hash);
    if (count == 0 || count > kMaxXorbChunks)
      return base::Fail(at(start, name + ": " + std::to_string(count) + " chunks"));
    // As for files, one entry is taken off for the xorb's header. The count is already at most
    // kMaxXorbChunks, and this ties it to the bytes left before anything is reserved.
    if (count > (data.size() - pos) / kShardEntrySize - 1)
      return base::Fail(at(start, name + ": " + std::to_string(count) + " chunks run past the end"));
    pos += kShardEntrySize;

    xorb.chunks.reserve(count);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i, pos += kShardEntrySize) {
      const uint8_t* c = data.data() + pos;
      ShardChunk chunk{hashAt(c), u32(c + 32), u32(c + 36), u32(c + 40)};
      // Each chunk must begin where the previous one ended: after chunks of 100 and 50 bytes the
      // third has to state 150. Gaps and overlaps both fail here.
      if (chunk.offset != offset)
        return base::Fail(at(pos, name + ": chunk " + std::to_string(i) + " starts at " +
                                      std::to_string(chunk.offset) + ", not " + std::to_string(offset)));
      if (chunk.size == 0 || chunk.size > kMaxChunkSize)
        return base::Fail(at(pos, name + ": chunk " + std::to_string(i) + " of " + std::to_string(chunk.size) +
                                      " bytes"));
      offset += chunk.size;
      xorb.chunks.push_back(chunk);
    }
    if (offset != xorb.size)
      return base::Fail(at(start, name + ": its chunks add up to " + std::to_string(offset) + " bytes, not " +
                                      std::to_string(xorb.size)));
    xorbs.push_back(std::move(xorb));
  }
}

// Reads the footer at the end of data and checks its offsets against the
// sections found by reading them in order.
base::Result<ShardFooter> readFooter(std::span<const uint8_t> data, size_t xorbStart, size_t xorbEnd) {
  // The caller ensures that at least kShardFooterSize bytes follow the sections, so this cannot
  // wrap and the footer does not overlap them.
  const size_t f = data.size() - kShardFooterSize;
  const uint8_t* p = data.data() + f;
  if (u64(p) != kShardFooterVersion) return base::Fail(at(f, "footer version " + std::to_string(u64(p))));
  if (u64(p + 8) != kShardHeaderSize)
    return base::Fail(at(f + 8, "the file info section is at " + std::to_string(kShardHeaderSize) + ", not " +
                                    std::to_string(u64(p + 8))));
  if (u64(p + 16) != xorbStart)
    return base::Fail(at(f + 16, "the xorb info section is at " + std::to_string(xorbStart) + ", not " +
                                     std::to_string(u64(p + 16))));
  // The three lookup tables (offset, count) lie between the xorb info
  // section and the footer; an offset of zero means none.
  for (size_t field = 24; field < 72; field += 16) {
    // Visits the fields at 24, 40 and 56. The count 8 bytes after each offset is not read, nor are
    // the tables themselves.
    const uint64_t offset = u64(p + field);
    // Both ends are allowed: an offset equal to f is what serializeShard writes for its empty
    // tables.
    if (offset != 0 && (offset < xorbEnd || offset > f))
      return base::Fail(at(f + field, "lookup table offset " + std::to_string(offset) + " outside [" +
                                          std::to_string(xorbEnd) + ", " + std::to_string(f) + "]"));
  }
  if (u64(p + 192) != f)
    return base::Fail(at(f + 192, "the footer is at " + std::to_string(f) + ", not " + std::to_string(u64(p + 192))));
  // The bytes from 120 to 191, where serializeShard puts zeros and the three totals, are neither
  // checked nor kept.
  return ShardFooter{hashAt(p + 72), u64(p + 104), u64(p + 112)};
}

}  // namespace

// Summed in 64 bits, since a file of many 32-bit term sizes can pass 4 GiB.
uint64_t ShardFile::size() const {
  uint64_t total = 0;
  for (const FileTerm& t : terms) total += t.size;
  return total;
}

std::vector<Chunk> ShardXorb::merkleChunks() const {
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const ShardChunk& c : chunks) out.push_back(Chunk{c.hash, c.size});
  return out;
}

// The floor of one full xorb lets even a tiny shard name 8192 chunks. It applies up to 512 bytes
// (16 * 512 = 8192); a shard of 1,000 bytes gets 16,000; from 262,144 bytes on the cap of 2^22
// holds.
uint64_t shardChunkBudget(size_t bytes) {
  return std::min(kMaxShardChunks, std::max<uint64_t>(kMaxXorbChunks, kShardChunksPerByte * bytes));
}

// Makes one pass over the terms, checking each against its xorb's chunks while feeding the same
// chunks to the file hash. It repeats the range and count checks of the parser because the file
// need not come from parseShard.
base::Error verifyFile(const ShardFile& file, const XorbChunksLookup& lookup, bool requireAll) {
  if (!file.verification.empty() && file.verification.size() != file.terms.size())
    return base::Invalid("file " + file.hash.hex() + " has " + std::to_string(file.verification.size()) +
                         " verification entries for " + std::to_string(file.terms.size()) + " terms");
  MerkleBuilder all;
  bool complete = true;
  for (size_t i = 0; i < file.terms.size(); ++i) {
    const FileTerm& term = file.terms[i];
    auto found = lookup(term.xorb);
    // A failed lookup ends the check even when requireAll is false; not knowing a xorb is a
    // separate, successful answer.
    if (!found) return found.error();
    const std::string name = "file " + file.hash.hex() + ", term " + std::to_string(i);
    if (!*found) {
      if (requireAll) return base::Invalid(name + ": unknown xorb " + term.xorb.hex());
      // Later terms are still checked one by one; only the file hash is given up, as it needs
      // every chunk in order.
      complete = false;
      continue;
    }
    const std::span<const XorbChunk> chunks = **found;
    // Must come before subspan, whose behaviour is undefined for a range outside the span.
    if (term.chunkStart >= term.chunkEnd || term.chunkEnd > chunks.size())
      return base::Invalid(name + ": chunks [" + std::to_string(term.chunkStart) + ", " +
                           std::to_string(term.chunkEnd) + ") of xorb " + term.xorb.hex() + ", which has " +
                           std::to_string(chunks.size()));
    const std::span<const XorbChunk> range = chunks.subspan(term.chunkStart, term.chunkEnd - term.chunkStart);
    uint64_t size = 0;
    for (const XorbChunk& c : range) size += c.size;
    if (size != term.size)
      return base::Invalid(name + ": its chunks hold " + std::to_string(size) + " bytes, not " +
                           std::to_string(term.size));
    if (!file.verification.empty()) {
      // The keyed hash covers the chunk hashes of the term's range, 32 bytes each in order, not
      // the chunks' data, so no content is needed to check it.
      Blake3 h(kVerificationKey);
      for (const XorbChunk& c : range) h.update(c.hash.bytes);
      if (h.finish() != file.verification[i])
        return base::Invalid(name + ": the verification hash does not match the chunks");
    }
    if (complete)
      for (const XorbChunk& c : range) all.add(Chunk{c.hash, c.size});
  }
  // A file without terms gets here too: its hash must equal what the builder gives for no chunks.
  if (complete && all.finishFile() != file.hash)
    return base::Invalid("file " + file.hash.hex() + ": the hash does not match its chunks");
  return {};
}

base::Result<Shard> parseShard(std::span<const uint8_t> data) {
  // Covers the fixed reads of the tag, the version at 32 and the footer size at 40, and gives the
  // section readers a valid starting position.
  if (data.size() < kShardHeaderSize) return base::Fail(base::Invalid("shard shorter than its header"));
  if (data.size() > kMaxShardSize)
    return base::Fail(base::Invalid("shard of " + std::to_string(data.size()) + " bytes is larger than " +
                                    std::to_string(kMaxShardSize)));
  if (!std::equal(kShardTag.begin(), kShardTag.end(), data.begin()))
    return base::Fail(base::Invalid("not a shard (tag)"));
  if (const uint64_t v = u64(data.data() + 32); v != kShardHeaderVersion)
    return base::Fail(at(32, "header version " + std::to_string(v)));
  const uint64_t footerSize = u64(data.data() + 40);
  if (footerSize != 0 && footerSize != kShardFooterSize)
    return base::Fail(at(40, "footer size " + std::to_string(footerSize)));

  Shard shard;
  size_t pos = kShardHeaderSize;
  auto files = readFiles(data, pos);
  if (!files) return base::Fail(files.error());
  shard.files = std::move(*files);
  // Bounded before any chunk is hashed: what the files name decides the work.
  {
    // Repeats count towards the budget because verifyFile hashes a chunk again each time it is
    // named: two terms over the same 1,000 chunks add 2,000. Distinct xorbs are counted apart,
    // across all files.
    const uint64_t budget = shardChunkBudget(data.size());
    uint64_t named = 0;
    std::unordered_set<Hash, HashHasher> distinct;
    for (const ShardFile& f : shard.files)
      for (const FileTerm& t : f.terms) {
        named += t.chunkEnd - t.chunkStart;
        distinct.insert(t.xorb);
      }
    if (named > budget)
      return base::Fail(base::Invalid("the files of the shard name " + std::to_string(named) +
                                      " chunks; a shard of " + std::to_string(data.size()) + " bytes may name " +
                                      std::to_string(budget)));
    if (distinct.size() > kMaxShardXorbs)
      return base::Fail(base::Invalid("the files of the shard name " + std::to_string(distinct.size()) +
                                      " xorbs, at most " + std::to_string(kMaxShardXorbs)));
  }
  // Taken before readXorbs moves pos; readFooter compares the footer's stated offset with it.
  const size_t xorbStart = pos;
  auto xorbs = readXorbs(data, pos);
  if (!xorbs) return base::Fail(xorbs.error());
  shard.xorbs = std::move(*xorbs);

  // Uploads that leave the footer out have been seen to state its size all
  // the same; what follows the sections decides.
  if (pos != data.size()) {
    // Trailing bytes are accepted only when the header states a footer of 200 bytes and at least
    // that many remain. Bytes beyond 200 lie before the footer, where lookup tables may be.
    if (footerSize != kShardFooterSize || data.size() - pos < kShardFooterSize)
      return base::Fail(at(pos, std::to_string(data.size() - pos) + " bytes after the xorb info section"));
    auto footer = readFooter(data, xorbStart, pos);
    if (!footer) return base::Fail(footer.error());
    shard.footer = *footer;
  }

  // With a key, the chunk hashes are keyed and relate to nothing here.
  if (shard.footer && !shard.footer->chunkHashKey.isZero()) return shard;
  // The listed xorbs' chunks, once each (48 bytes of the shard per chunk).
  std::unordered_map<Hash, std::vector<XorbChunk>, HashHasher> byHash;
  for (size_t i = 0; i < shard.xorbs.size(); ++i) {
    const ShardXorb& x = shard.xorbs[i];
    // Done before the chunks go into the map, so the files below are checked against tables that
    // match their xorb's hash.
    if (xorbHash(x.merkleChunks()) != x.hash)
      return base::Fail(base::Invalid("xorb " + describe(i, x.hash) + ": the hash does not match its chunks"));
    std::vector<XorbChunk> chunks;
    chunks.reserve(x.chunks.size());
    // Offset and stored size stay 0 because the shard does not give them per chunk, and verifyFile
    // reads just the hash and size.
    for (const ShardChunk& c : x.chunks) chunks.push_back(XorbChunk{c.hash, 0, 0, c.size, Compression::kNone});
    byHash.emplace(x.hash, std::move(chunks));
  }
  // Hands out spans into byHash, which must not change while verifyFile runs; it is complete by
  // this point.
  const XorbChunksLookup lookup = [&](const Hash& h) -> base::Result<std::optional<std::span<const XorbChunk>>> {
    auto it = byHash.find(h);
    if (it == byHash.end()) return std::nullopt;
    return std::optional<std::span<const XorbChunk>>(it->second);
  };
  // Terms may refer to xorbs the shard does not list, so requireAll is false. A caller that needs
  // those terms and the file hash checked has to run verifyFile with a lookup that knows them.
  for (const ShardFile& file : shard.files)
    if (base::Error err = verifyFile(file, lookup, false)) return base::Fail(err);
  return shard;
}

// Writes the members as they are, without checking them; a verification list must be empty or
// match the terms, or the entries will not line up when read. Lookup tables and unknown file flags
// are not kept by parseShard, so parsing and writing again need not give the same bytes.
std::string serializeShard(const Shard& shard) {
  std::string out;
  out.append(reinterpret_cast<const char*>(kShardTag.data()), kShardTag.size());
  put64(out, kShardHeaderVersion);
  put64(out, shard.footer ? kShardFooterSize : 0);

  uint64_t fileBytes = 0;
  for (const ShardFile& f : shard.files) {
    putHash(out, f.hash);
    put32(out, (f.verification.empty() ? 0 : kFileWithVerification) | (f.sha256 ? kFileWithSha256 : 0));
    put32(out, static_cast<uint32_t>(f.terms.size()));
    // Pads the header to one entry: 32 + 4 + 4 + 8 = 48 bytes.
    putZeros(out, 8);
    for (const FileTerm& t : f.terms) {
      putHash(out, t.xorb);
      put32(out, t.flags);
      put32(out, t.size);
      put32(out, t.chunkStart);
      put32(out, t.chunkEnd);
    }
    for (const Hash& v : f.verification) {
      putHash(out, v);
      putZeros(out, 16);
    }
    if (f.sha256) {
      putHash(out, *f.sha256);
      putZeros(out, 16);
    }
    fileBytes += f.size();
  }
  putBookend(out);

  // The position just after the file section's bookend, which is where parseShard expects the
  // footer to point.
  const uint64_t xorbStart = out.size();
  uint64_t serializedBytes = 0;
  uint64_t xorbBytes = 0;
  for (const ShardXorb& x : shard.xorbs) {
    putHash(out, x.hash);
    put32(out, x.flags);
    put32(out, static_cast<uint32_t>(x.chunks.size()));
    put32(out, x.size);
    put32(out, x.serializedSize);
    for (const ShardChunk& c : x.chunks) {
      putHash(out, c.hash);
      put32(out, c.offset);
      put32(out, c.size);
      put32(out, c.flags);
      putZeros(out, 4);
    }
    serializedBytes += x.serializedSize;
    xorbBytes += x.size;
  }
  putBookend(out);

  if (shard.footer) {
    const uint64_t footerStart = out.size();
    put64(out, kShardFooterVersion);
    put64(out, kShardHeaderSize);
    put64(out, xorbStart);
    // Empty lookup tables where they would begin: the JavaScript client
    // reads xorb entries up to the file lookup table's offset, so an
    // offset of zero would show it none.
    for (int table = 0; table < 3; ++table) {
      put64(out, footerStart);
      put64(out, 0);
    }
    putHash(out, shard.footer->chunkHashKey);
    put64(out, shard.footer->createdAt);
    put64(out, shard.footer->keyExpiry);
    // The fields so far take 24 + 48 + 32 + 16 = 120 bytes. These 48 zeros and the three totals
    // bring that to 192, where readFooter looks for the footer's own offset, and the last 8 bytes
    // make 200.
    putZeros(out, 48);
    put64(out, serializedBytes);
    put64(out, fileBytes);
    put64(out, xorbBytes);
    put64(out, footerStart);
  }
  return out;
}

// Offsets are rebuilt from the decompressed sizes, since XorbChunk::offset counts serialized
// bytes: chunks of 100 and 50 bytes get 0 and 100. Within the xorb limits the total is at most
// 8192 * 128 KiB = 1 GiB, so the 32-bit fields hold it.
ShardXorb shardXorbFor(const XorbInfo& xorb) {
  ShardXorb out{xorb.hash, 0, static_cast<uint32_t>(xorb.size), static_cast<uint32_t>(xorb.serializedSize), {}};
  uint32_t offset = 0;
  for (const XorbChunk& c : xorb.chunks) {
    out.chunks.push_back(ShardChunk{c.hash, offset, c.size, 0});
    offset += c.size;
  }
  return out;
}

// Reverses each group of 8 in place: byte 0 takes digest[7], byte 7 takes digest[0], byte 8 takes
// digest[15]. Applying it to its own result gives the raw digest back.
Hash sha256Field(std::span<const uint8_t, 32> digest) {
  Hash h;
  for (size_t group = 0; group < 4; ++group)
    for (size_t i = 0; i < 8; ++i) h.bytes[group * 8 + i] = digest[group * 8 + 7 - i];
  return h;
}

std::string sha256Hex(const Hash& field) { return field.hex(); }

}  // namespace xet
