// Fault injection against a scripted loopback server: retries and their
// waits, bodies that cannot be replayed, dropped connections, error
// documents inside 200 answers, region correction, listing faults.
#include <atomic>
#include <chrono>
#include <mutex>

#include "fixture.h"
#include "base/strings.h"
#include "s3/errors.h"
#include "s3/streaming.h"
#include "support/loopback_server.h"

namespace {

using namespace std::chrono;
using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::LoopbackServer;

std::shared_ptr<s3::ClientImpl> fakeClient(const LoopbackServer& server, std::string region = "us-east-1") {
  s3::Options opts;
  opts.accessKey = "fake-access";
  opts.secretKey = "fake-secret";
  opts.region = std::move(region);
  auto c = s3::New("127.0.0.1:" + std::to_string(server.port()), &opts);
  EXPECT_TRUE(c.has_value());
  return std::static_pointer_cast<s3::ClientImpl>(*c);
}

LoopbackResponse objectAnswer(std::string body) {
  LoopbackResponse r = LoopbackResponse::Text(200, std::move(body));
  r.headers.set("ETag", "\"0123456789abcdef0123456789abcdef\"");
  r.headers.set("Last-Modified", "Tue, 07 May 2024 10:00:00 GMT");
  return r;
}

LoopbackResponse errorDoc(int status, const std::string& code, const std::string& extra = "") {
  return LoopbackResponse::Text(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                                            "</Code><Message>scripted</Message>" + extra + "</Error>");
}

// The data of an aws-chunked body (signatures are checked by the real store).
std::string decodeAwsChunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(at, body.find(';', at) - at), nullptr, 16);
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
    if (n == 0) break;
  }
  return out;
}

base::Context bg() { return base::Context::Background(); }

TEST(Faults, ServiceUnavailableIsTriedTenTimesWithinTheBackoffCaps) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::Text(503, ""); });
  auto c = fakeClient(server);
  auto start = steady_clock::now();
  auto st = c->StatObject(bg(), "bucket", "key", {});
  auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(s3::asErrorResponse(st.error())->Code, "503 Service Unavailable");
  EXPECT_EQ(server.requestCount(), 10);
  // Nine waits of at most 200, 400, 800 ms and then 1 s each.
  EXPECT_LE(elapsed, milliseconds(200 + 400 + 800 + 6 * 1000 + 1000));
}

TEST(Faults, CancelledContextEndsTheBackoff) {
  LoopbackServer server([](const LoopbackRequest&) { return errorDoc(503, "SlowDown"); });
  auto c = fakeClient(server);
  auto ctx = base::Context::WithTimeout(bg(), milliseconds(500));
  auto start = steady_clock::now();
  auto st = c->GetObject(ctx, "bucket", "key", {});
  ASSERT_TRUE(st.has_value());
  char buf[8];
  auto n = (*st)->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is(base::errDeadlineExceeded())) << n.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_LT(server.requestCount(), 10);

  // A context that is already done sends nothing.
  int before = server.requestCount();
  auto done = base::Context::WithCancel(bg());
  done.cancel();
  auto none = c->StatObject(done, "bucket", "key", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(base::errCanceled()));
  EXPECT_EQ(server.requestCount(), before);
}

TEST(Faults, NoSuchKeyIsNotRetried) {
  LoopbackServer server([](const LoopbackRequest&) { return errorDoc(404, "NoSuchKey"); });
  auto c = fakeClient(server);
  auto obj = c->GetObject(bg(), "bucket", "key", {});
  char buf[8];
  auto n = (*obj)->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(s3::asErrorResponse(n.error())->Code, "NoSuchKey");
  EXPECT_EQ(server.requestCount(), 1);
}

