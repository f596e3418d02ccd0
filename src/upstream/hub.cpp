/*
 * Builds escaped URLs for the upstream hub and sends every request along one path. The public
 * methods fill in a request; short calls pass through sendSmall, which waits out a brief back-off
 * and limits retries, while streamed calls go straight to send. send sets the server's token, has
 * the call counted and, on a 429, moves busyUntil_ forward. That atomic is the state all threads
 * share: streamed calls can extend the back-off but do not wait for it, whereas short calls do or
 * fail.
 */
#include "upstream/hub.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/timefmt.h"
#include "metrics/metrics.h"

namespace upstream {

// Built once on first use and shared; sendSmall wraps it with the seconds left to wait.
const base::Error& errUpstreamBusy() {
  static const base::Error e = base::Error::New("upstream hub busy", base::Code::kUnavailable);
  return e;
}

bool isTimeout(const base::Error& err) { return httpc::isTimeoutError(err); }

namespace {

// The answer of a call handed to the callers.
base::Result<std::unique_ptr<Response>> answer(base::Result<std::unique_ptr<httpc::Response>> resp) {
  if (!resp) return base::Fail(resp.error());
  return std::make_unique<Response>(std::move(*resp));
}

using SteadyClock = std::chrono::steady_clock;

// Steady clock, so a change of the system time neither stretches nor cuts a back-off; a plain
// integer, so it fits the atomic busyUntil_.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

metrics::Counter& throttled(const std::string& method) {
  return metrics::Registry::global().counter(
      "tessary_upstream_throttled_total",
      "Answers 429 (too many requests) of the upstream hub, by method; the hub is not asked again before its "
      "Retry-After.",
      {{"method", method}});
}

// A call to the upstream hub, counted for /metrics by method; a call that
// got no answer or a 5xx also counts as an error.
base::Result<std::unique_ptr<httpc::Response>> countedRoundTrip(httpc::Transport& transport, httpc::Request req) {
  auto& reg = metrics::Registry::global();
  // Copied before the request is moved into the transport, since the error count afterwards needs
  // the method too.
  const metrics::Labels labels = {{"method", req.method}};
  // Counted before the call, so requests that get no answer are included. A 4xx, 429 among them,
  // is not counted as an error.
  reg.counter("tessary_upstream_requests_total", "Requests sent to the upstream hub, by method.", labels).add();
  auto resp = transport.roundTrip(std::move(req));
  if (!resp || (*resp)->status >= 500)
    reg.counter("tessary_upstream_errors_total",
                "Requests to the upstream hub that got no answer or a 5xx, by method.", labels)
        .add();
  return resp;
}

// Headers of the client that are never passed on: Authorization is the
// client's token for this server; the rest describe the client's own
// connection and framing (the outgoing request has its own), and an
// Accept-Encoding passed on would bring back a compressed body that the
// proxying handlers read as JSON.
bool passedOn(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWithheld = {
      "Authorization", "Host",    "Connection",     "Content-Length", "Transfer-Encoding", "Expect",
      "Keep-Alive",    "Upgrade", "Accept-Encoding", "Te",             "Trailer",           "Proxy-Authorization"};
  // Names compare without regard to case, so "authorization" is withheld as well.
  for (auto w : kWithheld)
    if (base::equalsIgnoreCase(name, w)) return false;
  return true;
}

// Each header of the client once, with its first value.
void copyHeaders(const base::Headers& from, base::Headers& to) {
  for (const auto& [name, value] : from.entries()) {
    if (!passedOn(name)) continue;
    bool seen = false;
    for (const auto& e : from.entries()) {
      // Comparing addresses stops the search at the current entry, so only earlier ones count as
      // duplicates: "Accept: a" followed by "accept: b" passes on just "a". This relies on
      // entries() giving the same storage to both loops.
      if (&e.second == &value) break;
      if (base::equalsIgnoreCase(e.first, name)) {
        seen = true;
        break;
      }
    }
    if (!seen) to.set(name, value);
  }
}

// Each "/"-separated segment escaped on its own (the separators stay).
std::string escapeSegments(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Without a further slash the length is huge and substr cuts it to the end of the path.
    // "org/a?b" becomes "org/a%3Fb"; empty segments stay, so doubled slashes survive.
    out += base::percentEncode(path.substr(start, slash - start), "-._~");
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

// One segment, "/" included in the escaping.
std::string escapeSegment(std::string_view s) { return base::percentEncode(s, "-._~"); }

}  // namespace

std::string Hub::repoURL(const std::string& type, const std::string& id) const {
  return opts_.baseURL + "/api/" + escapeSegment(type) + "/" + escapeSegments(id);
}

std::string Hub::revisionURL(const std::string& type, const std::string& id, const std::string& revision) const {
  return repoURL(type, id) + "/revision/" + escapeSegment(revision);
}

std::string Hub::treeURL(const std::string& type, const std::string& id, const std::string& revision,
                         const std::string& path) const {
  std::string url = repoURL(type, id) + "/tree/" + escapeSegment(revision);
  // An empty path means the root of the tree and adds no trailing slash.
  if (!path.empty()) url += "/" + escapeSegments(path);
  return url;
}

std::string Hub::pathsInfoURL(const std::string& type, const std::string& id, const std::string& revision) const {
  return repoURL(type, id) + "/paths-info/" + escapeSegment(revision);
}

std::string Hub::refsURL(const std::string& type, const std::string& id) const { return repoURL(type, id) + "/refs"; }

std::string Hub::fileURL(std::string_view route, const std::string& type, const std::string& id,
                         const std::string& revision, const std::string& path) const {
  // File URLs name the type only for non-models, unlike the /api/ URLs. Type "datasets", id
  // "org/d", revision "main" and path "a/b.txt" give /datasets/org/d/resolve/main/a/b.txt; type
  // "models" gives /org/d/resolve/main/a/b.txt.
  const std::string typeSegment = type == "models" ? "" : "/" + escapeSegment(type);
  return opts_.baseURL + typeSegment + "/" + escapeSegments(id) + "/" + std::string(route) + "/" +
         escapeSegment(revision) + "/" + escapeSegments(path);
}

std::string Hub::resolveURL(const std::string& type, const std::string& id, const std::string& revision,
                            const std::string& path) const {
  return fileURL("resolve", type, id, revision, path);
}

std::string Hub::rawURL(const std::string& type, const std::string& id, const std::string& revision,
                        const std::string& path) const {
  return fileURL("raw", type, id, revision, path);
}

// All trailing slashes go, because the URL builders put their own "/" after the base.
Hub::Hub(std::shared_ptr<httpc::Transport> transport, HubOptions options)
    : transport_(std::move(transport)), opts_(std::move(options)) {
  while (!opts_.baseURL.empty() && opts_.baseURL.back() == '/') opts_.baseURL.pop_back();
}

base::Result<Reply> Hub::getJSON(const std::string& url) const {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.followRedirects = true;
  // The deadline also limits the waiting in sendSmall, which reads it from the context. A timeout
  // of zero or less sets none.
  if (opts_.apiTimeout.count() > 0) req.ctx = base::Context::WithTimeout(base::Context::Background(), opts_.apiTimeout);
  auto resp = sendSmall(std::move(req));
  if (!resp) return base::Fail(resp.error());
  Reply reply;
  reply.status = (*resp)->status;
  reply.headers = (*resp)->headers;
  auto body = base::readAtMost((*resp)->body(), kMaxReplyBytes);
  (*resp)->body().close();
  // A body that breaks off does not fail the call: status and headers still come back, so a caller
  // must look at bodyError before parsing the body.
  if (body)
    reply.body = std::move(*body);
  else
    reply.bodyError = body.error();
  return reply;
}

base::Result<Reply> Hub::repoInfo(const std::string& type, const std::string& id) const {
  return getJSON(repoURL(type, id));
}

base::Result<Reply> Hub::revisionInfo(const std::string& type, const std::string& id,
                                      const std::string& revision) const {
  return getJSON(revisionURL(type, id, revision));
}

base::Result<Reply> Hub::revisionInfoWithBlobs(const std::string& type, const std::string& id,
                                               const std::string& revision) const {
  // The query is added after the escaping; passed in with the revision, its "?" would turn into
  // %3F.
  return getJSON(revisionURL(type, id, revision) + "?blobs=true");
}

base::Result<std::unique_ptr<Response>> Hub::headFile(const std::string& url) const {
  httpc::Request req;
  req.method = "HEAD";
  req.url = url;
  req.followRedirects = true;
  if (opts_.apiTimeout.count() > 0) req.ctx = base::Context::WithTimeout(base::Context::Background(), opts_.apiTimeout);
  return answer(sendSmall(std::move(req)));
}

base::Result<std::unique_ptr<Response>> Hub::GetPreRedirectResponse(const std::string& url) const {
  httpc::Request req;
  req.method = "HEAD";
  req.url = url;
  // Following the redirect would replace its status and headers with those of the target.
  req.followRedirects = false;
  if (opts_.apiTimeout.count() > 0) req.ctx = base::Context::WithTimeout(base::Context::Background(), opts_.apiTimeout);
  return answer(sendSmall(std::move(req)));
}

base::Result<std::unique_ptr<Response>> Hub::GetFileFromHFHub(const base::Headers& incoming,
                                                              const std::string& url) const {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.followRedirects = true;
  copyHeaders(incoming, req.headers);
  // Through send, so a back-off in force does not hold the request and a 429 goes back to the
  // caller as it came, though it is still noted for the short calls.
  return answer(send(std::move(req)));
}

base::Result<std::unique_ptr<Response>> Hub::postForm(const base::Headers& incoming, const std::string& url,
                                                      const std::string& form) const {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.followRedirects = true;
  // Set before copyHeaders, whose set() then replaces it when the client sent its own
  // Content-Type. In the other order this default would win.
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  copyHeaders(incoming, req.headers);
  auto sent = std::make_unique<base::StringReader>(form);
  // The request holds only a raw pointer to the reader, so the reader must outlive the transfer;
  // the response returned below takes ownership of it.
  req.body = sent.get();
  req.contentLength = static_cast<long long>(form.size());
  auto resp = send(std::move(req));
  if (!resp) return base::Fail(resp.error());
  return std::make_unique<Response>(std::make_unique<httpc::ResponseOwningBody>(std::move(*resp), std::move(sent)));
}

base::Result<std::unique_ptr<Response>> Hub::download(const std::string& url, const base::Context& ctx) const {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.followRedirects = true;
  req.ctx = ctx;
  return answer(send(std::move(req)));
}

base::Result<std::unique_ptr<Response>> Hub::downloadFrom(const std::string& url, int64_t from,
                                                          const base::Context& ctx, int64_t last) const {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.followRedirects = true;
  req.ctx = ctx;
  // from=100 alone asks for "bytes=100-", and from=0 with last=99 for "bytes=0-99", the first 100
  // bytes, as both ends are inclusive. from=0 without a last sends no Range. A server may ignore
  // Range and answer 200 with the whole file, so the caller has to check for 206.
  if (from > 0 || last >= 0)
    req.headers.set("Range", "bytes=" + std::to_string(from) + "-" + (last >= 0 ? std::to_string(last) : ""));
  return answer(send(std::move(req)));
}

std::chrono::milliseconds Hub::busyFor() const {
  const int64_t left = busyUntil_.load() - nowNanos();
  if (left <= 0) return std::chrono::milliseconds(0);
  // Rounded up, because 0 means free to call: with 0.4 ms left the answer is 1 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(left));
}

void Hub::noteBusy(const base::Headers& headers) const {
  // Seconds or an HTTP date; nothing readable counts as one second.
  std::chrono::seconds wait{1};
  const std::string retryAfter = base::trimSpace(headers.get("Retry-After"));
  if (auto n = base::parseCount(retryAfter)) {
    wait = std::chrono::seconds(*n);
  } else if (auto when = base::parseHTTPDate(retryAfter)) {
    // A date is turned into a distance from the system clock; one already past comes out zero or
    // negative and is raised to a second below.
    wait = std::chrono::ceil<std::chrono::seconds>(*when - std::chrono::system_clock::now());
  }
  // With the default limit of 300 s, "120" stays 120 s, "3600" becomes 300 s and "0" becomes 1 s.
  // The inner max keeps the upper bound from falling below the lower one, which clamp does not
  // allow.
  wait = std::clamp(wait, std::chrono::seconds(1), std::max(opts_.longestBackoff, std::chrono::seconds(1)));
  const int64_t until = nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  int64_t seen = busyUntil_.load();
  // The time only moves forward. A failed exchange reloads seen and tests again, so when one
  // thread notes 10 s and another 60 s, the later end stays whichever comes first.
  while (seen < until && !busyUntil_.compare_exchange_weak(seen, until)) {
  }
}

base::Result<std::unique_ptr<httpc::Response>> Hub::send(httpc::Request req) const {
  // The server's token replaces whatever the headers hold: the client's
  // Authorization never goes upstream (copyHeaders withholds it).
  req.headers.del("Authorization");
  if (!opts_.token.empty()) req.headers.set("Authorization", "Bearer " + opts_.token);
  // Kept because the request is moved away before the 429 is counted.
  const std::string method = req.method;
  auto resp = countedRoundTrip(*transport_, std::move(req));
  if (resp && (*resp)->status == 429) {
    throttled(method).add();
    noteBusy((*resp)->headers);
  }
  return resp;
}

base::Result<std::unique_ptr<httpc::Response>> Hub::sendSmall(httpc::Request req) const {
  for (int attempt = 0;; ++attempt) {
    if (auto wait = busyFor(); wait.count() > 0) {
      auto deadline = req.ctx.deadline();
      // The wait must be short and end before the deadline: 1500 ms fits the default limit of 2000
      // ms, but not a call with 1 s left.
      const bool fits = wait <= opts_.longestRetryWait &&
                        (!deadline || SteadyClock::now() + wait < *deadline);
      // After a 429 on attempt 0, attempt 1 waits and asks again; a second 429 brings attempt 2,
      // which fails here if the hub is still busy. The message rounds up, so 1500 ms reads as 2 s.
      if (attempt > 1 || !fits || !req.ctx.sleepFor(wait))
        return base::Fail(base::WrapV(errUpstreamBusy(), base::Errorf("retry after " +
                                                                       std::to_string((wait.count() + 999) / 1000) +
                                                                       " s")));
    }
    // send consumes its request, so each attempt sends a copy. That suffices because the short
    // calls carry no body that a first attempt could have used up.
    httpc::Request again = req;
    auto resp = send(std::move(again));
    // Only a 429 leads to another attempt; transport failures and 5xx answers go back at once.
    if (!resp || (*resp)->status != 429) return resp;
    (*resp)->body().close();
  }
}

// A 404 is a definite answer and gives false, while a 200 whose body broke off gives true. The
// busy error from sendSmall arrives as a failed result and so counts as unreachable too.
bool isUnreachable(const base::Result<Reply>& reply) {
  if (!reply) return true;
  return reply->status >= 500 || reply->status == 429 || static_cast<bool>(reply->bodyError);
}

}  // namespace upstream
