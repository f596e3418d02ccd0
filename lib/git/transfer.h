// What git's transfer protocols (git/upload_pack.h, git/receive_pack.h)
// need of a repository, as small interfaces free of any store: the refs to
// advertise, the objects to read by id, and the sink a push's checked
// objects and ref updates go to. A server implements them over its own
// storage; the protocol code never knows which.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "git/objects.h"
#include "git/oid.h"

namespace git {

// An object the repository does not hold (kNotFound).
const base::Error& errObjectMissing();

// One advertised ref.
struct Ref {
  std::string name;  // "HEAD", "refs/heads/main", "refs/tags/v1"
  Oid oid;
  // HEAD's target ("refs/heads/main"); "" for other refs.
  std::string symref;
  // For an annotated tag: the object it names in the end (not a tag).
  std::optional<Oid> peeled;
};

// The refs of a repository: HEAD (when its target exists) first, then the
// others sorted by name, as git advertises them.
struct RefList {
  std::vector<Ref> refs;
  // What HEAD names ("refs/heads/main"), also when that branch does not
  // exist yet (an empty repository).
  std::string head = "refs/heads/main";

  const Ref* find(std::string_view name) const;
};

struct Object {
  Kind kind = Kind::kBlob;
  std::string body;
};

// An object read as a stream (large blobs): its kind, exact size and body.
struct ObjectStream {
  Kind kind = Kind::kBlob;
  uint64_t size = 0;
  std::unique_ptr<base::Reader> body;
};

// The objects of one repository. Thread-safety is the implementation's
// to say; the protocol code calls one source from one thread.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  // The whole object; errObjectMissing when it is not held. Used for
  // commits, trees and tags, and for blobs as delta bases.
  virtual base::Result<Object> read(const Oid& id) = 0;
  // The object as a stream of exactly `size` bytes; the default reads it
  // whole. Used for blobs when a pack is written.
  virtual base::Result<ObjectStream> open(const Oid& id);
  // Whether the object is held; the repository's objects are complete
  // (everything a held commit or tree names is held too).
  virtual base::Result<bool> has(const Oid& id) = 0;
  // The object whole when it is of `kind` (as a tree names it) and at most
  // `maxBytes` long; nullopt when it is larger (open() it then);
  // errObjectMissing when it is not held. The default reads it with read().
  virtual base::Result<std::optional<Object>> readSmall(const Oid& id, Kind kind, uint64_t maxBytes);
  // How many readSmall calls may run at once, from threads other than the
  // caller's, while it goes on with the others (0, the default: none). A
  // pack is then read ahead of its writing by that many readers.
  virtual size_t concurrentReads() const { return 0; }
};

// One ref update a client pushes: old -> new; a zero old creates the ref, a
// zero new deletes it.
struct RefUpdate {
  Oid oldId;
  Oid newId;
  std::string name;
  bool creates() const { return oldId.isZero(); }
  bool deletes() const { return newId.isZero(); }
  bool operator==(const RefUpdate&) const = default;
};

// Where a push's objects and ref updates go. Objects arrive checked (each
// commit, tree and tag parses strictly) as the pack is read, before the
// pack is known to be whole: nothing of them may become visible until
// apply(), and discard() drops them when the push fails. Not called
// concurrently.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // One object of the pack held whole. An error refuses the whole push; its
  // text is shown to the client.
  virtual base::Error object(Kind kind, const Oid& id, std::string_view body) = 0;
  // A blob too large to hold: its size, its pieces, then its id.
  virtual base::Error beginBlob(uint64_t size) = 0;
  virtual base::Error blobData(std::string_view piece) = 0;
  virtual base::Error endBlob(const Oid& id) = 0;
  // An object of this push received before, read back (a delta base the
  // pack reader no longer holds); nullopt when the sink did not keep it.
  virtual base::Result<std::optional<Object>> received(const Oid& id) = 0;
  // The push failed: forget every object received.
  virtual void discard() = 0;
  // The updates that passed every check, applied each by compare-and-swap
  // from its old id: one answer per update, in order, "" when applied and
  // else the reason it was not (shown to the client). An error fails them
  // all.
  virtual base::Result<std::vector<std::string>> apply(const std::vector<RefUpdate>& updates) = 0;
};

// Whether a ref name is one git itself would accept (git check-ref-format):
// components separated by "/", none empty or starting with ".", none
// ending in ".lock", no "..", "@{", control characters, space, "~^:?*[\",
// not ending in "/" or ".", not "@".
bool validRefName(std::string_view name);

}  // namespace git