TEST(Faults, OnlyReplayableBodiesAreSentAgain) {
  std::mutex mu;
  std::vector<std::string> bodies, payloadHashes;
  std::atomic<int> failuresLeft{2};
  LoopbackServer server([&](const LoopbackRequest& req) {
    std::lock_guard lk(mu);
    const bool chunked = req.headers.get("Content-Encoding") == "aws-chunked";
    bodies.push_back(chunked ? decodeAwsChunked(req.body) : req.body);
    payloadHashes.push_back(req.headers.get("X-Amz-Content-Sha256"));
    if (failuresLeft.fetch_sub(1) > 0) return errorDoc(503, "SlowDown");
    return objectAnswer("");
  });
  auto c = fakeClient(server);
  const std::string data = s3test::Generator::bytes(150000);

  // A plain stream: one attempt only.
  s3test::Generator stream(150000);
  auto once = c->PutObject(bg(), "bucket", "stream", stream, 150000, {});
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(s3::asErrorResponse(once.error())->Code, "SlowDown");
  EXPECT_EQ(server.requestCount(), 1);
  {
    // Read once, so streamed with chunk signatures.
    std::lock_guard lk(mu);
    EXPECT_EQ(payloadHashes.at(0), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    EXPECT_EQ(bodies.at(0), data);
    bodies.clear();
    payloadHashes.clear();
  }

  // A seekable source: replayed from its start until it goes through, each
  // time signed with the digest it was hashed to once, before the first.
  base::StringReader seekable(data);
  auto replayed = c->PutObject(bg(), "bucket", "seekable", seekable, 150000, {});
  ASSERT_TRUE(replayed.has_value()) << replayed.error().text();
  EXPECT_EQ(replayed->ETag, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(server.requestCount(), 3);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& b : bodies) EXPECT_EQ(b, data);
    for (const auto& h : payloadHashes) EXPECT_EQ(h, base::sha256Hex(data));
    bodies.clear();
    payloadHashes.clear();
  }

  // A seekable source too large to hash before sending: streamed with chunk
  // signatures as it is read, and replayed all the same.
  failuresLeft = 1;
  const int64_t large = s3::kHashFirstMaxBytes + 1;
  const std::string largeData = s3test::Generator::bytes(large);
  base::StringReader largeSource(largeData);
  s3::PutObjectOptions onePut;
  onePut.DisableMultipart = true;
  auto streamed = c->PutObject(bg(), "bucket", "large", largeSource, large, onePut);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
  EXPECT_EQ(server.requestCount(), 5);
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_TRUE(b == largeData);
  for (const auto& h : payloadHashes) EXPECT_EQ(h, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
}

TEST(Faults, ConnectionClosedWithoutAnswer) {
  std::atomic<int> drops{2};
  LoopbackServer server([&](const LoopbackRequest& req) {
    LoopbackResponse r = objectAnswer("payload");
    if (req.method == "PUT" || drops.fetch_sub(1) > 0) r.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
    return r;
  });
  auto c = fakeClient(server);

  // GET has no body: it is retried and succeeds.
  auto obj = c->GetObject(bg(), "bucket", "key", {});
  auto body = base::readAll(**obj);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "payload");
  EXPECT_EQ(server.requestCount(), 3);

  // A PUT of a plain stream meets the closed connection once.
  s3test::Generator stream(10);
  auto put = c->PutObject(bg(), "bucket", "k", stream, 10, {});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(),
            "Connection closed by foreign host http://127.0.0.1:" + std::to_string(server.port()) +
                "/bucket/k. Retry again.");
  EXPECT_NE(put.error().as<httpc::TransportError>(), nullptr);
}

TEST(Faults, ConnectionDroppedMidBody) {
  LoopbackServer server([](const LoopbackRequest&) {
    LoopbackResponse r = objectAnswer(std::string(100000, 'd'));
    r.fault = LoopbackResponse::Fault::CloseMidBody;
    r.closeAfterBytes = 1000;
    return r;
  });
  auto c = fakeClient(server);
  auto obj = c->GetObject(bg(), "bucket", "key", {});
  auto body = base::readAll(**obj);
  ASSERT_FALSE(body.has_value());
  char buf[8];
  auto again = (*obj)->read(buf, sizeof buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), body.error());  // the first failure stays
}

TEST(Faults, CompletionAnsweredWithAnErrorDocument) {
  std::atomic<int> completions{0};
  LoopbackServer server([&](const LoopbackRequest& req) {
    if (req.query().find("uploadId=u1") == std::string::npos) return errorDoc(400, "Unexpected");
    // First a retryable error inside a 200, then a final one.
    int n = ++completions;
    return errorDoc(200, n == 1 ? "InternalError" : "InvalidPart");
  });
  auto c = fakeClient(server);
  auto done = c->CompleteMultipartUpload(bg(), "bucket", "key", "u1", {{1, "etag", "", "", "", "", ""}}, {});
  ASSERT_FALSE(done.has_value());
  const s3::ErrorResponse* er = s3::asErrorResponse(done.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->Code, "InvalidPart");
  EXPECT_EQ(er->StatusCode, 200);
  EXPECT_EQ(completions.load(), 2);
}

