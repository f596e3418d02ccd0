// Git pack files, the form in which objects travel in a clone, fetch or
// push: "PACK", version 2, the object count, then each object as a
// type-and-size header and its zlib-deflated body (or a delta against an
// earlier object: OFS_DELTA by offset back, REF_DELTA by id), then the
// SHA-1 of everything before it.
//
// Both directions stream. PackWriter deflates each object in pieces into a
// sink as it comes, so a server can send a pack while it makes it, holding
// one piece at a time. readPack takes a pack from an incremental source,
// inflates with bounded buffers, resolves deltas and hands every object,
// whole, to a consumer; objects too large to hold go to the consumer in
// pieces instead. Every bound is a parameter, and a malformed, truncated or
// hostile pack is an error value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "git/objects.h"
#include "git/oid.h"

namespace git {

// A pack that does not follow the format (kInvalidArgument).
const base::Error& errMalformedPack();
// A pack or object beyond a bound of PackLimits (kTooLarge).
const base::Error& errPackTooLarge();
// A delta whose base is neither earlier in the pack nor known to the
// consumer (kInvalidArgument).
const base::Error& errMissingBase();

// Writes a pack of a known number of objects. Each object is begin(), any
// number of write() calls whose sizes add up to the size given, end(); or
// add() for one in memory. Memory per object is one deflate state and a
// 64 KiB buffer, whatever the object's size. Not thread-safe.
class PackWriter {
 public:
  using Sink = std::function<base::Error(std::string_view)>;
  PackWriter(Sink sink, uint32_t objectCount);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  base::Error begin(Kind kind, uint64_t size);
  base::Error write(std::string_view piece);
  // The id of the object just written; kInvalidArgument when its pieces did
  // not add up to its size.
  base::Result<Oid> end();
  base::Result<Oid> add(Kind kind, std::string_view body);
  // Writes the trailer and returns the pack's checksum; fails when fewer or
  // more objects were written than announced. Every error is sticky.
  base::Result<Oid> finish();

 private:
  base::Error emit(std::string_view bytes);
  base::Error deflatePiece(std::string_view piece, bool last);
  base::Error fail(base::Error err);
  struct Deflater;
  Sink sink_;
  uint32_t count_;
  uint32_t written_ = 0;
  bool started_ = false;
  bool open_ = false;
  std::unique_ptr<Deflater> z_;
  std::optional<ObjectHasher> hasher_;
  std::string out_;
  Sha1 sha_;
  base::Error sticky_;
};

struct PackLimits {
  // Bytes read from the source, trailer included.
  uint64_t maxPackBytes = uint64_t{4} << 30;
  uint32_t maxObjects = 1u << 22;
  // The largest object held in memory: whole objects, delta data and the
  // result of applying a delta. A larger non-delta object goes to the
  // consumer in pieces (or is refused when it takes none).
  uint64_t maxObjectBytes = uint64_t{64} << 20;
  // Deltas of deltas: git writes chains of up to 50 by default.
  uint32_t maxDeltaDepth = 50;
  // Objects kept in memory as possible delta bases, oldest dropped first; a
  // delta against a dropped base asks the consumer for it by id.
  uint64_t maxRetainedBytes = uint64_t{256} << 20;
};

// One object of the pack, resolved: its kind and id as if it had never been
// a delta.
struct PackObject {
  Kind kind;
  Oid id;
  uint64_t offset = 0;       // of its entry in the pack
  std::string_view bytes;    // the whole body; valid during the call
  uint32_t depth = 0;        // 0 for a whole object, else its delta chain's length
};

struct BaseObject {
  Kind kind;
  std::string bytes;
};

// Where readPack hands the objects. Not called concurrently.
class PackConsumer {
 public:
  virtual ~PackConsumer() = default;
  // Each object held whole, in pack order; an error stops the reading.
  virtual base::Error object(const PackObject& object) = 0;
  // A non-delta object over maxObjectBytes: begin, its pieces, then its id
  // once the pieces are all in. The default refuses (errPackTooLarge).
  virtual base::Error beginLarge(Kind kind, uint64_t size, uint64_t offset);
  virtual base::Error largeData(std::string_view piece);
  virtual base::Error endLarge(const Oid& id);
  // A delta base that is not in the pack (a thin pack's) or no longer held
  // in memory: the object already handed over, read back from wherever the
  // consumer keeps it; nullopt when unknown. The default knows none.
  virtual base::Result<std::optional<BaseObject>> base(const Oid& id);
};

struct PackSummary {
  uint32_t objects = 0;
  uint32_t deltas = 0;     // of which
  uint32_t refDeltas = 0;  // by id (the others by offset)
  uint64_t bytes = 0;  // of the whole pack
  Oid checksum;        // the trailer
};

// Reads a whole pack from `source`, which must end right after the trailer.
// A REF_DELTA's base must come before it in the pack (git writes bases
// first) or be known to the consumer; one named later is a missing base,
// which is also what a cycle of deltas comes to.
// Errors: errMalformedPack (bad header, unknown type, corrupt zlib data, an
// object inflating to more or less than its declared size, a delta that
// does not apply, a bad trailer, truncation, bytes after the trailer),
// errPackTooLarge, errMissingBase, and whatever the consumer or the source
// returns.
base::Result<PackSummary> readPack(base::Reader& source, PackConsumer& consumer, const PackLimits& limits = {});

// Applies a git delta to `base`; the result may not exceed `maxResult`
// bytes. errMalformedPack when the delta does not fit the base.
base::Result<std::string> applyDelta(std::string_view base, std::string_view delta, uint64_t maxResult);

}  // namespace git
