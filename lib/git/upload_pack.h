// The server side of git's fetch (upload-pack) over stateless HTTP, as
// git-http-backend speaks it: the ref advertisement of protocol v0, the
// capability advertisement and the `ls-refs` and `fetch` commands of
// protocol v2, and the v0 negotiation (multi_ack_detailed, stateless) for
// clients that do not ask for v2.
//
// A fetch answers the objects the wants reach and the haves do not: the
// commits from the wants down to what the client holds (or to the depth
// asked with `deepen`, with the new shallow boundary in the answer), then
// the trees and blobs of those commits less those of the commits the
// client holds at the edge. The pack is written as it is made, on
// side-band-64k with progress on channel 2; memory is the ids of the
// objects sent (20 bytes and a table slot each) plus one object at a time
// (commit and tree bodies are kept between the walk and the writing only
// up to a bound), whatever the size of the repository or its blobs.
// Objects go whole (no deltas).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "git/pktline.h"
#include "git/transfer.h"

namespace git {

using ByteSink = std::function<base::Error(std::string_view)>;

struct UploadLimits {
  // Want, have and shallow lines of one request (each).
  size_t maxLines = 1u << 20;
  // Commit and tree bodies kept from the walk for the writing; beyond it
  // they are read again.
  uint64_t maxCachedBytes = uint64_t{32} << 20;
  // Trees nested deeper are refused (a repository's own trees never are).
  uint32_t maxTreeDepth = 512;
  // What the server calls itself in "agent=".
  std::string agent = "tessary";
};

// What a client asks of a fetch, in either protocol version.
struct FetchRequest {
  std::vector<Oid> wants;
  std::vector<Oid> haves;
  std::vector<Oid> shallows;  // the client's shallow commits
  uint32_t deepen = 0;        // 0: no depth limit
  bool done = false;
  bool noProgress = false;
  bool includeTag = false;
  bool sideband = false;  // v0: side-band-64k asked (v2 always multiplexes)
  // v0: the body ends right after the wants' flush (a deepening client's
  // first request, answered with the shallow list alone).
  bool wantsOnly = false;
  bool operator==(const FetchRequest&) const = default;
};

// The v2 arguments of `ls-refs`.
struct LsRefsRequest {
  bool peel = false;
  bool symrefs = false;
  bool unborn = false;
  std::vector<std::string> prefixes;
};

// One v2 command: "command=NAME", capability lines, a delimiter, argument
// lines, a flush. Each line without its final "\n".
struct V2Command {
  std::string name;
  std::vector<std::string> capabilities;
  std::vector<std::string> args;
};

// "# service=git-upload-pack\n" as a packet, then a flush: what a v0 ref
// advertisement over HTTP begins with.
std::string serviceHeader(std::string_view service);
// The v2 capability advertisement ("version 2", agent, ls-refs, fetch,
// object-format), ending with a flush.
std::string capabilityAdvertisementV2(const UploadLimits& limits = {});
// The v0 advertisement of upload-pack: HEAD and every ref, tags followed by
// their peeled "^{}" lines, capabilities on the first line; a repository
// without refs advertises "capabilities^{}". Ends with a flush.
std::string uploadPackAdvertisementV0(const RefList& refs, const UploadLimits& limits = {});

// The next command of a v2 request body; nullopt at its end. Malformed
// framing, a line that is no "key[=value]" or too many lines:
// kInvalidArgument.
base::Result<std::optional<V2Command>> readV2Command(PktReader& reader, const UploadLimits& limits = {});
base::Result<LsRefsRequest> parseLsRefsArgs(const std::vector<std::string>& args);
// Arguments of v2 `fetch`; an unknown or unsupported one (filter,
// deepen-since, want-ref) is kInvalidArgument naming it.
base::Result<FetchRequest> parseFetchArgs(const std::vector<std::string>& args, const UploadLimits& limits = {});
// A v0 request body: want lines (capabilities after the first id),
// shallow and deepen lines, a flush, then have lines up to a flush or
// "done". nullopt for a body without wants (a probe, or nothing wanted).
base::Result<std::optional<FetchRequest>> readV0Request(PktReader& reader, const UploadLimits& limits = {});

// Serves one POST of git-upload-pack in protocol v2 (each command of the
// body in turn) or v0, writing the answer to `out`. A request the server
// refuses is answered with an "ERR" packet (the client shows it) and the
// error is returned too; failures of the source or the sink are returned.
base::Error serveUploadPackV2(ObjectSource& source, const RefList& refs, base::Reader& body, const ByteSink& out,
                              const UploadLimits& limits = {});
base::Error serveUploadPackV0(ObjectSource& source, const RefList& refs, base::Reader& body, const ByteSink& out,
                              const UploadLimits& limits = {});

}  // namespace git