TEST(Faults, AccessDeniedNamingAnotherRegionIsRetriedOnce) {
  std::atomic<int> locations{0}, objects{0}, wrongRegion{0};
  LoopbackServer server([&](const LoopbackRequest& req) {
    if (req.query() == "location=") {
      ++locations;
      return LoopbackResponse::Text(200, "<LocationConstraint>us-east-1</LocationConstraint>");
    }
    ++objects;
    if (req.headers.get("Authorization").find("/eu-central-1/s3/aws4_request") != std::string::npos)
      return objectAnswer("regional");
    ++wrongRegion;
    return errorDoc(403, "AccessDenied", "<Region>eu-central-1</Region>");
  });
  auto c = fakeClient(server, "");
  for (int i = 0; i < 2; ++i) {
    auto obj = c->GetObject(bg(), "bucket", "key", {});
    auto body = base::readAll(**obj);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(*body, "regional");
  }
  EXPECT_EQ(locations.load(), 1);
  EXPECT_EQ(wrongRegion.load(), 1);
  EXPECT_EQ(objects.load(), 3);
  EXPECT_EQ(c->cachedLocation("bucket"), "eu-central-1");
}

TEST(Faults, AccessDeniedWithoutRegionIsFinal) {
  LoopbackServer server([&](const LoopbackRequest&) { return errorDoc(403, "AccessDenied"); });
  auto c = fakeClient(server, "");
  auto st = c->GetObject(bg(), "bucket", "key", {});
  char buf[4];
  auto n = (*st)->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(s3::asErrorResponse(n.error())->Code, "AccessDenied");
  // One location lookup (AccessDenied there means us-east-1) and one GET.
  EXPECT_EQ(server.requestCount(), 2);
}

TEST(Faults, Listings) {
  std::atomic<int> pages{0};
  std::atomic<bool> buggy{false};
  LoopbackServer server([&](const LoopbackRequest&) {
    ++pages;
    return LoopbackResponse::Text(
        200, std::string("<ListBucketResult><IsTruncated>true</IsTruncated><EncodingType>url</EncodingType>") +
                 (buggy ? "" : "<NextContinuationToken>t") + (buggy ? "" : std::to_string(pages.load())) +
                 (buggy ? "" : "</NextContinuationToken>") +
                 "<Contents><Key>p/a%20b</Key><Size>1</Size><ETag>&quot;e&quot;</ETag>"
                 "<LastModified>2024-05-07T10:00:00.000Z</LastModified></Contents>"
                 "<Contents><Key>p/c</Key><Size>2</Size></Contents></ListBucketResult>");
  });
  auto c = fakeClient(server);
  {
    // The consumer stops after the first record: no further page is asked.
    auto lister = c->ListObjects(bg(), "bucket", {"p/", true, false, {}});
    auto first = lister->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Key, "p/a b");
    EXPECT_EQ(first->ETag, "e");
  }
  EXPECT_EQ(pages.load(), 1);

  buggy = true;
  auto lister = c->ListObjects(bg(), "bucket", {"p/", true, false, {}});
  std::vector<std::string> keys;
  base::Error err;
  while (auto o = lister->next()) {
    if (o->Err) {
      err = o->Err;
      break;
    }
    keys.push_back(o->Key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a b", "p/c"}));
  EXPECT_EQ(err.text(), "listObjectsV2 is truncated without continuationToken, http://127.0.0.1:" +
                            std::to_string(server.port()) + " S3 server is buggy");
  EXPECT_FALSE(lister->next().has_value());
}

// The completion's first answer is lost after the store completed the
// upload; the retry finds no upload (RGW answers NoSuchKey for a finished
// one). The object is there with this upload's ETag, so the upload
// succeeded; an object with another ETag (another upload) is not taken.
TEST(Faults, RetriedCompletionWhoseAnswerWasLostSucceeds) {
  const std::string partETag = "0123456789abcdef0123456789abcdef";
  // MD5 of the one part's binary MD5, "-1".
  std::string digest;
  for (size_t i = 0; i < partETag.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(partETag.substr(i, 2), nullptr, 16)));
  const std::string objectETag = base::hexEncode(base::md5(digest)) + "-1";
  for (const char* gone : {"NoSuchUpload", "NoSuchKey"}) {
    for (bool ours : {true, false}) {
      std::atomic<int> completions{0};
      LoopbackServer server([&](const LoopbackRequest& req) {
        if (req.method == "POST") {
          if (completions.fetch_add(1) == 0) {
            LoopbackResponse lost;
            lost.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
            return lost;
          }
          return errorDoc(404, gone);
        }
        LoopbackResponse head = objectAnswer("");
        head.headers.set("ETag", "\"" + (ours ? objectETag : std::string("ffffffffffffffffffffffffffffffff-1")) + "\"");
        head.headers.set("Content-Length", "7");
        head.body.clear();
        return head;
      });
      auto c = fakeClient(server);
      auto info = c->CompleteMultipartUpload(bg(), "bucket", "key", "upload-1", {{1, partETag, "", "", "", "", ""}}, {});
      EXPECT_EQ(completions, 2) << gone;
      if (ours) {
        ASSERT_TRUE(info) << gone << ": " << info.error().text();
        EXPECT_EQ(info->ETag, objectETag);
        EXPECT_EQ(info->Size, 7);
      } else {
        ASSERT_FALSE(info) << gone;
        EXPECT_EQ(s3::findErrorResponse(info.error())->Code, gone);
      }
    }
  }
}

