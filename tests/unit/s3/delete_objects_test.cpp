// The documents of the multi-object delete: the request body and the
// answer's list of objects not removed.
#include <gtest/gtest.h>

#include "s3/errors.h"
#include "s3/xml.h"

namespace {

// Compared as one exact string, so the order of elements counts too. The key's &, < and > are
// escaped while its slash stays, and the empty version of the second object leaves its VersionId
// element out altogether.
TEST(DeleteObjects, RequestBody) {
  EXPECT_EQ(s3::xml::deleteObjectsBody({{"a/b&c<d>.txt", "v1"}, {"plain", ""}}),
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
            "<Object><Key>a/b&amp;c&lt;d&gt;.txt</Key><VersionId>v1</VersionId></Object>"
            "<Object><Key>plain</Key></Object></Delete>");
}

TEST(DeleteObjects, ResultListsTheFailuresWithTheirCodes) {
  auto failed = s3::xml::parseDeleteResult(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Deleted><Key>gone</Key><VersionId>v0</VersionId></Deleted>"
      "<Error><Key>a</Key><VersionId>v1</VersionId><Code>NoSuchKey</Code><Message></Message></Error>"
      "<Error><Key>b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
      "</DeleteResult>",
      "bucket");
  ASSERT_TRUE(failed) << failed.error().text();
  // The document reports three objects, but the Deleted one is skipped, leaving the two errors in
  // document order; the indexing below needs both.
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].Key, "a");
  EXPECT_EQ((*failed)[0].VersionID, "v1");
  EXPECT_EQ((*failed)[0].Err.code(), base::Code::kNotFound);
  // The document's Message is empty here, so the text is supplied from the code NoSuchKey instead.
  EXPECT_EQ((*failed)[0].Err.text(), "The specified key does not exist.");
  ASSERT_NE(s3::asErrorResponse((*failed)[1].Err), nullptr);
  EXPECT_EQ(s3::asErrorResponse((*failed)[1].Err)->Code, "AccessDenied");
  // The document names no bucket; this one is the second argument.
  EXPECT_EQ(s3::asErrorResponse((*failed)[1].Err)->BucketName, "bucket");
  EXPECT_EQ((*failed)[1].Err.text(), "Access Denied");

  EXPECT_TRUE(s3::xml::parseDeleteResult("<DeleteResult/>", "b").value().empty());
  // Well-formed XML with another root is an error, not an empty list of failures.
  EXPECT_FALSE(s3::xml::parseDeleteResult("<Error><Code>X</Code></Error>", "b"));
  EXPECT_FALSE(s3::xml::parseDeleteResult("not xml", "b"));
}

}  // namespace
