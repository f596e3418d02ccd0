/*
 * Writes and reads Git pack streams and applies the deltas inside them. Going out, headers and
 * deflated bodies pass through one function that feeds the running SHA-1 and then the sink; the
 * trailer goes to the sink directly, since a checksum cannot cover itself. Coming in, one buffer
 * is refilled from the source, hashed as it is consumed, and inflated object by object. Deltas are
 * resolved against earlier entries or the consumer, and each result is recorded as a possible base
 * for what follows.
 */
#include "git/pack.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace git {

BASE_DEFINE_ERROR(errMalformedPack, "malformed pack", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errPackTooLarge, "pack exceeds a bound", base::Code::kTooLarge)
BASE_DEFINE_ERROR(errMissingBase, "delta base missing", base::Code::kInvalidArgument)

namespace {

constexpr size_t kPackBufferBytes = 64 * 1024;
constexpr uint8_t kPackOfsDelta = 6;
constexpr uint8_t kPackRefDelta = 7;

base::Error packMalformed(const std::string& why) { return base::Wrap(errMalformedPack(), base::Errorf(why)); }
base::Error packTooLarge(const std::string& why) { return base::Wrap(errPackTooLarge(), base::Errorf(why)); }

// Most significant byte first, as the pack header wants: 2 becomes 00 00 00 02.
void packAppendBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

// ---- Writer ----

struct PackWriter::Deflater {
  // `live` is set once deflateInit has succeeded, so the destructor ends the stream only if there
  // is one to end.
  z_stream z{};
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

PackWriter::PackWriter(Sink sink, uint32_t objectCount)
    : sink_(std::move(sink)), count_(objectCount), z_(std::make_unique<Deflater>()) {}

// Defined here because destroying the unique_ptr needs the complete Deflater, which the header
// only declares.
PackWriter::~PackWriter() = default;

// Keeps the first error and returns that one, so later calls report the original cause rather than
// its consequences.
base::Error PackWriter::fail(base::Error err) {
  if (!sticky_) sticky_ = std::move(err);
  return sticky_;
}

// deflate often yields no output for a small input; the sink is not called for those rounds.
base::Error PackWriter::emit(std::string_view bytes) {
  if (bytes.empty()) return {};
  sha_.update(bytes);
  if (auto err = sink_(bytes)) return fail(err);
  return {};
}

// Checks the order of calls, writes the entry header and readies zlib and the hasher for the body.
// The size goes out with its low 4 bits beside the kind, then 7 bits per byte, low bits first,
// 0x80 marking that more follow. A kind of value 3 and size 300 give 0xbc 0x12: 300 & 15 is 12,
// and 300 >> 4 is 18.
base::Error PackWriter::begin(Kind kind, uint64_t size) {
  if (sticky_) return sticky_;
  if (open_) return fail(base::Invalid("pack writer: an object is still open"));
  if (written_ >= count_) return fail(base::Invalid("pack writer: more objects than announced"));
  std::string head;
  // The pack header waits for the first object and goes out in the same piece as that object's
  // header.
  if (!started_) {
    head = "PACK";
    packAppendBe32(head, 2);
    packAppendBe32(head, count_);
    started_ = true;
  }
  uint64_t rest = size;
  uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(kind) << 4 | (rest & 15));
  rest >>= 4;
  while (rest) {
    head += static_cast<char>(c | 0x80);
    c = rest & 0x7f;
    rest >>= 7;
  }
  head += static_cast<char>(c);
  if (auto err = emit(head)) return err;
  // The first object allocates the deflate state; later ones reset it and keep its memory, while
  // each still gets a zlib stream of its own.
  if (!z_->live) {
    if (deflateInit(&z_->z, Z_DEFAULT_COMPRESSION) != Z_OK) return fail(base::Errorf("pack writer: deflateInit failed"));
    z_->live = true;
  } else if (deflateReset(&z_->z) != Z_OK) {
    return fail(base::Errorf("pack writer: deflateReset failed"));
  }
  // The hasher is told the size up front, which lets write() notice too many bytes and end() too
  // few.
  hasher_.emplace(kind, size);
  open_ = true;
  return {};
}

// Runs one piece through deflate, handing on each bufferful as it fills. `last` closes the zlib
// stream; without it zlib may hold input back to compress it together with later pieces.
base::Error PackWriter::deflatePiece(std::string_view piece, bool last) {
  out_.resize(kPackBufferBytes);
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  // Pieces over 4 GiB go in slices zlib's 32-bit counters can hold.
  size_t left = piece.size();
  while (true) {
    const uInt slice = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z_->z.avail_in = slice;
    left -= slice;
    // Z_FINISH may come only with the final slice, since zlib accepts no new input after it.
    const bool finishing = last && left == 0;
    int ret;
    // When finishing, only Z_STREAM_END means all output is out. Otherwise a completely filled
    // buffer may hide pending output, so deflate is called again even with no input left. That
    // extra call can return Z_BUF_ERROR, which means no progress was possible and is not a
    // failure.
    do {
      z_->z.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_->z.avail_out = static_cast<uInt>(out_.size());
      ret = deflate(&z_->z, finishing ? Z_FINISH : Z_NO_FLUSH);
      if (ret == Z_STREAM_ERROR) return fail(base::Errorf("pack writer: deflate failed"));
      if (auto err = emit(std::string_view(out_.data(), out_.size() - z_->z.avail_out))) return err;
    } while (finishing ? ret != Z_STREAM_END : (z_->z.avail_in > 0 || z_->z.avail_out == 0));
    if (left == 0) return {};
  }
}

base::Error PackWriter::write(std::string_view piece) {
  if (sticky_) return sticky_;
  if (!open_) return fail(base::Invalid("pack writer: no object open"));
  // Hashing comes before deflating, so bytes beyond the announced size are refused before they can
  // reach the sink.
  hasher_->update(piece);
  if (!hasher_->ok()) return fail(base::Invalid("pack writer: more bytes than the object's size"));
  if (piece.empty()) return {};
  return deflatePiece(piece, false);
}

// Checks the size first and closes the zlib stream second, so an object that came up short is not
// finished off in the output.
base::Result<Oid> PackWriter::end() {
  if (sticky_) return base::Fail(sticky_);
  if (!open_) return base::Fail(fail(base::Invalid("pack writer: no object open")));
  auto id = hasher_->finish();
  if (!id) return base::Fail(fail(id.error()));
  // An empty last piece flushes what zlib still holds. It is also what gives an object of size 0
  // its zlib stream, as write() skips empty pieces.
  if (auto err = deflatePiece({}, true)) return base::Fail(err);
  open_ = false;
  ++written_;
  return *id;
}

base::Result<Oid> PackWriter::add(Kind kind, std::string_view body) {
  if (auto err = begin(kind, body.size())) return base::Fail(err);
  if (auto err = write(body)) return base::Fail(err);
  return end();
}

base::Result<Oid> PackWriter::finish() {
  if (sticky_) return base::Fail(sticky_);
  if (open_ || written_ != count_)
    return base::Fail(fail(base::Invalid("pack writer: " + std::to_string(written_) + " objects written of " +
                                         std::to_string(count_))));
  // With a count of 0 begin() never ran, so the header is still owed: an empty pack is the 12-byte
  // header and the 20-byte trailer.
  if (!started_) {
    std::string head = "PACK";
    packAppendBe32(head, 2);
    packAppendBe32(head, count_);
    started_ = true;
    if (auto err = emit(head)) return base::Fail(err);
  }
  const Oid sum = sha_.finish();
  if (auto err = sink_(sum.raw())) return base::Fail(fail(err));
  // Stored as the sticky error, this makes every later call fail, so nothing can follow the
  // trailer.
  sticky_ = base::Invalid("pack writer: finished");
  return sum;
}

// ---- Deltas ----

namespace {

// Reads a size stored 7 bits per byte, low bits first, 0x80 marking that more follow: 0xac 0x02 is
// 44 + (2 << 7) = 300. Returns false when the data runs out or when ten bytes pass without a last
// one; `out` is then left alone.
bool packDeltaVarint(std::string_view delta, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= delta.size()) return false;
    const uint8_t c = static_cast<uint8_t>(delta[pos++]);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

// Reads two sizes, the base's and the result's, then runs copy and insert instructions until the
// delta ends. `out` never grows past dstSize, because each instruction is checked before it
// appends; that keeps `dstSize - out.size()` from wrapping.
base::Result<std::string> applyDelta(std::string_view base, std::string_view delta, uint64_t maxResult) {
  size_t pos = 0;
  uint64_t srcSize = 0, dstSize = 0;
  if (!packDeltaVarint(delta, pos, srcSize) || !packDeltaVarint(delta, pos, dstSize))
    return base::Fail(packMalformed("delta: truncated header"));
  if (srcSize != base.size()) return base::Fail(packMalformed("delta: base size does not match"));
  if (dstSize > maxResult) return base::Fail(packTooLarge("delta: result of " + std::to_string(dstSize) + " bytes"));
  std::string out;
  // A declared size is only a claim: reserve no more than a few buffers'
  // worth up front, so that a tiny hostile delta costs little.
  out.reserve(std::min<uint64_t>(dstSize, 16 * kPackBufferBytes));
  while (pos < delta.size()) {
    const uint8_t c = static_cast<uint8_t>(delta[pos++]);
    // A copy from the base. The low four bits say which offset bytes follow and the next three
    // which size bytes, lowest first; those left out count as zero. So 0x91 0x05 0x0a copies 10
    // bytes from offset 5.
    if (c & 0x80) {
      uint64_t off = 0, size = 0;
      for (int i = 0; i < 4; ++i)
        if (c & (1 << i)) {
          if (pos >= delta.size()) return base::Fail(packMalformed("delta: truncated copy"));
          off |= static_cast<uint64_t>(static_cast<uint8_t>(delta[pos++])) << (8 * i);
        }
      for (int i = 0; i < 3; ++i)
        if (c & (0x10 << i)) {
          if (pos >= delta.size()) return base::Fail(packMalformed("delta: truncated copy"));
          size |= static_cast<uint64_t>(static_cast<uint8_t>(delta[pos++])) << (8 * i);
        }
      // A copy of nothing would be pointless, so the format uses size 0 for 65536.
      if (size == 0) size = 0x10000;
      // The offset is tested first, so the subtraction after it cannot wrap.
      if (off > base.size() || size > base.size() - off) return base::Fail(packMalformed("delta: copy outside the base"));
      if (size > dstSize - out.size()) return base::Fail(packMalformed("delta: result exceeds its declared size"));
      out.append(base.substr(off, size));
    } else if (c != 0) {
      // An insert: the instruction byte is itself the count, 1 to 127, of literal bytes that
      // follow.
      if (c > delta.size() - pos) return base::Fail(packMalformed("delta: truncated insert"));
      if (c > dstSize - out.size()) return base::Fail(packMalformed("delta: result exceeds its declared size"));
      out.append(delta.substr(pos, c));
      pos += c;
    } else {
      return base::Fail(packMalformed("delta: reserved instruction 0"));
    }
  }
  // Excess was refused along the way, so only a result that is too short can fail here.
  if (out.size() != dstSize) return base::Fail(packMalformed("delta: result shorter than its declared size"));
  return out;
}

// ---- Reader ----

base::Error PackConsumer::beginLarge(Kind, uint64_t size, uint64_t) {
  return packTooLarge("object of " + std::to_string(size) + " bytes");
}
// Reached only when a consumer overrides beginLarge, since the default there stops the reading.
base::Error PackConsumer::largeData(std::string_view) { return {}; }
base::Error PackConsumer::endLarge(const Oid&) { return {}; }
base::Result<std::optional<BaseObject>> PackConsumer::base(const Oid&) { return std::nullopt; }

namespace {

// What is remembered of an object once it is resolved. The entry outlives its bytes, so a later
// delta can still find the id, kind and depth of a base whose body was dropped.
struct PackEntry {
  uint64_t offset;
  Oid id;
  Kind kind;
  uint32_t depth;
  std::shared_ptr<const std::string> bytes;  // null once dropped, or never held
};

// The state of reading one pack from start to end. Objects are handled strictly in stream order,
// which is why a base can be looked up among the entries already recorded.
class PackParser {
 public:
  PackParser(base::Reader& source, PackConsumer& consumer, const PackLimits& limits)
      : source_(source), consumer_(consumer), limits_(limits), in_(kPackBufferBytes, '\0'),
        chunk_(kPackBufferBytes, '\0') {}
  ~PackParser() {
    if (zlive_) inflateEnd(&z_);
  }

