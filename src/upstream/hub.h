// The client of the upstream hub (the public Hugging Face Hub): every call
// the system makes to it, over the one upstream HTTP client. Every call
// carries the server's own upstream token when one is set
// (TESSARY_UPSTREAM_TOKEN), never the client's: the proxying calls pass on
// the client's headers except Authorization. Redirects to another host (a
// CDN, a Xet storage host) get no Authorization (libcurl drops a custom one
// when the host or port changes).
//
// A busy upstream (429 with Retry-After) is honoured: the hub is not asked
// again before the time it named. Until then the small calls fail at once
// with errUpstreamBusy, which callers take for an unreachable upstream
// (copies already in the bucket keep being served); a call whose wait is
// short (HubOptions::longestRetryWait) waits and asks once more.
//
// Thread-safe: one Hub is shared by every request thread and background task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/headers.h"
#include "httpc/client.h"

namespace upstream {

// A small answer of the upstream hub, read whole.
struct Reply {
  int status = 0;
  base::Headers headers;
  std::string body;
  // Set when the headers arrived but the body could not be read whole.
  base::Error bodyError;
};

// A streamed answer of the upstream hub: its status and headers as they
// arrived, and the body read from the connection as the caller pulls it.
// Closing the body (or dropping the answer) before its end aborts the
// transfer. Belongs to one thread at a time.
class Response {
 public:
  explicit Response(std::unique_ptr<httpc::Response> inner)
      : status(inner->status), headers(inner->headers), inner_(std::move(inner)) {}

  int status = 0;
  base::Headers headers;
  base::ReadCloser& body() { return inner_->body(); }

 private:
  std::unique_ptr<httpc::Response> inner_;
};

// True when a call to the upstream hub failed because it took too long (no
// answer in time, or a transfer that stalled).
bool isTimeout(const base::Error& err);

struct HubOptions {
  // Base URL without a trailing "/", e.g. "https://huggingface.co".
  std::string baseURL;
  // Deadline of the small calls (repository info, revision info, the
  // resolve HEADs). A stalled upstream then counts as unreachable instead of
  // holding a request thread; downloads and proxied bodies have no deadline
  // of their own.
  std::chrono::milliseconds apiTimeout{30000};
  // The token sent upstream as "Authorization: Bearer ..." on every call
  // (TESSARY_UPSTREAM_TOKEN or TESSARY_UPSTREAM_TOKEN_FILE); "" sends none.
  // Never logged and never part of an answer.
  std::string token{};
  // Longest Retry-After that a small call waits out before asking again;
  // a longer one fails the call with errUpstreamBusy.
  std::chrono::milliseconds longestRetryWait{2000};
  // Longest back-off taken from a Retry-After (a larger one is cut to it).
  std::chrono::seconds longestBackoff{300};
};

// "upstream hub busy": it answered 429 and the time it asked to wait has
// not passed (code kUnavailable).
const base::Error& errUpstreamBusy();

// Largest JSON answer read whole (repository info of very large repositories
// runs to a few MiB).
inline constexpr size_t kMaxReplyBytes = 64 << 20;

class Hub {
 public:
  Hub(std::shared_ptr<httpc::Transport> transport, HubOptions options);

  const std::string& baseURL() const { return opts_.baseURL; }

  // The upstream URLs of a repository. Every piece is escaped here: each
  // segment of the id and path keeps only unreserved characters, and a
  // revision is one segment ("refs/pr/1" is sent as refs%2Fpr%2F1), so no
  // value from a request can add a query, a fragment or a path of its own.
  std::string repoURL(const std::string& type, const std::string& id) const;  // base/api/type/id
  std::string revisionURL(const std::string& type, const std::string& id, const std::string& revision) const;
  std::string treeURL(const std::string& type, const std::string& id, const std::string& revision,
                      const std::string& path) const;
  std::string pathsInfoURL(const std::string& type, const std::string& id, const std::string& revision) const;
  std::string refsURL(const std::string& type, const std::string& id) const;
  // base/[datasets/]id/resolve/revision/path (models have no type segment).
  std::string resolveURL(const std::string& type, const std::string& id, const std::string& revision,
                         const std::string& path) const;
  // The same with raw: the file as git holds it.
  std::string rawURL(const std::string& type, const std::string& id, const std::string& revision,
                     const std::string& path) const;

  // GET base/api/type/id, redirects followed.
  base::Result<Reply> repoInfo(const std::string& type, const std::string& id) const;
  // GET base/api/type/id/revision/revision, redirects followed.
  base::Result<Reply> revisionInfo(const std::string& type, const std::string& id,
                                   const std::string& revision) const;
  // The same with ?blobs=true: each sibling with its size (and LFS digest).
  base::Result<Reply> revisionInfoWithBlobs(const std::string& type, const std::string& id,
                                            const std::string& revision) const;

  // HEAD url, redirects followed (the resolve endpoint's probe of a file).
  base::Result<std::unique_ptr<Response>> headFile(const std::string& url) const;
  // HEAD url without following redirects: a 302 or 307 comes back as it is,
  // headers included.
  base::Result<std::unique_ptr<Response>> GetPreRedirectResponse(const std::string& url) const;
  // GET url with the incoming request's headers except Authorization (first
  // value each; Host and the framing and encoding headers are this
  // request's own), redirects followed. The body streams; the caller owns
  // the response.
  base::Result<std::unique_ptr<Response>> GetFileFromHFHub(const base::Headers& incoming,
                                                           const std::string& url) const;
  // POST url with a form body; headers as GetFileFromHFHub, the client's
  // Content-Type replacing "application/x-www-form-urlencoded".
  base::Result<std::unique_ptr<Response>> postForm(const base::Headers& incoming, const std::string& url,
                                                   const std::string& form) const;
  // GET url with no headers of the client, redirects followed (the mirror
  // copy's download). The body streams.
  base::Result<std::unique_ptr<Response>> download(const std::string& url,
                                                   const base::Context& ctx = base::Context::Background()) const;

  // GET url from byte `from` on (Range: bytes=from-, or from-last when
  // last >= 0), as download.
  base::Result<std::unique_ptr<Response>> downloadFrom(const std::string& url, int64_t from,
                                                       const base::Context& ctx, int64_t last = -1) const;

  const std::shared_ptr<httpc::Transport>& transport() const { return transport_; }

  // How long the upstream asked not to be asked again (0 when it did not,
  // or the time has passed).
  std::chrono::milliseconds busyFor() const;
  // Notes a 429 answer's Retry-After (seconds; absent or unreadable: 1 s).
  void noteBusy(const base::Headers& headers) const;

 private:
  // Every call goes through here: the server's token, the count for
  // /metrics, the back-off after a 429.
  base::Result<std::unique_ptr<httpc::Response>> send(httpc::Request req) const;
  // send() for the small calls: fails at once while the hub is busy, and
  // asks once more after a short Retry-After.
  base::Result<std::unique_ptr<httpc::Response>> sendSmall(httpc::Request req) const;
  std::string fileURL(std::string_view route, const std::string& type, const std::string& id,
                      const std::string& revision, const std::string& path) const;
  base::Result<Reply> getJSON(const std::string& url) const;

  std::shared_ptr<httpc::Transport> transport_;
  HubOptions opts_;
  // steady_clock nanoseconds until which the hub asked not to be called.
  mutable std::atomic<int64_t> busyUntil_{0};
};

// True when an answer means "could not be reached" (a transport failure, a
// timeout, a body cut off, a 5xx or a 429 answer) rather than a definite
// answer.
bool isUnreachable(const base::Result<Reply>& reply);

}  // namespace upstream
