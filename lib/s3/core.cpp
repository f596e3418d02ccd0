// Construction and request building (addressing, headers, signatures).
#include "s3/core.h"

#include <atomic>

#include <chrono>

#include "s3/encode.h"
#include "s3/errors.h"
#include "s3/streaming.h"

namespace s3 {

namespace {

// The preprocessor picks the name for the target platform, so it is fixed at build time; userAgent
// puts it into the header.
constexpr const char* osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// The string is built on the first call, which C++ makes thread-safe for a local static, and the
// returned reference stays valid afterwards.
const std::string& userAgent() {
  static const std::string ua = std::string("Velmo (") + osName() + "; " + archName() + ") velmo-sdk/v7.0.95";
  return ua;
}

// Null options and a bad endpoint are reported as errors before a client exists. The client must
// be owned by a shared_ptr, because ClientImpl derives from enable_shared_from_this.
base::Result<std::shared_ptr<Client>> New(const std::string& endpoint, const Options* opts) {
  if (!opts) return base::Fail(base::Errorf("no options provided"));
  auto ep = parseEndpoint(endpoint, opts->secure);
  if (!ep) return base::Fail(ep.error());
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(std::move(*ep), *opts));
}

ClientImpl::ClientImpl(Endpoint ep, const Options& opts)
    : ep_(std::move(ep)),
      cred_{opts.accessKey, opts.secretKey, opts.sessionToken},
      presignID_([] {
        static std::atomic<uint64_t> next{0};
        return ++next;
      }()),
      transport_(opts.transport),
      region_(opts.region.empty() ? regionFromHost(ep_.host) : opts.region),
      rand_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
  if (!transport_) transport_ = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  callTimeout_ = opts.callTimeout.count() > 0 ? opts.callTimeout : transport_->options().responseHeaderTimeout;
}

base::Result<BuiltRequest> ClientImpl::newRequest(const base::Context& ctx, const std::string& methodIn,
                                                  const RequestMetadata& meta) {
  std::string method = methodIn.empty() ? "POST" : methodIn;

  // Region: given, the bucket's, the client's, the host's, else us-east-1.
  std::string region = meta.bucketLocation;
  if (region.empty() && !meta.bucketName.empty()) {
    auto loc = getBucketLocation(ctx, meta.bucketName);
    if (!loc) return base::Fail(loc.error());
    region = *loc;
  }
  if (region.empty()) region = region_;
  if (region.empty()) region = regionFromHost(ep_.host);
  if (region.empty()) region = "us-east-1";

  sigv4::Request sr;
  sr.method = method;
  sr.host = ep_.authority();
  sr.path = "/";
  if (!meta.bucketName.empty()) sr.path += meta.bucketName + "/" + EncodePath(meta.objectName);
  sr.query = QueryEncode(meta.queryValues);
  auto now = meta.signedAt.value_or(std::chrono::system_clock::now());
  std::string base = ep_.scheme + "://" + sr.host + sr.path;

  BuiltRequest out;
  out.region = region;
  out.req.method = method;
  out.req.followRedirects = false;
  out.req.ctx = ctx;

  if (meta.presignURL && meta.expires != 0) {
    sr.headers = meta.extraPresignHeader;
    std::string query = sigv4::preSignV4(sr, cred_, region, meta.expires, now);
    out.req.url = base + "?" + query;
    return out;
  }

  out.req.url = sr.query.empty() ? base : base + "?" + sr.query;
  sr.headers.set("User-Agent", userAgent());
  for (const auto& [k, v] : meta.customHeader.entries()) sr.headers.add(k, v);
  if (!meta.contentMD5Base64.empty()) sr.headers.set("Content-Md5", meta.contentMD5Base64);

  bool hasBody = meta.contentBody != nullptr && meta.contentLength != 0;
  if (hasBody) {
    out.req.body = meta.contentBody;
    out.req.contentLength = meta.contentLength;
  }

  // Streamed signatures only over plain HTTP and only for a known, non-empty
  // length (the store refuses an empty aws-chunked body).
  bool streaming = meta.streamSha256 && !ep_.secure() && hasBody && meta.contentLength > 0;
  if (!streaming) {
    std::string hash = meta.contentSHA256Hex;
    if (hash.empty()) hash = hasBody ? std::string(sigv4::kUnsignedPayload) : std::string(sigv4::kEmptySHA256);
    sr.headers.set("X-Amz-Content-Sha256", hash);
    sigv4::signV4(sr, cred_, region, hash, now);
  } else {
    std::string encoding = sr.headers.get("Content-Encoding");
    sr.headers.set("Content-Encoding", encoding.empty() ? "aws-chunked" : "aws-chunked," + encoding);
    sr.headers.set("X-Amz-Content-Sha256", std::string(sigv4::kStreamingPayload));
    sr.headers.set("X-Amz-Decoded-Content-Length", std::to_string(meta.contentLength));
    auto seed = sigv4::signV4(sr, cred_, region, sigv4::kStreamingPayload, now);
    out.bodyEncoder = std::make_unique<ChunkedSigningReader>(
        *meta.contentBody, meta.contentLength,
        sigv4::ChunkSigner(seed.signingKey, base::formatAmzDate(now), seed.scope, seed.signature));
    out.req.body = out.bodyEncoder.get();
    out.req.contentLength = streamingEncodedLength(meta.contentLength);
  }
  out.req.headers = std::move(sr.headers);
  return out;
}

}  // namespace s3