  base::Result<PackSummary> run();

 private:
  base::Error fill();
  base::Error readBytes(char* out, size_t n, bool hash = true);
  base::Error readByte(uint8_t& b) { return readBytes(reinterpret_cast<char*>(&b), 1); }
  // Marks n buffered bytes as used. Hashing happens here rather than on reading, because the
  // buffer may already hold the trailer, which the checksum must leave out.
  void consume(size_t n, bool hash);
  base::Error inflateTo(uint64_t size, const std::function<base::Error(std::string_view)>& piece);
  base::Result<std::string> inflateWhole(uint64_t size);
  base::Error readObject(uint32_t index);
  base::Error deliver(Kind kind, std::string bytes, uint64_t offset, uint32_t depth);
  base::Result<std::shared_ptr<const std::string>> baseBytes(const PackEntry& entry);
  void retain(size_t index);

  base::Reader& source_;
  PackConsumer& consumer_;
  const PackLimits& limits_;
  std::string in_;
  // The unread bytes are in_[inPos_, inEnd_); their number equals totalRead_ - offset_.
  size_t inPos_ = 0, inEnd_ = 0;
  bool eof_ = false;
  uint64_t totalRead_ = 0;  // from the source
  uint64_t offset_ = 0;     // consumed
  Sha1 sha_;
  z_stream z_{};
  bool zlive_ = false;
  std::string chunk_;
  std::vector<PackEntry> entries_;
  // Both maps hold indexes into entries_ rather than pointers, which would dangle when the vector
  // grows.
  std::unordered_map<uint64_t, size_t> byOffset_;
  std::unordered_map<Oid, size_t, OidHasher> byId_;
  // Indexes of the entries whose bytes are still held, oldest first; retainedBytes_ is the sum of
  // their sizes.
  std::deque<size_t> retained_;
  uint64_t retainedBytes_ = 0;
  PackSummary summary_;
};

// Refills the buffer only when it is used up. The end of the source is not an error here: callers
// see it as inPos_ == inEnd_ and decide whether it is a truncation.
base::Error PackParser::fill() {
  if (inPos_ < inEnd_ || eof_) return {};
  if (totalRead_ > limits_.maxPackBytes) return packTooLarge("pack over " + std::to_string(limits_.maxPackBytes) + " bytes");
  // Asks for up to one byte more than the bound allows, so that an overrun shows. With a bound of
  // 100 and 90 read, at most 11 are requested; if all arrive, the total of 101 is refused below.
  // The check above keeps the subtraction from wrapping.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(in_.size(), limits_.maxPackBytes - totalRead_ + 1));
  auto got = source_.read(in_.data(), want);
  if (!got) return got.error();
  if (*got == 0) {
    eof_ = true;
    return {};
  }
  inPos_ = 0;
  inEnd_ = *got;
  totalRead_ += *got;
  if (totalRead_ > limits_.maxPackBytes) return packTooLarge("pack over " + std::to_string(limits_.maxPackBytes) + " bytes");
  return {};
}

void PackParser::consume(size_t n, bool hash) {
  if (hash) sha_.update(std::string_view(in_.data() + inPos_, n));
  inPos_ += n;
  offset_ += n;
}

// Loops because the wanted bytes may straddle a refill of the buffer.
base::Error PackParser::readBytes(char* out, size_t n, bool hash) {
  while (n > 0) {
    if (auto err = fill()) return err;
    if (inPos_ == inEnd_) return packMalformed("truncated at byte " + std::to_string(offset_));
    const size_t take = std::min(n, inEnd_ - inPos_);
    std::memcpy(out, in_.data() + inPos_, take);
    consume(take, hash);
    out += take;
    n -= take;
  }
  return {};
}

// Inflates one zlib stream and passes it on in pieces of at most one chunk. Succeeds only if the
// stream ends at exactly `size` bytes.
base::Error PackParser::inflateTo(uint64_t size, const std::function<base::Error(std::string_view)>& piece) {
  if (!zlive_) {
    if (inflateInit(&z_) != Z_OK) return base::Errorf("pack reader: inflateInit failed");
    zlive_ = true;
  } else if (inflateReset(&z_) != Z_OK) {
    return base::Errorf("pack reader: inflateReset failed");
  }
  uint64_t produced = 0;
  while (true) {
    if (auto err = fill()) return err;
    if (inPos_ == inEnd_) return packMalformed("truncated inside an object at byte " + std::to_string(offset_));
    z_.next_in = reinterpret_cast<Bytef*>(in_.data() + inPos_);
    z_.avail_in = static_cast<uInt>(inEnd_ - inPos_);
    // Room for one byte past the declared size, so that a stream that
    // inflates to more is caught at once rather than inflated on.
    const uint64_t room = std::min<uint64_t>(chunk_.size(), size - produced + 1);
    z_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
    z_.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&z_, Z_NO_FLUSH);
    // Takes only what inflate used. Whatever follows the end of this zlib stream belongs to the
    // next entry or the trailer and must stay in the buffer.
    consume(inEnd_ - inPos_ - z_.avail_in, true);
    const size_t got = static_cast<size_t>(room - z_.avail_out);
    produced += got;
    // Past this check produced <= size holds, so the room computed in the next round cannot wrap
    // and is at least 1, even for an empty object.
    if (produced > size) return packMalformed("object inflates past its declared size of " + std::to_string(size));
    if (got > 0)
      if (auto err = piece(std::string_view(chunk_.data(), got))) return err;
    if (ret == Z_STREAM_END) {
      if (produced != size) return packMalformed("object inflates short of its declared size");
      return {};
    }
    // Z_BUF_ERROR only says that this round could make no progress; the loop goes on with fresh
    // input and output space.
    if (ret != Z_OK && ret != Z_BUF_ERROR) return packMalformed("corrupt zlib data at byte " + std::to_string(offset_));
  }
}

// Collects an object in memory. Callers compare `size` with maxObjectBytes first; the reservation
// stops at 16 * 64 KiB = 1 MiB, and growth beyond that needs data that really arrives.
base::Result<std::string> PackParser::inflateWhole(uint64_t size) {
  std::string out;
  out.reserve(std::min<uint64_t>(size, 16 * kPackBufferBytes));
  if (auto err = inflateTo(size, [&out](std::string_view p) {
        out.append(p);
        return base::Error();
      }))
    return base::Fail(err);
  return out;
}

// Puts an entry's bytes under the memory bound, dropping the oldest until the total fits. With a
// bound of 100 and bodies of 60 and 30 held, adding 50 makes 140, so the 60 goes and 80 remain.
void PackParser::retain(size_t index) {
  PackEntry& e = entries_[index];
  if (!e.bytes) return;
  // A body that could not fit alone is dropped at once, rather than pushing out all the others
  // first. It also means the loop below stops before it reaches the newest entry.
  if (e.bytes->size() > limits_.maxRetainedBytes) {
    e.bytes.reset();
    return;
  }
  retained_.push_back(index);
  retainedBytes_ += e.bytes->size();
  while (retainedBytes_ > limits_.maxRetainedBytes && !retained_.empty()) {
    PackEntry& old = entries_[retained_.front()];
    retained_.pop_front();
    retainedBytes_ -= old.bytes->size();
    old.bytes.reset();
  }
}

// Returns the base's body from memory or, once dropped, from the consumer. The shared pointer
// keeps it alive for the caller whatever happens to the entry, and a fetched body is not put back
// under retention.
base::Result<std::shared_ptr<const std::string>> PackParser::baseBytes(const PackEntry& entry) {
  if (entry.bytes) return entry.bytes;
  auto fetched = consumer_.base(entry.id);
  if (!fetched) return base::Fail(fetched.error());
  // The result takes its kind from the entry, so a body of another kind under the same id is
  // refused.
  if (!*fetched || (*fetched)->kind != entry.kind)
    return base::Fail(base::Wrap(errMissingBase(), base::Errorf("base " + entry.id.hex() + " no longer held")));
  if ((*fetched)->bytes.size() > limits_.maxObjectBytes) return base::Fail(packTooLarge("delta base over the object bound"));
  return std::make_shared<const std::string>(std::move((*fetched)->bytes));
}

// Hands a resolved object to the consumer, then records it. The order matters: retain() may drop
// the bytes, and from then on a delta on this object relies on the consumer having it.
base::Error PackParser::deliver(Kind kind, std::string bytes, uint64_t offset, uint32_t depth) {
  // Braced initialisers are evaluated left to right, so the id is computed before `bytes` is moved
  // away. Reordering the fields of PackEntry could break this.
  PackEntry e{offset, objectId(kind, bytes), kind, depth, std::make_shared<const std::string>(std::move(bytes))};
  if (auto err = consumer_.object(PackObject{e.kind, e.id, offset, *e.bytes, depth})) return err;
  const size_t index = entries_.size();
  byOffset_.emplace(offset, index);
  // emplace leaves an existing key alone: if an object occurs twice, its id keeps pointing to the
  // first entry.
  byId_.emplace(e.id, index);
  entries_.push_back(std::move(e));
  retain(index);
  return {};
}

// Reads one entry: header, then either a whole body or a delta with its base. `start` is where the
// entry begins, the position that later offset deltas count back to.
base::Error PackParser::readObject(uint32_t index) {
  const uint64_t start = offset_;
  uint8_t c = 0;
  if (auto err = readByte(c)) return err;
  const uint8_t type = (c >> 4) & 7;
  // The reverse of the header written by begin(): 0xbc 0x12 gives type 3 and size 12 + (18 << 4) =
  // 300.
  uint64_t size = c & 15;
  int shift = 4;
  while (c & 0x80) {
    // The shifts run 4, 11 and so on to 53; at the next, 60, a group of seven bits would no longer
    // fit in 64.
    if (shift > 57) return packMalformed("object size does not fit 64 bits");
    if (auto err = readByte(c)) return err;
    size |= static_cast<uint64_t>(c & 0x7f) << shift;
    shift += 7;
  }
  if (type >= 1 && type <= 4) {
    const Kind kind = static_cast<Kind>(type);
    if (size <= limits_.maxObjectBytes) {
      auto body = inflateWhole(size);
      if (!body) return body.error();
      return deliver(kind, std::move(*body), start, 0);
    }
    // Too big to hold: the body streams through the hasher and the consumer together, and the id
    // is known only at the end.
    if (auto err = consumer_.beginLarge(kind, size, start)) return err;
    ObjectHasher hasher(kind, size);
    if (auto err = inflateTo(size, [&](std::string_view p) {
          hasher.update(p);
          return consumer_.largeData(p);
        }))
      return err;
    auto id = hasher.finish();
    if (!id) return packMalformed(id.error().text());
    if (auto err = consumer_.endLarge(*id)) return err;
    const size_t at = entries_.size();
    byOffset_.emplace(start, at);
    byId_.emplace(*id, at);
    // Recorded without bytes, so a delta on this object makes baseBytes ask the consumer, and the
    // body it gets back is measured against maxObjectBytes.
    entries_.push_back(PackEntry{start, *id, kind, 0, nullptr});
    return {};
  }
  if (type != kPackOfsDelta && type != kPackRefDelta)
    return packMalformed("object " + std::to_string(index) + " has unknown type " + std::to_string(type));
  if (size > limits_.maxObjectBytes) return packTooLarge("delta of " + std::to_string(size) + " bytes");

  // The base: an entry of this pack, or one the consumer knows.
  const PackEntry* baseEntry = nullptr;
  std::optional<PackEntry> external;
  if (type == kPackOfsDelta) {
    if (auto err = readByte(c)) return err;
    // High bits come first here, and each further byte adds 1 before shifting, so that no distance
    // has two encodings. One byte covers up to 127; 0x80 0x00 is 128 and 0x81 0x00 is (1 + 1) << 7
    // = 256.
    uint64_t back = c & 0x7f;
    while (c & 0x80) {
      // Refuses a value that would lose its top bits in the shift below.
      if (back > (UINT64_MAX >> 7) - 1) return packMalformed("delta offset does not fit 64 bits");
      if (auto err = readByte(c)) return err;
      back = ((back + 1) << 7) | (c & 0x7f);
    }
    // A distance of 0 would name the delta itself, and one beyond `start` would wrap the
    // subtraction.
    if (back == 0 || back > start) return packMalformed("delta base offset outside the pack");
    // Must hit the exact start of a recorded entry; an offset into the middle of one finds
    // nothing.
    auto it = byOffset_.find(start - back);
    if (it == byOffset_.end()) return packMalformed("delta base offset is not an object's");
    baseEntry = &entries_[it->second];
  } else {
    char raw[kOidBytes];
    if (auto err = readBytes(raw, kOidBytes)) return err;
    // Dereferenced unchecked, because fromRaw fails only on a wrong length.
    const Oid baseId = *Oid::fromRaw(std::string_view(raw, kOidBytes));
    auto it = byId_.find(baseId);
    if (it != byId_.end()) {
      baseEntry = &entries_[it->second];
    } else {
      auto fetched = consumer_.base(baseId);
      if (!fetched) return fetched.error();
      if (!*fetched) return base::Wrap(errMissingBase(), base::Errorf("base " + baseId.hex() + " not found"));
      if ((*fetched)->bytes.size() > limits_.maxObjectBytes) return packTooLarge("delta base over the object bound");
      // Kept outside entries_, since it has no place in this pack. Its depth of 0 means a chain is
      // counted from here, whatever the consumer stores.
      external = PackEntry{0, baseId, (*fetched)->kind, 0,
                           std::make_shared<const std::string>(std::move((*fetched)->bytes))};
      baseEntry = &*external;
    }
  }
  // Tested before the delta is inflated or its base fetched, so an overlong chain costs neither.
  if (baseEntry->depth + 1 > limits_.maxDeltaDepth)
    return packTooLarge("delta chain deeper than " + std::to_string(limits_.maxDeltaDepth));
  // A delta entry carries no kind of its own; it takes its base's, and so passes it down the whole
  // chain.
  const Kind kind = baseEntry->kind;
  const uint32_t depth = baseEntry->depth + 1;
  const PackEntry baseCopy = *baseEntry;  // entries_ may grow below
  auto delta = inflateWhole(size);
  if (!delta) return delta.error();
  auto baseData = baseBytes(baseCopy);
  if (!baseData) return baseData.error();
  auto result = applyDelta(**baseData, *delta, limits_.maxObjectBytes);
  if (!result) return result.error();
  ++summary_.deltas;
  if (type == kPackRefDelta) ++summary_.refDeltas;
  return deliver(kind, std::move(*result), start, depth);
}

// Drives the reading: 12 bytes of header (signature, version, count), the announced number of
// entries, the trailer, then the end of the source.
base::Result<PackSummary> PackParser::run() {
  char head[12];
  if (auto err = readBytes(head, sizeof head)) return base::Fail(err);
  if (std::memcmp(head, "PACK", 4) != 0) return base::Fail(packMalformed("no PACK signature"));
  auto be32 = [](const char* p) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(p[3]));
  };
  const uint32_t version = be32(head + 4);
  if (version != 2 && version != 3) return base::Fail(packMalformed("pack version " + std::to_string(version)));
  const uint32_t count = be32(head + 8);
  if (count > limits_.maxObjects) return base::Fail(packTooLarge(std::to_string(count) + " objects"));
  for (uint32_t i = 0; i < count; ++i)
    if (auto err = readObject(i)) return base::Fail(err);
  // The digest is taken before the trailer is read, and the trailer is read unhashed, so both
  // sides cover the same bytes.
  const Oid want = sha_.finish();
  char trailer[kOidBytes];
  if (auto err = readBytes(trailer, kOidBytes, false)) return base::Fail(err);
  if (std::string_view(trailer, kOidBytes) != want.raw()) return base::Fail(packMalformed("trailer checksum mismatch"));
  // Tries for more input if the buffer is empty, so that trailing bytes are noticed even when the
  // trailer ended exactly at a refill.
  if (auto err = fill()) return base::Fail(err);
  if (inPos_ < inEnd_) return base::Fail(packMalformed("bytes after the trailer"));
  summary_.objects = count;
  summary_.bytes = offset_;
  summary_.checksum = want;
  return summary_;
}

}  // namespace

base::Result<PackSummary> readPack(base::Reader& source, PackConsumer& consumer, const PackLimits& limits) {
  PackParser parser(source, consumer, limits);
  return parser.run();
}

}  // namespace git
