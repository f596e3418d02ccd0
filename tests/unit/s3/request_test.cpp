// Request building and the retry policy, without a network: the client has
// a fixed region, so no bucket-location lookup is sent.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "httpc/client.h"
#include "s3/core.h"
#include "s3/streaming.h"

namespace {

std::shared_ptr<s3::ClientImpl> client(const std::string& endpoint, bool secure) {
  s3::Options opts;
  opts.accessKey = "AKIAIOSFODNN7EXAMPLE";
  opts.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  opts.secure = secure;
  opts.region = "us-east-1";
  auto c = s3::New(endpoint, &opts);
  EXPECT_TRUE(c.has_value());
  return std::static_pointer_cast<s3::ClientImpl>(*c);
}

TEST(NewRequest, HeadersOfAPlainRequest) {
  auto c = client("127.0.0.1:7480", false);
  s3::RequestMetadata meta;
  meta.bucketName = "tessary";
  meta.objectName = "a b/c";
  meta.queryValues["versionId"] = {"x/y"};
  meta.contentSHA256Hex = std::string(s3::sigv4::kEmptySHA256);
  auto built = c->newRequest(base::Context::Background(), "", meta);
  ASSERT_TRUE(built.has_value());
  const auto& req = built->req;
  EXPECT_EQ(req.method, "POST");  // an empty method
  EXPECT_EQ(req.url, "http://127.0.0.1:7480/tessary/a%20b/c?versionId=x%2Fy");
  EXPECT_EQ(req.headers.get("User-Agent"), s3::userAgent());
  EXPECT_EQ(req.headers.get("X-Amz-Content-Sha256"), s3::sigv4::kEmptySHA256);
  std::string auth = req.headers.get("Authorization");
  EXPECT_EQ(auth.find("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/"), 0u) << auth;
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "),
            std::string::npos)
      << auth;
  EXPECT_EQ(req.body, nullptr);
}

TEST(NewRequest, UserAgentNamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(s3::userAgent(), "Velmo (linux; amd64) velmo-sdk/v7.0.95");
#else
  EXPECT_TRUE(s3::userAgent().starts_with("Velmo ("));
#endif
}

