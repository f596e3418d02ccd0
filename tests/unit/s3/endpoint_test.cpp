/*
 * Checks that endpoint strings are accepted or refused with an exact message, and that a parsed
 * endpoint, bucket, key and query join into the request URL. The checks of bucket and object names
 * return an error, so a true result there means the name was refused. The region is read from the
 * text of the host name alone.
 */
#include <gtest/gtest.h>

#include "s3/client.h"
#include "s3/endpoint.h"
#include "s3/errors.h"

namespace {

// A lone trailing slash is accepted, a longer path is not. An IPv6 address needs its brackets, so
// bare ::1 is refused. Port 70000 exceeds 65535, and a colon with no digits after it is refused as
// well.
TEST(Endpoint, Validation) {
  struct {
    const char* endpoint;
    const char* message;  // "" when accepted
  } cases[] = {
      {"127.0.0.1:7480", ""},
      {"localhost", ""},
      {"store.example.com:9000", ""},
      {"[::1]:9000", ""},
      {"myhost:9000/", ""},
      {"", "Endpoint url cannot be empty."},
      {"myhost:9000/data", "Endpoint url cannot have fully qualified paths."},
      {"myhost?x=1", "Endpoint url cannot have fully qualified paths."},
      {"my_host!:9000", "Endpoint: my_host! does not follow ip address or domain name standards."},
      {"-bad.example.com", "Endpoint: -bad.example.com does not follow ip address or domain name standards."},
      {"user@host", "Endpoint: user@host does not follow ip address or domain name standards."},
      {"::1", "Endpoint: ::1 does not follow ip address or domain name standards."},
      {"host:70000", "Endpoint url has an invalid port: host:70000"},
      {"host:", "Endpoint url has an invalid port: host:"},
      {"mybucket.s3.amazonaws.com", "Amazon S3 endpoint should be 's3.amazonaws.com'."},
      {"foo.googleapis.com", "Google Cloud Storage endpoint should be 'storage.googleapis.com'."},
  };
  s3::Options opts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = s3::New(c.endpoint, &opts);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().text();
      continue;
    }
    ASSERT_FALSE(client.has_value());
    // The result can be null for an error of another kind, so it is asserted before its fields are
    // read.
    const s3::ErrorResponse* er = s3::asErrorResponse(client.error());
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->Code, "InvalidArgument");
    EXPECT_EQ(er->Message, c.message);
    EXPECT_EQ(er->RequestID, "velmo");
    EXPECT_EQ(er->StatusCode, 400);
  }
  // Null options are refused with an error even for a good host, not replaced by defaults.
  auto none = s3::New("localhost", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no options provided");
}

// The port is dropped when it is the scheme's default (443 with https, 80 with http) and kept
// otherwise. A bucket without an object still ends in a slash, and query keys come out sorted:
// list-type before prefix.
TEST(Endpoint, TargetURL) {
  struct {
    const char* endpoint;
    bool secure;
    const char* bucket;
    const char* object;
    s3::QueryValues query;
    const char* want;
  } cases[] = {
      {"store:443", true, "b", "k", {}, "https://store/b/k"},
      {"store:9000", true, "b", "k", {}, "https://store:9000/b/k"},
      {"store:80", false, "b", "a b/c", {}, "http://store/b/a%20b/c"},
      {"[::1]:80", false, "b", "k", {}, "http://[::1]/b/k"},
      {"[::1]:9000", false, "b", "k", {}, "http://[::1]:9000/b/k"},
      {"store:9000", false, "b", "", {{"location", {""}}}, "http://store:9000/b/?location="},
      {"store:9000", false, "", "", {}, "http://store:9000/"},
      {"store:9000", false, "b", "", {{"prefix", {"x/y"}}, {"list-type", {"2"}}},
       "http://store:9000/b/?list-type=2&prefix=x%2Fy"},
  };
  for (const auto& c : cases) {
    auto ep = s3::parseEndpoint(c.endpoint, c.secure);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(s3::makeTargetURL(*ep, c.bucket, c.object, c.query), c.want);
  }
}

TEST(Endpoint, BucketNames) {
  // One over S3's limit of 63 characters. The table holds only its c_str pointer, so the string
  // must outlive the loop.
  const std::string tooLong(64, 'a');
  struct {
    const char* name;
    bool ok;
  } cases[] = {{"tessary", true},  {"my.bucket-1", true}, {"ab", false},          {"", false},
               {"a..b", false},    {"a.-b", false},       {"192.168.1.1", false}, {"-abc", false},
               {"abc/def", false}, {tooLong.c_str(), false}};
  for (const auto& c : cases) {
    auto e = s3::checkValidBucketName(c.name);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(s3::asErrorResponse(e)->Code, "InvalidBucketName");
    }
  }
  // An empty key and bytes that are not valid UTF-8 are refused; a properly encoded ü passes.
  EXPECT_TRUE(s3::checkValidObjectName(""));
  EXPECT_TRUE(s3::checkValidObjectName("\xff\xfe"));
  EXPECT_FALSE(s3::checkValidObjectName("ok/ü"));
}

TEST(Endpoint, RegionFromHost) {
  EXPECT_EQ(s3::regionFromHost("s3.eu-west-1.amazonaws.com"), "eu-west-1");
  // The dualstack label is skipped to reach the region; a host that carries no region gives an
  // empty string.
  EXPECT_EQ(s3::regionFromHost("s3.dualstack.us-east-2.amazonaws.com"), "us-east-2");
  EXPECT_EQ(s3::regionFromHost("s3.amazonaws.com"), "");
  EXPECT_EQ(s3::regionFromHost("127.0.0.1"), "");
}

}  // namespace
