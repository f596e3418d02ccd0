// Signature Version 4 against the published AWS vectors: the SigV4 test
// suite (get-vanilla and friends), the S3 API reference examples (GET with
// a range, the streamed PUT in 64 KiB chunks, the presigned GET).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"

#include "base/io.h"
#include "s3/signer.h"
#include "s3/streaming.h"

namespace {

using namespace std::chrono;
using s3::sigv4::Credentials;
using s3::sigv4::Request;

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kS3Doc{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const base::TimePoint kSuiteTime = sys_days{2015y / 8 / 30} + 12h + 36min;
const base::TimePoint kS3Time = sys_days{2013y / 5 / 24};

TEST(SigV4, TestSuiteVectors) {
  struct Case {
    const char* name;
    const char* method;
    const char* query;
    const char* signature;
  } cases[] = {
      {"get-vanilla", "GET", "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla", "POST", "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{c.method, "example.amazonaws.com", "/", c.query, {}};
    auto s = s3::sigv4::signV4(req, kSuite, "us-east-1", s3::sigv4::kEmptySHA256, kSuiteTime, "service");
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(req.headers.get("Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders=host;x-amz-date, Signature=") +
                  c.signature);
  }
}

TEST(SigV4, GetVanillaIntermediateTexts) {
  Request req{"GET", "example.amazonaws.com", "/", "", {}};
  auto s = s3::sigv4::signV4(req, kSuite, "us-east-1", s3::sigv4::kEmptySHA256, kSuiteTime, "service");
  EXPECT_EQ(s.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SigV4, S3GetObjectWithRange) {
  Request req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {}};
  req.headers.set("Range", "bytes=0-9");
  req.headers.set("x-amz-content-sha256", std::string(s3::sigv4::kEmptySHA256));
  // User-Agent is never signed.
  req.headers.set("User-Agent", "Velmo (linux; amd64) velmo-sdk/v7.0.95");
  auto s = s3::sigv4::signV4(req, kS3Doc, "us-east-1", s3::sigv4::kEmptySHA256, kS3Time);
  EXPECT_EQ(s.signedHeaders, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, StreamingSeedAndChunkSignatures) {
  Request req{"PUT", "s3.amazonaws.com", "/examplebucket/chunkObject.txt", "", {}};
  req.headers.set("Content-Encoding", "aws-chunked");
  req.headers.set("Content-Length", "66824");
  req.headers.set("x-amz-content-sha256", std::string(s3::sigv4::kStreamingPayload));
  req.headers.set("x-amz-decoded-content-length", "66560");
  req.headers.set("x-amz-storage-class", "REDUCED_REDUNDANCY");
  auto seed = s3::sigv4::signV4(req, kS3Doc, "us-east-1", s3::sigv4::kStreamingPayload, kS3Time);
  EXPECT_EQ(seed.signature, "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");

  const std::string data(66560, 'a');
  base::StringReader src(data);
  // The documented example uses 64 KiB chunks.
  s3::ChunkedSigningReader encoder(
      src, static_cast<int64_t>(data.size()),
      s3::sigv4::ChunkSigner(seed.signingKey, "20130524T000000Z", seed.scope, seed.signature), 65536);
  auto body = base::readAll(encoder);
  ASSERT_TRUE(body.has_value());

  std::string want = "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                     std::string(65536, 'a') +
                     "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                     std::string(1024, 'a') +
                     "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  EXPECT_EQ(*body, want);
  EXPECT_EQ(body->size(), 66824u);
  EXPECT_EQ(s3::streamingEncodedLength(66560, 65536), 66824);
}

TEST(SigV4, StreamingEncodedLengthMatchesTheEncoding) {
  constexpr int64_t c = s3::kStreamingChunkSize;
  for (int64_t n : {int64_t{1}, c - 1, c, c + 1, 3 * c, 3 * c + 200000}) {
    SCOPED_TRACE(n);
    std::string data(static_cast<size_t>(n), 'x');
    base::StringReader src(data);
    s3::ChunkedSigningReader encoder(src, n, s3::sigv4::ChunkSigner("k", "d", "s", "seed"));
    auto body = base::readAll(encoder);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(static_cast<int64_t>(body->size()), s3::streamingEncodedLength(n));
  }
}

TEST(SigV4, StreamingSourceEndingEarlyFails) {
  std::string data(1000, 'x');
  base::StringReader src(data);
  s3::ChunkedSigningReader encoder(src, 5000, s3::sigv4::ChunkSigner("k", "d", "s", "seed"));
  auto body = base::readAll(encoder);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is(base::errUnexpectedEOF()));
}

// A source that fails after `good` bytes.
class FailingSource final : public base::Reader {
 public:
  explicit FailingSource(size_t good) : good_(good) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (good_ == 0) return base::Fail(base::Errorf("disk gone"));
    size_t k = std::min(n, good_);
    std::memset(buf, 'x', k);
    good_ -= k;
    return k;
  }

 private:
  size_t good_;
};

TEST(SigV4, StreamingSourceFailingOrAbandonedMidway) {
  {
    FailingSource src(3 * 65536 + 10);
    s3::ChunkedSigningReader encoder(src, 8 * 65536, s3::sigv4::ChunkSigner("k", "d", "s", "seed"));
    auto body = base::readAll(encoder);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text(), "disk gone");
  }
  // The reader goes away after one read, with chunks signed ahead of it:
  // its thread stops (the destructor returns).
  std::string data(64 * 65536, 'y');
  base::StringReader src(data);
  auto encoder = std::make_unique<s3::ChunkedSigningReader>(src, static_cast<int64_t>(data.size()),
                                                           s3::sigv4::ChunkSigner("k", "d", "s", "seed"));
  char buf[100];
  ASSERT_TRUE(encoder->read(buf, sizeof buf).has_value());
  EXPECT_EQ(std::string_view(buf, 6), "40000;");  // 256 KiB
  encoder.reset();
}

TEST(SigV4, PresignedGetObject) {
  Request req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {}};
  s3::sigv4::Signature s;
  std::string query = s3::sigv4::preSignV4(req, kS3Doc, "us-east-1", 86400, kS3Time, &s);
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
            "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
}

