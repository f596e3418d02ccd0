// User metadata on the way in (option headers and their validation) and on
// the way out (ObjectInfo from answer headers).
#include <gtest/gtest.h>

#include "s3/errors.h"
#include "s3/object_info.h"
#include "s3/put_options.h"

namespace {

TEST(PutOptions, HeaderMapping) {
  s3::PutObjectOptions opts;
  opts.UserMetadata = {{"commit", "abc"},
                       {"hf-etag", "\"e\""},
                       {"X-Amz-Meta-Already", "1"},
                       {"x-amz-storage-class", "STANDARD"},
                       {"Cache-Control", "no-cache"},
                       {"x-velmo-internal", "v"}};
  auto h = s3::putOptionHeaders(opts);
  EXPECT_EQ(h.get("Content-Type"), "application/octet-stream");
  std::vector<std::string> names;
  for (const auto& [k, v] : h.entries()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "X-Amz-Meta-Already",
                                             "X-Amz-Meta-Commit", "X-Amz-Meta-Hf-Etag", "x-amz-storage-class",
                                             "x-velmo-internal"}));
  EXPECT_EQ(h.get("X-Amz-Meta-Commit"), "abc");

  opts.ContentType = "text/plain";
  EXPECT_EQ(s3::putOptionHeaders(opts).get("content-type"), "text/plain");
}

TEST(PutOptions, Validation) {
  struct {
    std::string key, value;
    std::string message;  // "" when accepted
  } cases[] = {
      {"commit", "0123abc", ""},
      {"note", "ünïcode is fine", ""},
      {"bad name", "v", "bad name unsupported user defined metadata name"},
      {"", "v", " unsupported user defined metadata name"},
      {"Authorization", "v", "Authorization unsupported user defined metadata name"},
      {"x-amz-content-sha256", "v", "x-amz-content-sha256 unsupported user defined metadata name"},
      {"x-amz-server-side-encryption", "AES256", "x-amz-server-side-encryption unsupported user defined metadata name"},
      {"k", "a\r\nInjected: 1", "a\r\nInjected: 1 unsupported user defined metadata value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    s3::PutObjectOptions opts;
    opts.UserMetadata[c.key] = c.value;
    auto e = s3::validatePutOptions(opts);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.message);
      EXPECT_EQ(s3::asErrorResponse(e)->Code, "InvalidArgument");
    }
  }
}

TEST(ObjectInfo, FromHeaders) {
  base::Headers h;
  h.add("etag", "\"9b2cf535f27731c974343645a3985328\"");
  h.add("content-length", "1234");
  h.add("last-modified", "Tue, 07 May 2024 10:00:00 GMT");
  h.add("content-type", "text/plain");
  h.add("x-amz-meta-commit", "c0ffee");
  h.add("X-AMZ-META-HF-ETAG", "e1");
  h.add("x-amz-version-id", "v1");
  h.add("x-amz-tagging-count", "2");
  auto info = s3::objectInfoFromHeaders(h, "b", "k");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->ETag, "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(info->Size, 1234);
  EXPECT_EQ(info->ContentType, "text/plain");
  EXPECT_EQ(info->VersionID, "v1");
  EXPECT_EQ(info->UserTagCount, 2);
  EXPECT_EQ(info->UserMetadata, (std::map<std::string, std::string>{{"Commit", "c0ffee"}, {"Hf-Etag", "e1"}}));
  EXPECT_EQ(info->Metadata.get("X-Amz-Meta-Commit"), "c0ffee");
  EXPECT_EQ(base::formatHTTPDate(info->LastModified), "Tue, 07 May 2024 10:00:00 GMT");
}

TEST(ObjectInfo, BadHeaders) {
  struct {
    const char* length;
    const char* modified;
    const char* prefix;
  } cases[] = {
      {"12x", "Tue, 07 May 2024 10:00:00 GMT", "Content-Length is not an integer, failed with "},
      {"12", "yesterday", "Last-Modified time format is invalid, failed with "},
      {"12", "", "Last-Modified time format is invalid, failed with "},
  };
  for (const auto& c : cases) {
    base::Headers h;
    h.add("Content-Length", c.length);
    if (*c.modified) h.add("Last-Modified", c.modified);
    h.add("x-amz-request-id", "rq");
    auto info = s3::objectInfoFromHeaders(h, "b", "k");
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().text().starts_with(c.prefix)) << info.error().text();
    EXPECT_EQ(s3::asErrorResponse(info.error())->RequestID, "rq");
  }
}

TEST(ObjectInfo, CanonicalHeaderKey) {
  EXPECT_EQ(s3::canonicalHeaderKey("x-amz-meta-commit"), "X-Amz-Meta-Commit");
  EXPECT_EQ(s3::canonicalHeaderKey("X-AMZ-META-HF-ETAG"), "X-Amz-Meta-Hf-Etag");
  EXPECT_EQ(s3::canonicalHeaderKey("has space"), "has space");
}

}  // namespace