TEST(NewRequest, StreamingSignatureOverPlainHTTP) {
  auto c = client("127.0.0.1:7480", false);
  std::string data(100000, 'z');
  base::StringReader body(data);
  s3::RequestMetadata meta;
  meta.bucketName = "tessary";
  meta.objectName = "k";
  meta.customHeader.set("Content-Type", "application/octet-stream");
  meta.contentBody = &body;
  meta.contentLength = static_cast<int64_t>(data.size());
  meta.streamSha256 = true;
  auto built = c->newRequest(base::Context::Background(), "PUT", meta);
  ASSERT_TRUE(built.has_value());
  const auto& h = built->req.headers;
  EXPECT_EQ(h.get("X-Amz-Content-Sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  EXPECT_EQ(h.get("Content-Encoding"), "aws-chunked");
  EXPECT_EQ(h.get("X-Amz-Decoded-Content-Length"), "100000");
  EXPECT_EQ(built->req.contentLength, s3::streamingEncodedLength(100000));
  ASSERT_NE(built->bodyEncoder, nullptr);
  EXPECT_EQ(built->req.body, built->bodyEncoder.get());
  EXPECT_NE(h.get("Authorization")
                .find("SignedHeaders=content-encoding;content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-decoded-content-length,"),
            std::string::npos)
      << h.get("Authorization");
  auto encoded = base::readAll(*built->bodyEncoder);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(static_cast<int64_t>(encoded->size()), built->req.contentLength);
  EXPECT_TRUE(encoded->starts_with("186a0;chunk-signature="));  // one chunk: 100000 bytes
}

TEST(NewRequest, PayloadHashChoices) {
  struct {
    const char* name;
    bool secure;
    int64_t length;
    bool stream;
    const char* hash;
  } cases[] = {
      {"https body is never hashed", true, 10, true, "UNSIGNED-PAYLOAD"},
      {"empty body is signed plainly", false, 0, true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"unknown length cannot stream", false, -1, true, "UNSIGNED-PAYLOAD"},
      {"no streaming asked", false, 10, false, "UNSIGNED-PAYLOAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client("127.0.0.1:7480", c.secure);
    base::StringReader body(std::string(10, 'q'));
    s3::RequestMetadata meta;
    meta.bucketName = "tessary";
    meta.objectName = "k";
    meta.contentBody = &body;
    meta.contentLength = c.length;
    meta.streamSha256 = c.stream;
    auto built = cl->newRequest(base::Context::Background(), "PUT", meta);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->req.headers.get("X-Amz-Content-Sha256"), c.hash);
    EXPECT_FALSE(built->req.headers.has("Content-Encoding"));
    EXPECT_EQ(built->bodyEncoder, nullptr);
  }
}

TEST(NewRequest, Presign) {
  auto c = client("store.example.com:443", true);
  auto url = c->Presign(base::Context::Background(), "GET", "tessary", "dir/a b.bin", std::chrono::seconds(3600),
                        {{"response-content-disposition", {"attachment"}}}, {});
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(url->find("https://store.example.com/tessary/dir/a%20b.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256&"), 0u)
      << *url;
  EXPECT_NE(url->find("&X-Amz-Expires=3600&"), std::string::npos);
  EXPECT_NE(url->find("&X-Amz-SignedHeaders=host&response-content-disposition=attachment&X-Amz-Signature="),
            std::string::npos)
      << *url;

  struct {
    std::chrono::seconds expiry;
    const char* message;
  } refused[] = {{std::chrono::seconds(0), "Expires cannot be lesser than 1 second."},
                 {std::chrono::seconds(8 * 24 * 3600), "Expires cannot be greater than 7 days."}};
  for (const auto& r : refused) {
    auto bad = c->PresignedGetObject(base::Context::Background(), "tessary", "k", r.expiry, {});
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(s3::asErrorResponse(bad.error()), nullptr);
    EXPECT_EQ(s3::asErrorResponse(bad.error())->Code, "InvalidArgument");
    EXPECT_EQ(bad.error().text(), r.message);
  }
  auto noMethod = c->Presign(base::Context::Background(), "", "tessary", "k", std::chrono::seconds(60), {}, {});
  ASSERT_FALSE(noMethod.has_value());
  EXPECT_EQ(noMethod.error().text(), "method cannot be empty.");
  EXPECT_TRUE(c->PresignedGetObject(base::Context::Background(), "tessary", "k", std::chrono::seconds(604800), {}));
}

// Presigned URLs are remembered per thread for the second they name: what
// comes back is what signing gives in that second, and a URL of another
// key, bucket, method, expiry or client (another secret) is never given
// for the one asked.
TEST(NewRequest, PresignWithinOneSecondIsSignedForWhatWasAsked) {
  auto c = client("127.0.0.1:7480", false);
  s3::Options otherOpts;
  otherOpts.accessKey = "AKIAIOSFODNN7EXAMPLE";
  otherOpts.secretKey = "another secret of the same access key";
  otherOpts.region = "us-east-1";
  auto other = std::static_pointer_cast<s3::ClientImpl>(*s3::New("127.0.0.1:7480", &otherOpts));
  struct Ask {
    s3::ClientImpl* client;
    const char* method;
    const char* bucket;
    const char* key;
    int expiry;
  } asks[] = {
      {c.get(), "GET", "tessary", "a", 60},      {c.get(), "GET", "tessary", "b", 60},
      {c.get(), "GET", "tessary", "a", 61},      {c.get(), "HEAD", "tessary", "a", 60},
      {c.get(), "GET", "tessary-two", "a", 60},  {other.get(), "GET", "tessary", "a", 60},
      {c.get(), "GET", "tessary", "c", 60},      {c.get(), "GET", "tessary", "d", 60},
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<std::string> got;
    // Twice over, more asks than the memo holds: the second round answers
    // partly from it.
    for (int round = 0; round < 2; ++round) {
      for (const auto& a : asks) {
        auto url = a.client->Presign(base::Context::Background(), a.method, a.bucket, a.key,
                                     std::chrono::seconds(a.expiry), {}, {});
        ASSERT_TRUE(url.has_value()) << url.error().text();
        got.push_back(*url);
      }
    }
    if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) != second) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& a = asks[i % std::size(asks)];
      s3::RequestMetadata meta;
      meta.presignURL = true;
      meta.bucketName = a.bucket;
      meta.objectName = a.key;
      meta.expires = a.expiry;
      meta.signedAt = second;
      auto want = a.client->newRequest(base::Context::Background(), a.method, meta);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(got[i], want->req.url) << a.method << " " << a.bucket << "/" << a.key << " " << a.expiry;
    }
    for (size_t i = 0; i < std::size(asks); ++i)
      for (size_t j = i + 1; j < std::size(asks); ++j) EXPECT_NE(got[i], got[j]) << i << " " << j;
    return;
  }
  FAIL() << "every attempt crossed a second";
}

