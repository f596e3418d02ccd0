// Sending with retries: replayable bodies, back-off with full jitter,
// region correction, error conversion.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/log.h"
#include "metrics/metrics.h"
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/response.h"
#include "s3/streaming.h"
#include "s3/xml.h"

namespace s3 {

namespace {

bool isSuccess(int status) { return status == 200 || status == 204 || status == 206; }

bool isRegionError(std::string_view code) {
  return code == "AuthorizationHeaderMalformed" || code == "InvalidRegion" || code == "AccessDenied";
}

}  // namespace

std::chrono::nanoseconds retryDelay(int attempt, double u) {
  using namespace std::chrono;
  constexpr nanoseconds unit = milliseconds(200);
  constexpr nanoseconds cap = seconds(1);
  nanoseconds d = cap;
  if (attempt < 30) d = std::min<nanoseconds>(cap, unit * (int64_t{1} << attempt));
  u = std::clamp(u, 0.0, 1.0);
  return d - duration_cast<nanoseconds>(duration<double, std::nano>(u * static_cast<double>(d.count())));
}

bool isRetryableCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "RequestError",  "RequestTimeout", "Throttling",     "ThrottlingException",   "RequestLimitExceeded",
      "RequestThrottled", "InternalError", "ExpiredToken", "ExpiredTokenException", "SlowDown",
      "SlowDownWrite", "SlowDownRead"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool isRetryableStatus(int status) {
  switch (status) {
    case 408: case 429: case 499: case 500: case 502: case 503: case 504: case 520: return true;
    default: return false;
  }
}

bool isRequestErrorRetryable(const base::Context& ctx, const base::Error& err) {
  if (!err) return false;
  const auto* te = err.as<httpc::TransportError>();
  // Not sent, the store left a request unanswered moments ago: another
  // try would fail the same way until the cool-down ends.
  if (te && te->unanswered) return false;
  bool cancelOrDeadline = err.is(base::errCanceled()) || err.is(base::errDeadlineExceeded()) ||
                          (te && te->timeout);
  // A timeout of our own while the caller still waits: try again.
  if (cancelOrDeadline) return !ctx.done();
  if (te && te->unknownAuthority) return false;
  if (httpc::isUnknownAuthorityError(err)) return false;
  // A plain-HTTP server behind an https endpoint.
  if (err.text().find("server gave HTTP response to HTTPS client") != std::string::npos) return false;
  if (te && te->curlCode == 35 && te->message.find("wrong version number") != std::string::npos) return false;
  return true;
}

// One request sent to the store, counted for /metrics by method; no answer
// or a 5xx also counts as an error. Retries are requests of their own.
static void countStoreRequest(const std::string& method, bool failed) {
  auto& reg = metrics::Registry::global();
  const metrics::Labels labels = {{"method", method}};
  reg.counter("tessary_store_requests_total", "Requests sent to the object store (retries included), by method.",
              labels)
      .add();
  if (failed)
    reg.counter("tessary_store_errors_total", "Store requests that got no answer or a 5xx, by method.", labels).add();
}

// A call whose time budget ran out before a request could be sent; it
// reads like the transport's own timeouts.
static base::Error errCallTimedOut(const std::string& method, std::chrono::milliseconds budget) {
  httpc::TransportError te;
  te.curlCode = 28;  // CURLE_OPERATION_TIMEDOUT
  te.message = "no time left of the " + std::to_string(budget.count()) + " ms for the call";
  te.timeout = true;
  std::string text = "store " + method + ": " + te.message;
  return base::Error::WithPayload(std::move(text), std::move(te), base::Code::kUnavailable);
}

double ClientImpl::jitter() {
  std::lock_guard lk(randMu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
}

namespace {

// A small replayable body is signed with its digest rather than streamed
// aws-chunked (see kHashFirstMaxBytes); over TLS it goes unsigned either way.
base::Error hashSmallBody(RequestMetadata& meta, base::SeekableReader* seekable, bool secure) {
  if (!meta.streamSha256 || !seekable || secure || meta.contentLength <= 0 ||
      meta.contentLength > kHashFirstMaxBytes || !meta.contentSHA256Hex.empty())
    return {};
  auto digest = payloadSha256Hex(*seekable, meta.contentLength);
  if (!digest) return digest.error();
  meta.contentSHA256Hex = std::move(*digest);
  meta.streamSha256 = false;
  return {};
}

// A request that got no answer: tried again when the failure may pass and
// the request may go twice (idempotent, or surely not acted on).
bool retriesTransportFailure(const base::Context& ctx, const base::Error& failure, const RequestMetadata& meta) {
  const auto* te = failure.as<httpc::TransportError>();
  const bool mayHaveActed = te == nullptr || te->requestSent;
  return isRequestErrorRetryable(ctx, failure) && (meta.idempotent || !mayHaveActed);
}

// The error a request that got no answer is reported with.
base::Error transportError(const base::Error& failure, const std::string& url) {
  if (httpc::isEOFError(failure) || failure.text().find("EOF") != std::string::npos)
    return base::Error::Wrapping("Connection closed by foreign host " + url + ". Retry again.", {failure});
  return failure;
}

}  // namespace

Exchange ClientImpl::executeMethod(const base::Context& ctx, const std::string& method, RequestMetadata meta) {
  if (auto e = ctx.err()) return {nullptr, e};

  // Only a body that can go back to its start may be sent again.
  auto* seekable = dynamic_cast<base::SeekableReader*>(meta.contentBody);
  bool replayable = meta.contentBody == nullptr || seekable != nullptr;
  int maxAttempts = replayable ? kMaxRetry : 1;
  if (auto e = hashSmallBody(meta, seekable, ep_.secure())) return {nullptr, e};

  // The call's time budget: no attempt starts after it, and each waits for
  // its answer only for what is left. Without it a store that stopped
  // answering held a request through ten attempts of a full timeout each
  // (measured: 97.8 s through a 100 s freeze with a 30 s timeout).
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> giveUpAt;
  if (callTimeout_.count() > 0) giveUpAt = Clock::now() + callTimeout_;

  const auto callStart = Clock::now();
  Exchange last;
  int sentCount = 0;
  // Whether any attempt got an answer, and where the last one went.
  bool answered = false;
  std::string lastUrl;
  // Every outcome carries the number of requests sent.
  auto done = [&](Exchange ex) {
    ex.attempts = sentCount;
    return ex;
  };
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    if (attempt > 0) {
      auto delay = retryDelay(attempt - 1, jitter());
      // Out of time: the last attempt's failure is the answer.
      if (giveUpAt && Clock::now() + delay >= *giveUpAt) break;
      TLOG_DEBUG("store: " + method + " " + meta.bucketName + "/" + meta.objectName + ": attempt " +
                 std::to_string(attempt + 1) + " after: " + base::Text(last.err));
      if (!ctx.sleepFor(delay)) return done({nullptr, ctx.err()});
    }

    if (seekable)
      if (auto e = seekable->seek(0)) return done({nullptr, e});

    auto built = newRequest(ctx, method, meta);
    if (!built) {
      const ErrorResponse* er = findErrorResponse(built.error());
      if (er && isRetryableCode(er->Code)) {
        last = {nullptr, built.error()};
        continue;
      }
      return done({nullptr, built.error()});
    }
    if (giveUpAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - Clock::now());
      if (left.count() <= 0) {
        // Spent before anything was sent (finding the bucket's region).
        if (!last.err) last = {nullptr, errCallTimedOut(method, callTimeout_)};
        break;
      }
      built->req.responseHeaderTimeout = left;
    }
    std::string url = built->req.url;
    lastUrl = url;
    ++sentCount;
    auto sent = transport_->roundTrip(std::move(built->req));
    const auto* notSent = sent ? nullptr : sent.error().as<httpc::TransportError>();
    if (notSent && notSent->unanswered)
      --sentCount;  // failed at once, nothing went to the store
    else
      countStoreRequest(method, !sent || (*sent)->status >= 500);
    if (!sent) {
      base::Error err = transportError(sent.error(), url);
      if (!retriesTransportFailure(ctx, sent.error(), meta)) return done({nullptr, err});
      last = {nullptr, err};
      continue;
    }
    answered = true;
    Attempt judged = judgeAnswer(
        std::make_unique<httpc::ResponseOwningBody>(std::move(*sent), std::move(built->bodyEncoder)), meta);
    if (!judged.retry) return done(std::move(judged.ex));
    last = std::move(judged.ex);
  }
  // Tried again and again without a single answer (connections refused)
  // until the call gave up: the store is taken as down, so that the next
  // call, of the same request or another, fails at once instead of
  // waiting a whole budget again.
  if (!answered && sentCount > 1 && !ctx.done() && last.err && last.err.as<httpc::TransportError>())
    transport_->noteUnanswered(lastUrl, callStart);
  return done(std::move(last));
}

