#include <gtest/gtest.h>

#include "s3/errors.h"

namespace {

s3::ErrorAnswer answer(int status, std::string body = {}, base::Headers h = {}) {
  return s3::ErrorAnswer{status, "", std::move(h), std::move(body)};
}

TEST(ErrorConversion, AnswersWithoutErrorDocument) {
  struct {
    const char* name;
    int status;
    std::string body;
    const char* object;
    const char* code;
    std::string message;
  } cases[] = {
      {"HEAD 404 of an object", 404, "", "k", "NoSuchKey", "The specified key does not exist."},
      {"HEAD 404 of the bucket", 404, "", "", "NoSuchBucket", "The specified bucket does not exist."},
      {"403", 403, "", "k", "AccessDenied", "Access Denied."},
      {"409", 409, "", "", "Conflict", "Bucket not empty."},
      {"412", 412, "", "k", "PreconditionFailed", "At least one of the pre-conditions you specified did not hold."},
      {"500 with text", 500, "upstream exploded", "k", "500 Internal Server Error", "upstream exploded"},
      {"503 empty", 503, "", "k", "503 Service Unavailable", "503 Service Unavailable"},
      {"502 long", 502, std::string(2000, 'x'), "k", "502 Bad Gateway", std::string(1024, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s3::httpRespToErrorResponse(answer(c.status, c.body), "bkt", c.object);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.BucketName, "bkt");
    EXPECT_EQ(r.Key, c.object);
  }
}

TEST(ErrorConversion, ErrorDocument) {
  auto r = s3::httpRespToErrorResponse(
      answer(404,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code><Message>gone</Message>"
             "<BucketName>b</BucketName><Key>a b</Key><RequestId>tx1</RequestId><HostId>h1</HostId></Error>",
             [] {
               base::Headers h;
               h.set("Server", "Ceph Object Gateway");
               return h;
             }()),
      "bkt", "k");
  EXPECT_EQ(r.Code, "NoSuchKey");
  EXPECT_EQ(r.Message, "gone");
  EXPECT_EQ(r.BucketName, "b");
  EXPECT_EQ(r.Key, "a b");
  EXPECT_EQ(r.RequestID, "tx1");
  EXPECT_EQ(r.HostID, "h1");
  EXPECT_EQ(r.Server, "Ceph Object Gateway");
  EXPECT_EQ(r.StatusCode, 404);
}

TEST(ErrorConversion, HeaderOverridesAndRegion) {
  base::Headers h;
  h.set("X-Velmo-Error-Code", "SlowDown");
  h.set("x-velmo-error-desc", "\"Please reduce your request rate\"");
  h.set("x-amz-request-id", "req-7");
  h.set("x-amz-id-2", "host-7");
  h.set("x-amz-bucket-region", "eu-central-1");
  auto r = s3::httpRespToErrorResponse(answer(503, "", h), "b", "k");
  EXPECT_EQ(r.Code, "SlowDown");
  EXPECT_EQ(r.Message, "Please reduce your request rate");
  EXPECT_EQ(r.RequestID, "req-7");
  EXPECT_EQ(r.HostID, "host-7");
  EXPECT_EQ(r.Region, "eu-central-1");

  // The document's own IDs win over the headers.
  auto d = s3::httpRespToErrorResponse(
      answer(400, "<Error><Code>InvalidRegion</Code><Region>us-west-2</Region><RequestId>doc</RequestId></Error>", h),
      "b", "");
  EXPECT_EQ(d.Code, "SlowDown");  // the header code replaces the document's
  EXPECT_EQ(d.RequestID, "doc");
  EXPECT_EQ(d.Region, "us-west-2");

  auto region = s3::httpRespToErrorResponse(
      answer(400, "<Error><Code>InvalidRegion</Code><Message>x</Message><Region>us-west-2</Region></Error>"), "b", "");
  EXPECT_EQ(region.Message, "Region does not match, expecting region ‘us-west-2’.");
}

TEST(ErrorConversion, ErrorText) {
  s3::ErrorResponse r;
  r.Code = "NoSuchUpload";
  EXPECT_EQ(r.Error(),
            "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have "
            "been aborted or completed.");
  r.Code = "Teapot";
  EXPECT_EQ(r.Error(), "Error response code Teapot.");
  r.Message = "short and stout";
  EXPECT_EQ(r.Error(), "short and stout");
}

TEST(ErrorConversion, PayloadAccess) {
  s3::ErrorResponse r;
  r.Code = "NoSuchKey";
  r.StatusCode = 404;
  base::Error err = s3::toError(r);
  EXPECT_EQ(err.text(), "The specified key does not exist.");
  ASSERT_NE(s3::asErrorResponse(err), nullptr);
  EXPECT_EQ(s3::asErrorResponse(err)->Code, "NoSuchKey");

  base::Error wrapped = base::Wrap(base::Errorf("reading config"), err);
  EXPECT_EQ(s3::asErrorResponse(wrapped), nullptr);
  ASSERT_NE(s3::findErrorResponse(wrapped), nullptr);
  EXPECT_EQ(s3::findErrorResponse(wrapped)->StatusCode, 404);
  EXPECT_EQ(s3::findErrorResponse(base::Errorf("plain")), nullptr);
}

}  // namespace