// Creating an upload is not sent again once it may have reached the store:
// each request that arrives opens an upload, and one whose answer was lost
// would stay open where nobody sees it. A refused connection is retried.
TEST(Faults, LostUploadCreationIsNotSentAgain) {
  LoopbackServer server([](const LoopbackRequest&) {
    LoopbackResponse lost;
    lost.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
    return lost;
  });
  auto c = fakeClient(server);
  auto id = c->NewMultipartUpload(bg(), "bucket", "key", {});
  ASSERT_FALSE(id);
  EXPECT_EQ(server.requestCount(), 1);

  // Part uploads and completions may still be repeated.
  auto ctx = base::Context::WithTimeout(bg(), milliseconds(1500));
  auto part = c->PutObjectPart(ctx, "bucket", "key", "upload-1", 1, *base::StringReader::View("abc"), 3);
  ASSERT_FALSE(part);
  EXPECT_GE(server.requestCount(), 3);
}

// A stream uploaded in parts: each part goes to the store while the next
// is read. A part the store refuses stops the upload: it is aborted, never
// completed, and the stream is read at most one part beyond the refused one.
TEST(Faults, RefusedPartOfAStreamStopsTheUploadOnePartAhead) {
  constexpr int64_t kPart = 5 << 20;
  std::mutex mu;
  std::vector<std::string> seen;
  LoopbackServer server([&](const LoopbackRequest& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.method + " " + r.query());
    }
    if (r.method == "POST" && r.query() == "uploads=")
      return LoopbackResponse::Text(200, "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>key</Key>"
                                         "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
    if (r.method == "PUT" && r.query().find("partNumber=2&") != std::string::npos)
      return errorDoc(400, "InvalidDigest");
    if (r.method == "PUT") {
      LoopbackResponse ok = LoopbackResponse::Text(200, "");
      ok.headers.set("ETag", "\"0123456789abcdef0123456789abcdef\"");
      return ok;
    }
    return LoopbackResponse::Text(204, "");
  });
  auto c = fakeClient(server);

  // Counts what the upload read from the stream.
  class Counting final : public base::Reader {
   public:
    explicit Counting(base::Reader& r) : r_(r) {}
    base::Result<size_t> read(char* buf, size_t n) override {
      auto got = r_.read(buf, n);
      if (got) total += static_cast<int64_t>(*got);
      return got;
    }
    int64_t total = 0;

   private:
    base::Reader& r_;
  };
  s3test::Generator source(8 * kPart);
  Counting counted(source);
  s3::PutObjectOptions opts;
  opts.PartSize = kPart;
  auto info = c->PutObject(bg(), "bucket", "key", counted, 8 * kPart, opts);
  ASSERT_FALSE(info);
  const s3::ErrorResponse* er = s3::findErrorResponse(info.error());
  ASSERT_NE(er, nullptr) << info.error().text();
  EXPECT_EQ(er->Code, "InvalidDigest");
  EXPECT_LE(counted.total, 3 * kPart);
  std::lock_guard lk(mu);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "DELETE uploadId=up-1"), 1) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST uploadId=up-1"), 0);
}

}  // namespace