ClientImpl::Attempt ClientImpl::judgeAnswer(std::unique_ptr<httpc::Response> resp, RequestMetadata& meta) {
  if (isSuccess(resp->status)) {
    if (!meta.expect200OKWithError) return {{std::move(resp), {}}};
    // The answer may be an error document even though the status is 200.
    auto body = readBody(resp->body(), kMaxErrorBody);
    if (!body) return {{nullptr, body.error()}};
    auto buffered = std::make_unique<BufferedResponse>(*resp, *body);
    resp.reset();
    if (auto doc = xml::parseError(*body)) {
      ErrorAnswer answer{buffered->status, buffered->statusText, buffered->headers, *body};
      ErrorResponse er = httpRespToErrorResponse(answer, meta.bucketName, meta.objectName);
      base::Error err = toError(er);
      return {{std::move(buffered), err}, isRetryableCode(er.Code)};
    }
    return {{std::move(buffered), {}}};
  }

  // An error answer: read it, convert it, keep it readable.
  auto body = readBody(resp->body(), kMaxErrorBody);
  std::string text = body ? *body : std::string();
  auto buffered = std::make_unique<BufferedResponse>(*resp, text);
  resp.reset();
  ErrorAnswer answer{buffered->status, buffered->statusText, buffered->headers, text};
  ErrorResponse er = httpRespToErrorResponse(answer, meta.bucketName, meta.objectName);
  base::Error err = toError(er);
  if (auto again = correctRegion(er, meta)) return {{std::move(buffered), err}, *again};
  const bool retry = isRetryableCode(er.Code) || isRetryableStatus(buffered->status);
  return {{std::move(buffered), err}, retry};
}

std::optional<bool> ClientImpl::correctRegion(const ErrorResponse& er, RequestMetadata& meta) {
  if (!region_.empty() || meta.locationRequest || !isRegionError(er.Code)) return std::nullopt;
  if (er.Region.empty()) return false;
  if (!meta.bucketName.empty()) {
    if (cachedLocation(meta.bucketName) == er.Region) return std::nullopt;
    TLOG_DEBUG("store: bucket " + meta.bucketName + " is in region " + er.Region + ", retrying");
    setCachedLocation(meta.bucketName, er.Region);
    meta.bucketLocation.clear();
    return true;
  }
  if (meta.bucketLocation == er.Region) return std::nullopt;
  meta.bucketLocation = er.Region;
  return true;
}

}  // namespace s3