TEST(RetryPolicy, DelaysStayWithinTheirCaps) {
  using namespace std::chrono;
  const milliseconds caps[] = {200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms, 1000ms, 1000ms, 1000ms, 1000ms};
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(s3::retryDelay(n, 0.0), duration_cast<nanoseconds>(caps[n])) << n;
    EXPECT_EQ(s3::retryDelay(n, 0.5), duration_cast<nanoseconds>(caps[n]) / 2) << n;
    EXPECT_GT(s3::retryDelay(n, 0.999999), nanoseconds(0)) << n;
  }
  EXPECT_EQ(s3::retryDelay(100, 0.0), duration_cast<nanoseconds>(1s));
}

TEST(RetryPolicy, CodesAndStatuses) {
  for (const char* code : {"RequestTimeout", "SlowDown", "InternalError", "ExpiredToken", "Throttling"})
    EXPECT_TRUE(s3::isRetryableCode(code)) << code;
  for (const char* code : {"NoSuchKey", "AccessDenied", "SignatureDoesNotMatch", ""})
    EXPECT_FALSE(s3::isRetryableCode(code)) << code;
  for (int st : {408, 429, 499, 500, 502, 503, 504, 520}) EXPECT_TRUE(s3::isRetryableStatus(st)) << st;
  for (int st : {400, 403, 404, 405, 409, 412, 501}) EXPECT_FALSE(s3::isRetryableStatus(st)) << st;
}

TEST(RetryPolicy, TransportErrors) {
  auto live = base::Context::Background();
  auto done = base::Context::WithCancel(live);
  done.cancel();
  auto transport = [](httpc::TransportError te) { return base::Error::WithPayload(te.message, te); };

  EXPECT_TRUE(s3::isRequestErrorRetryable(live, transport({7, "Connection refused", false, false, false})));
  EXPECT_TRUE(s3::isRequestErrorRetryable(live, transport({52, "Empty reply from server", true, false, false})));
  EXPECT_TRUE(s3::isRequestErrorRetryable(live, transport({28, "Operation timed out", false, true, false})));
  EXPECT_FALSE(s3::isRequestErrorRetryable(done, transport({28, "Operation timed out", false, true, false})));
  EXPECT_FALSE(s3::isRequestErrorRetryable(done, base::errCanceled()));
  EXPECT_TRUE(s3::isRequestErrorRetryable(live, base::errDeadlineExceeded()));
  EXPECT_FALSE(s3::isRequestErrorRetryable(live, transport({60, "SSL certificate problem", false, false, true})));
  EXPECT_FALSE(s3::isRequestErrorRetryable(
      live, transport({35, "error:0A00010B:SSL routines::wrong version number", false, false, false})));
}

}  // namespace