TEST(SigV4, PresignKeepsCallerQueryAndSignatureLast) {
  Request req{"GET", "127.0.0.1:9000", "/b/k", "response-content-type=text%2Fplain", {}};
  std::string query = s3::sigv4::preSignV4(req, kS3Doc, "us-east-1", 60, kS3Time);
  EXPECT_EQ(query.find("X-Amz-Algorithm="), 0u);
  EXPECT_NE(query.find("&X-Amz-SignedHeaders=host&response-content-type=text%2Fplain&X-Amz-Signature="),
            std::string::npos)
      << query;
}

// The derivation the signing key stands for, computed here from its
// definition, without the cache.
std::string derivedKey(const std::string& secret, const std::string& day, const std::string& region,
                       const std::string& service) {
  std::string k = base::hmacSha256("AWS4" + secret, day);
  k = base::hmacSha256(k, region);
  k = base::hmacSha256(k, service);
  return base::hmacSha256(k, "aws4_request");
}

TEST(SigV4, SigningKeyOfThePublishedExample) {
  // AWS's documented derivation example (secret, 20150830, us-east-1, iam).
  auto key = s3::sigv4::signingKey(kSuite.secretKey, kSuiteTime, "us-east-1", "iam");
  EXPECT_EQ(base::hexEncode(key), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// Keys are kept per secret, day, region and service: asking in any order,
// from many threads, across midnight, always gives the key of exactly that
// combination, and the published vectors still come out.
TEST(SigV4, CachedSigningKeysNeverMixCombinations) {
  const base::TimePoint beforeMidnight = sys_days{2015y / 8 / 30} + 23h + 59min + 59s;
  const base::TimePoint afterMidnight = beforeMidnight + 1s;
  struct Ask {
    std::string secret;
    base::TimePoint t;
    std::string day, region, service;
  };
  const std::vector<Ask> asks = {
      {kSuite.secretKey, beforeMidnight, "20150830", "us-east-1", "service"},
      {kSuite.secretKey, afterMidnight, "20150831", "us-east-1", "service"},
      {kSuite.secretKey, afterMidnight, "20150831", "eu-west-1", "service"},
      {kSuite.secretKey, afterMidnight, "20150831", "us-east-1", "s3"},
      {kS3Doc.secretKey, afterMidnight, "20150831", "us-east-1", "s3"},
      {"", afterMidnight, "20150831", "us-east-1", "s3"},
      // A secret that is a prefix of another, and one that differs late.
      {"wJalrXUtnFEMI", afterMidnight, "20150831", "us-east-1", "s3"},
      {kSuite.secretKey + "X", afterMidnight, "20150831", "us-east-1", "s3"},
  };
  std::vector<std::string> want;
  for (const auto& a : asks) want.push_back(derivedKey(a.secret, a.day, a.region, a.service));
  for (size_t i = 0; i < want.size(); ++i)
    for (size_t j = i + 1; j < want.size(); ++j) ASSERT_NE(want[i], want[j]) << i << " " << j;

  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each thread walks the list from its own start, so that what it
        // asked last is rarely what it asks next.
        const size_t i = static_cast<size_t>(t * 3 + round * 5) % asks.size();
        const auto& a = asks[i];
        if (s3::sigv4::signingKey(a.secret, a.t, a.region, a.service) != want[i]) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);

  // A signature either side of midnight uses that day's key and scope.
  Request req{"GET", "example.amazonaws.com", "/", "", {}};
  auto before = s3::sigv4::signV4(req, kSuite, "us-east-1", s3::sigv4::kEmptySHA256, beforeMidnight, "service");
  auto after = s3::sigv4::signV4(req, kSuite, "us-east-1", s3::sigv4::kEmptySHA256, afterMidnight, "service");
  EXPECT_EQ(before.signingKey, want[0]);
  EXPECT_EQ(after.signingKey, want[1]);
  EXPECT_EQ(after.scope, "20150831/us-east-1/service/aws4_request");
  EXPECT_EQ(after.signature, base::hexEncode(base::hmacSha256(want[1], after.stringToSign)));
  // And the published vector again, after all of that was cached.
  auto vanilla = s3::sigv4::signV4(req, kSuite, "us-east-1", s3::sigv4::kEmptySHA256, kSuiteTime, "service");
  EXPECT_EQ(vanilla.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The presigned query is built in canonical order directly; it must be the
// order the canonical form gives for every caller query, and the signature
// the one of the generic signing over that query.
TEST(SigV4, PresignedQueryIsCanonicalForAnyCallerQuery) {
  const Credentials withToken{"AKIAIOSFODNN7EXAMPLE", kS3Doc.secretKey, "token/with+odd=chars"};
  const char* queries[] = {
      "",
      "&",
      "uploadId=abc&partNumber=3",
      "response-content-disposition=attachment%3B%20filename%3D%22a.bin%22",
      "a=2&a=1&A=0",
      "flag&x-id=GetObject",
      "X-Amz-Date=19700101T000000Z",
      "zz=last&&X-Amz-Zeta=1&X-Amz-A=0",
  };
  for (const auto* cred : {&kS3Doc, &withToken}) {
    for (const char* q : queries) {
      SCOPED_TRACE(std::string(q) + (cred->sessionToken.empty() ? "" : " (session token)"));
      Request req{"GET", "127.0.0.1:7480", "/bucket/some%20key", q, {}};
      s3::sigv4::Signature s;
      std::string query = s3::sigv4::preSignV4(req, *cred, "us-east-1", 3600, kS3Time, &s);
      const auto last = query.rfind("&X-Amz-Signature=");
      ASSERT_NE(last, std::string::npos);
      const std::string signedPart = query.substr(0, last);
      EXPECT_EQ(s3::sigv4::canonicalQuery(signedPart), signedPart);
      EXPECT_EQ(query.substr(last + 17), s.signature);
      // The generic path over the same query gives the same signature.
      Request again = req;
      again.query = signedPart;
      auto generic = s3::sigv4::sign(again, *cred, "us-east-1", "s3", s3::sigv4::kUnsignedPayload, kS3Time);
      EXPECT_EQ(generic.signature, s.signature);
      EXPECT_EQ(generic.canonicalRequest, s.canonicalRequest);
      if (!cred->sessionToken.empty()) {
        EXPECT_NE(signedPart.find("X-Amz-Security-Token=token%2Fwith%2Bodd%3Dchars"), std::string::npos);
      }
    }
  }
}

TEST(SigV4, PresignWithSignedRangeHeader) {
  // A signed header beside host changes X-Amz-SignedHeaders ("host;range",
  // the ";" encoded) and the canonical headers.
  Request req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {}};
  req.headers.set("Range", "bytes=0-9");
  s3::sigv4::Signature s;
  std::string query = s3::sigv4::preSignV4(req, kS3Doc, "us-east-1", 86400, kS3Time, &s);
  EXPECT_NE(query.find("&X-Amz-SignedHeaders=host%3Brange&X-Amz-Signature="), std::string::npos) << query;
  EXPECT_NE(s.canonicalRequest.find("\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n\nhost;range\n"),
            std::string::npos);
}

}  // namespace
