// The server side of git's push (receive-pack) over stateless HTTP: the
// ref advertisement (report-status, delete-refs, side-band-64k, quiet,
// ofs-delta), the command list, the pack read and checked as a stream (no
// temporary files: objects go to the PushSink as they are resolved; the
// bounds of PackLimits and a tree depth hold whatever the client sends),
// the connectivity of every new ref value, and the per-ref report.
//
// What is refused, each ref on its own: names that are not valid branch or
// tag names, deletion of the branch HEAD names, an old value that is not
// the ref's current one ("stale info"), a new value whose objects are
// neither in the pack nor in the repository, a branch set to anything but
// a commit. A pack that is malformed, truncated, too large, or whose
// deltas name a missing base fails the whole push ("unpack <why>") and the
// sink discards it. Fast-forwards are not required: git refuses a
// non-fast-forward on the client unless forced, and a forced push is
// accepted, as on the Hub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "git/pack.h"
#include "git/pktline.h"
#include "git/transfer.h"
#include "git/upload_pack.h"

namespace git {

struct ReceiveLimits {
  PackLimits pack;
  // Trees nested deeper than this are refused.
  uint32_t maxTreeDepth = 128;
  // Ref updates of one push.
  size_t maxCommands = 1000;
  // What is read and dropped of a refused request's body before the
  // answer, so that the client reads the reason instead of a broken pipe.
  uint64_t maxDrainBytes = uint64_t{64} << 20;
  std::string agent = "tessary";
};

struct PushRequest {
  std::vector<RefUpdate> updates;
  std::vector<Oid> shallows;  // a shallow client's boundary
  bool reportStatus = false;
  bool sideband = false;
  bool quiet = false;
};

// The advertisement of receive-pack (refs without HEAD or peeled lines;
// "capabilities^{}" for a repository without refs), ending with a flush.
std::string receivePackAdvertisement(const RefList& refs, const ReceiveLimits& limits = {});

// The command list up to its flush: "<old> <new> <ref>" lines, the first
// with the client's capabilities after a NUL, after any "shallow" lines.
// nullopt for a body with no commands (git's probe "0000"). A malformed
// line, a ref named twice, more than maxCommands: kInvalidArgument.
base::Result<std::optional<PushRequest>> readPushCommands(PktReader& reader, const ReceiveLimits& limits = {});

// Serves one POST of git-receive-pack: reads the commands and the pack
// from `body`, hands the objects to `sink`, applies the updates that pass
// and writes the report to `out`. Returns a failure of the source, the
// sink or `out`; refusals are in the report.
base::Error serveReceivePack(ObjectSource& repo, const RefList& refs, PushSink& sink, base::Reader& body,
                             const ByteSink& out, const ReceiveLimits& limits = {});

}  // namespace git
