// How conditional writes (store::Precondition) are made safe on the store
// at hand, chosen once at start-up by probing what the store honours.
//
// kConditionalRequests: the store honours If-Match and If-None-Match on a
// PUT (S3, and Ceph RGW on an unversioned bucket); a write carries its
// condition and the store decides.
//
// kVersionLog: the store keeps ordered versions of a key but ignores or
// misreads the conditions (Ceph RGW 16 on a versioned bucket answers 412 to
// an If-Match with the current ETag and lets If-None-Match: * overwrite). A
// conditional write then becomes an unconditional PUT of a new version that
// names, in its metadata, the version it replaces (its base, "-" for none)
// and a random write id. The versions of a key in the store's order are a
// log, and a version counts (is "accepted") when no other accepted version
// came between its base and itself:
//
//   - a version without these metadata (a plain write, also one of an
//     earlier version of this server) and a delete marker always count;
//   - a conditional version counts when, between its base and itself, the
//     log holds no plain write, no delete marker and no other version on the
//     same base (the first write on a base wins; later ones lost the race).
//
// A write takes as its base the newest accepted version (after checking
// that version against the condition), so every base is an accepted version
// and the rule needs only the versions written since the base. Whether a
// version counts depends only on versions older than itself, which never
// change, so every server on the bucket reaches the same answer. A write
// that lost leaves its version (removing a version makes the store answer
// 404 for the key to readers racing with the removal). Reads of a key whose newest version is a
// conditional one check it against the log and read the newest accepted
// version instead when it lost. It relies on two facts measured on the
// store: the listing orders a key's versions as the store took the writes
// (a write answered before another began is older), and a listing made
// after a write's answer holds that write.
//
// Objects written with a precondition are small (read whole); open() and
// copy() pass through. The wrapped bucket is safe for concurrent use like
// any Bucket; what it remembers per process (what a version says of itself,
// which versions counted) never changes once true, so nothing it keeps can
// go stale on another server's account.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/bucket.h"

namespace store {

enum class WriteMechanism { kConditionalRequests, kVersionLog };

std::string_view describe(WriteMechanism m);

// Writes, rewrites and removes a few versions of `probeKey` to learn which
// mechanism makes conditional writes safe on this bucket. An error that
// says the store could not be asked keeps its code; a store that gives no
// safe mechanism is kFailedPrecondition, with a text that says why.
base::Result<WriteMechanism> probeWriteMechanism(const std::shared_ptr<Bucket>& bucket,
                                                 const std::string& probeKey);

// The bucket whose conditional writes follow `m` (the bucket itself for
// kConditionalRequests).
std::shared_ptr<Bucket> withWriteMechanism(std::shared_ptr<Bucket> bucket, WriteMechanism m);

}  // namespace store
