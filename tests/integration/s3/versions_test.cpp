// Versioned listings and removal by version, in a versioned bucket of the
// test's own (the shared bucket keeps its settings).
#include "base/crypto.h"
#include "fixture.h"

namespace {

// The name is fixed and the bucket is never deleted here, so later runs meet it again; prefix_
// keeps the tests in it apart.
const std::string kVersionedBucket = "tessary-s3-versions";

class VersionsTest : public s3test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that call; going on would use a
    // null client_.
    if (IsSkipped() || HasFatalFailure()) return;
    // Create the bucket (a second creation is answered 409 or 200) and
    // switch versioning on.
    s3::RequestMetadata create;
    create.bucketName = kVersionedBucket;
    create.bucketLocation = "us-east-1";
    create.contentSHA256Hex = std::string(s3::sigv4::kEmptySHA256);
    auto made = client_->executeMethod(ctx_, "PUT", std::move(create));
    if (made.err) {
      std::string code = codeOf(made.err);
      // Both codes mean the bucket is there already, as on every run after the first; another
      // error ends the set-up.
      ASSERT_TRUE(code == "BucketAlreadyExists" || code == "BucketAlreadyOwnedByYou") << made.err.text();
    }

    const std::string body =
        "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
        "</VersioningConfiguration>";
    base::StringReader reader(body);
    s3::RequestMetadata versioning;
    versioning.bucketName = kVersionedBucket;
    // The empty-valued `versioning` parameter addresses the bucket's versioning settings; without
    // it this PUT would be another bucket creation.
    versioning.queryValues["versioning"] = {""};
    // Only a pointer is stored, so reader has to outlive executeMethod. Length and digest are
    // taken from the same body string and must change with it.
    versioning.contentBody = &reader;
    versioning.contentLength = static_cast<int64_t>(body.size());
    versioning.contentSHA256Hex = base::sha256Hex(body);
    auto on = client_->executeMethod(ctx_, "PUT", std::move(versioning));
    ASSERT_FALSE(on.err) << on.err.text();
  }

  // Replaces the base clean-up, which looks in the shared bucket and names no versions. Here the
  // listing includes old versions and delete markers, and each is removed by its ID; a removal
  // without an ID would only add another marker.
  void TearDown() override {
    if (!client_) return;
    auto lister = client_->ListObjects(ctx_, kVersionedBucket, {prefix_, true, true, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      (void)client_->RemoveObject(ctx_, kVersionedBucket, o->Key, {o->VersionID});
    }
  }

  // Returns the records in the order the store lists them. A listing error fails the test and ends
  // the loop, leaving the records gathered so far.
  std::vector<s3::ObjectInfo> versions() {
    std::vector<s3::ObjectInfo> out;
    auto lister = client_->ListObjects(ctx_, kVersionedBucket, {prefix_, true, true, {}});
    while (auto o = lister->next()) {
      EXPECT_FALSE(o->Err) << o->Err.text();
      if (o->Err) break;
      out.push_back(*o);
    }
    return out;
  }
};

TEST_F(VersionsTest, VersionsDeleteMarkersAndRemovalByVersion) {
  // The space and the non-ASCII letter must survive encoding in requests and in the listing, where
  // the key is compared again.
  const std::string key = prefix_ + "doc ü.txt";
  // The contents differ in length, 3 and 4 bytes, so Size tells the versions apart below.
  for (const char* data : {"one", "two!"}) {
    base::StringReader r(data);
    auto info = client_->PutObject(ctx_, kVersionedBucket, key, r, static_cast<int64_t>(strlen(data)), {});
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_FALSE(info->VersionID.empty());
  }
  // Taken before the removal, so its ID is that of "two!", the second upload, and can be matched
  // with list[1].
  auto st = client_->StatObject(ctx_, kVersionedBucket, key, {});
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->VersionID.empty());
  // RemoveObject returns an error, so false means success. With no version ID it puts a delete
  // marker on top and keeps both uploads.
  ASSERT_FALSE(client_->RemoveObject(ctx_, kVersionedBucket, key, {}));

  auto list = versions();
  // Newest first: the delete marker, then "two!" (4 bytes), then "one" (3 bytes).
  ASSERT_EQ(list.size(), 3u);
  for (const auto& v : list) {
    EXPECT_EQ(v.Key, key);
    EXPECT_FALSE(v.VersionID.empty());
  }
  EXPECT_TRUE(list[0].IsDeleteMarker);
  EXPECT_TRUE(list[0].IsLatest);
  EXPECT_FALSE(list[1].IsDeleteMarker);
  EXPECT_FALSE(list[1].IsLatest);
  EXPECT_EQ(list[1].Size, 4);
  EXPECT_EQ(list[1].VersionID, st->VersionID);
  EXPECT_EQ(list[2].Size, 3);

  // The key itself is gone; its versions are not.
  auto gone = client_->StatObject(ctx_, kVersionedBucket, key, {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(codeOf(gone.error()), "NoSuchKey");

  // A plain listing no longer shows it.
  auto plain = client_->ListObjects(ctx_, kVersionedBucket, {prefix_, true, false, {}});
  EXPECT_FALSE(plain->next().has_value());

  // Naming the version deletes it for good, the marker included, so even the versioned listing
  // ends up empty.
  for (const auto& v : list) EXPECT_FALSE(client_->RemoveObject(ctx_, kVersionedBucket, v.Key, {v.VersionID}));
  EXPECT_TRUE(versions().empty());
}

TEST_F(VersionsTest, NonRecursiveVersionListing) {
  for (const char* k : {"a/x", "a/b/y"}) {
    base::StringReader r("v");
    ASSERT_TRUE(client_->PutObject(ctx_, kVersionedBucket, prefix_ + k, r, 1, {}).has_value());
  }
  std::vector<std::string> keys;
  // Not recursive but with versions: a/x lies directly below a/, while a/b/y is folded into the
  // common prefix a/b/.
  auto lister = client_->ListObjects(ctx_, kVersionedBucket, {prefix_ + "a/", false, true, {}});
  while (auto o = lister->next()) {
    ASSERT_FALSE(o->Err) << o->Err.text();
    // Cuts off only the test's own prefix, so the expected keys still start with a/.
    keys.push_back(o->Key.substr(prefix_.size()));
  }
  // The object comes before the folded prefix, although a/b/ sorts ahead of a/x.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "a/b/"}));
}

}  // namespace
