// The bucket over the real store: whole objects and streams, the
// conditional writes that branch heads rely on, server-side copies,
// multipart uploads through presigned part URLs, and the administrator key
// check.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "store/key_check.h"
#include "store/s3_bucket.h"
#include "support/store_env.h"
#include "transport/tls.h"

namespace {

// Runs the store layer's bucket and key checker against a live S3 store. Each test gets a
// configuration with a random prefix, so its keys cannot meet those of another run in the shared
// bucket, and the fixture removes whatever is listed under that prefix afterwards. Tests go
// through the one bucket opened in the set-up, except where they need a broken or altered
// configuration, for which they copy the fixture's and change a field. Results that carry a value
// are true on success, while a bare error is true on failure, so removals and key checks are
// asserted with FALSE.
store::Config configFor(const testsupport::StoreEnv& env) {
  store::Config cfg;
  cfg.host = cfg.publicHost = env.host;
  cfg.accessKey = env.accessKey;
  cfg.secretKey = env.secretKey;
  cfg.bucket = env.bucket;
  cfg.prefix = "bucket-test-" + base::uuidV4();
  return cfg;
}

class S3BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    // The skip returns from here with bucket_ still null, and TearDown relies on that to do
    // nothing.
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    auto transport = transport::PrepareSTSClientTransport(false);
    ASSERT_TRUE(transport) << transport.error().text();
    transport_ = *transport;
    cfg_ = configFor(env_);
    auto bucket = store::openS3Bucket(cfg_, transport_);
    ASSERT_TRUE(bucket) << bucket.error().text();
    bucket_ = *bucket;
  }
  void TearDown() override {
    if (!bucket_) return;
    auto listing = bucket_->list(ctx_, {cfg_.prefix + "/", true, {}});
    // A listing step has two layers: the outer result is false on an error, the inner value is
    // empty at the end. Either one stops the loop.
    for (auto o = listing->next(); o && *o; o = listing->next()) (void)bucket_->remove(ctx_, (*o)->key);
  }
  std::string key(const std::string& rel) const { return cfg_.prefix + "/" + rel; }

  testsupport::StoreEnv env_;
  store::Config cfg_;
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<store::Bucket> bucket_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(S3BucketTest, WholeObjectsAndStreams) {
  const std::string data = base::randomBytes(100000);
  store::WriteOptions opts;
  opts.metadata = {{"commit", "abc"}};
  ASSERT_TRUE(bucket_->write(ctx_, key("a.bin"), data, opts));
  auto meta = bucket_->stat(ctx_, key("a.bin"));
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->size, 100000);
  EXPECT_EQ(meta->metadata["commit"], "abc");
  EXPECT_EQ(meta->etag.front() == '"', false) << "ETags come without quotes";

  // The limit of 1 << 20 is 1048576 bytes, well above the 100000 stored, so the whole object comes
  // back. The limit of 1000 below is under the size.
  auto blob = bucket_->read(ctx_, key("a.bin"), 1 << 20);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->bytes, data);
  EXPECT_EQ(blob->etag, meta->etag);
  auto tooBig = bucket_->read(ctx_, key("a.bin"), 1000);
  ASSERT_FALSE(tooBig) << "a read past its limit is refused, not cut";

  // Starting at offset 99990 of 100000 bytes leaves the last 10.
  auto tail = bucket_->open(ctx_, key("a.bin"), 99990);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*base::readAll(**tail), data.substr(99990));

  base::StringReader unknown("0123456789");
  // A length of -1 means the size is not known beforehand, so the stored size of 10 has to come
  // from reading the stream to its end.
  ASSERT_TRUE(bucket_->put(ctx_, key("unknown-length.bin"), unknown, -1));
  EXPECT_EQ(bucket_->stat(ctx_, key("unknown-length.bin"))->size, 10);

  ASSERT_FALSE(bucket_->remove(ctx_, key("a.bin")));
  EXPECT_FALSE(bucket_->remove(ctx_, key("a.bin"))) << "a missing key is no error to remove";
  auto gone = bucket_->stat(ctx_, key("a.bin"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), base::Code::kNotFound);
  // The missing key shows up only at the first read, so callers must check reads as well as the
  // open.
  auto missing = bucket_->open(ctx_, key("absent"));
  ASSERT_TRUE(missing) << "opening is lazy";
  char buf[8];
  auto r = (*missing)->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), base::Code::kNotFound);
}

// What branch heads stand on: the store refuses a write whose condition
// does not hold, and changes nothing.
TEST_F(S3BucketTest, ConditionalWritesAreCompareAndSwap) {
  auto when = [](store::Precondition p) {
    store::WriteOptions o;
    o.precondition = std::move(p);
    return o;
  };
  // The absent condition lets the first writer create the key. The second write then meets an
  // existing object and fails with kFailedPrecondition.
  auto created = bucket_->write(ctx_, key("head"), "one", when(store::Precondition::absent()));
  ASSERT_TRUE(created) << created.error().text();
  auto again = bucket_->write(ctx_, key("head"), "two", when(store::Precondition::absent()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), base::Code::kFailedPrecondition) << again.error().text();

  auto read = bucket_->read(ctx_, key("head"), 100);
  ASSERT_TRUE(read);
  // ETags are read without quotes, and here they are put back to show that a quoted value is
  // accepted as a condition.
  auto swapped = bucket_->write(ctx_, key("head"), "two", when(store::Precondition::matches("\"" + read->etag + "\"")));
  ASSERT_TRUE(swapped) << swapped.error().text();
  auto stale = bucket_->write(ctx_, key("head"), "three", when(store::Precondition::matches(read->etag)));
  ASSERT_FALSE(stale) << "the ETag read before the swap no longer matches";
  EXPECT_EQ(stale.error().code(), base::Code::kFailedPrecondition);
  // The refused "three" left the object as the successful swap wrote it.
  EXPECT_EQ(bucket_->read(ctx_, key("head"), 100)->bytes, "two");
}

TEST_F(S3BucketTest, ContentHashIsCheckedByTheStore) {
  store::WriteOptions opts;
  // The same options serve both writes, so the hash of "right bytes" fits the first body and not
  // the second.
  opts.contentSha256 = base::sha256Hex("right bytes");
  EXPECT_TRUE(bucket_->write(ctx_, key("right"), "right bytes", opts));
  auto wrong = bucket_->write(ctx_, key("wrong"), "other bytes", opts);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(store::errContentHashMismatch())) << wrong.error().text();
  // A rejected body must leave no object behind under its key.
  EXPECT_EQ(bucket_->stat(ctx_, key("wrong")).error().code(), base::Code::kNotFound);
}

TEST_F(S3BucketTest, CopiesAndListings) {
  ASSERT_TRUE(bucket_->write(ctx_, key("dir/a"), "A"));
  ASSERT_TRUE(bucket_->write(ctx_, key("dir/sub/b"), "B"));
  ASSERT_TRUE(bucket_->copy(ctx_, key("dir/a"), key("dir/c")));
  EXPECT_EQ(bucket_->read(ctx_, key("dir/c"), 10)->bytes, "A");

  auto names = [&](store::ListOptions opts) {
    std::vector<std::string> out;
    auto listing = bucket_->list(ctx_, opts);
    // Cutting the prefix and its slash turns a full key into "dir/a". Sorting afterwards frees the
    // comparisons from the order in which keys and folded prefixes arrive.
    for (auto o = listing->next(); o && *o; o = listing->next()) out.push_back((*o)->key.substr(cfg_.prefix.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names({key("dir/"), true, {}}), (std::vector<std::string>{"dir/a", "dir/c", "dir/sub/b"}));
  // Without recursion dir/sub/b is folded into the single entry dir/sub/.
  EXPECT_EQ(names({key("dir/"), false, {}}), (std::vector<std::string>{"dir/a", "dir/c", "dir/sub/"}));
  // The third option starts the listing after the given key, so dir/a itself is left out.
  EXPECT_EQ(names({key("dir/"), true, key("dir/a")}), (std::vector<std::string>{"dir/c", "dir/sub/b"}));
}

// A client's multipart upload: parts PUT to presigned URLs, listed, then
// completed; an upload left open is found and aborted.
TEST_F(S3BucketTest, MultipartThroughPresignedParts) {
  auto id = bucket_->startMultipart(ctx_, key("big"));
  ASSERT_TRUE(id) << id.error().text();
  // This plain transport is given no store keys, so the signature within each presigned URL is all
  // that authorises the upload.
  httpc::Transport http{httpc::TransportOptions{}};
  // S3 requires at least 5 MiB for each part but the last. The first part is exactly 5 << 20 =
  // 5242880 bytes, and the 4-byte tail is allowed because it comes last.
  const std::string parts[] = {std::string(5 << 20, 'a'), "tail"};
  // Part numbers start at 1, hence parts[n - 1] for the body.
  for (int n = 1; n <= 2; ++n) {
    auto url = bucket_->presignPart(key("big"), *id, n, std::chrono::seconds(600));
    ASSERT_TRUE(url);
    httpc::Request req;
    req.method = "PUT";
    req.url = *url;
    base::StringReader body(parts[n - 1]);
    req.body = &body;
    req.contentLength = static_cast<long long>(parts[n - 1].size());
    auto resp = http.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ((*resp)->status, 200);
  }
  // key("") is the test's prefix with its slash, so uploads left open elsewhere in the shared
  // bucket do not count.
  auto pending = bucket_->pendingUploads(ctx_, key(""));
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].uploadId, *id);
  auto listed = bucket_->listParts(ctx_, key("big"), *id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].size, 4);
  ASSERT_TRUE(bucket_->completeMultipart(ctx_, key("big"), *id, *listed));
  // The joined size is 5242880 + 4 = 5242884 bytes.
  EXPECT_EQ(bucket_->stat(ctx_, key("big"))->size, (5 << 20) + 4);
  auto again = bucket_->listParts(ctx_, key("big"), *id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), base::Code::kNotFound) << "a finished upload is gone";

  auto left = bucket_->startMultipart(ctx_, key("left"));
  ASSERT_TRUE(left);
  EXPECT_FALSE(bucket_->abortMultipart(ctx_, key("left"), *left));
  EXPECT_TRUE(bucket_->pendingUploads(ctx_, key(""))->empty());
}

TEST_F(S3BucketTest, AnUnreachableStoreIsNeitherPresentNorAbsent) {
  auto cfg = cfg_;
  cfg.host = "127.0.0.1:1";
  auto down = store::openS3Bucket(cfg, transport_);
  // Opening succeeds although nothing answers at that address; the failure appears with the first
  // operation.
  ASSERT_TRUE(down);
  auto meta = (*down)->stat(ctx_, key("k"));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().code(), base::Code::kUnavailable) << meta.error().text();
  EXPECT_EQ(base::publicCauseOf(meta.error()), "store unreachable");
  auto listing = (*down)->list(ctx_, {key(""), true, {}});
  auto first = listing->next();
  // The outer result must be false here. An empty listing would give a true result holding no
  // object, and a caller could mistake an outage for missing data.
  ASSERT_FALSE(first) << "a failed listing is an error, never an empty one";
}

TEST_F(S3BucketTest, AdministratorKeyCheck) {
  // Each checker gets a transport of its own rather than the fixture's, so no connection is shared
  // between the checks. The result is null if the transport cannot be prepared.
  auto fresh = [] {
    auto t = transport::PrepareSTSClientTransport(false);
    return t ? *t : nullptr;
  };
  store::KeyChecker checker(cfg_, fresh());
  EXPECT_FALSE(checker.check(ctx_, env_.accessKey, env_.secretKey));
  // Covers a wrong secret, an unknown access key, and each way of leaving one or both empty. All
  // five must give the same unauthorized error.
  for (auto [access, secret] : {std::pair<std::string, std::string>{env_.accessKey, "wrong-secret"},
                                {"no-such-key", env_.secretKey},
                                {"", ""},
                                {env_.accessKey, ""},
                                {"", env_.secretKey}}) {
    base::Error err = checker.check(ctx_, access, secret);
    EXPECT_TRUE(err.is(base::errUnauthorized())) << access << ": " << err.text();
  }

  // Good keys against a bucket that does not exist are still good keys.
  auto cfg = cfg_;
  // Four random bytes add eight hex digits, which makes an existing bucket of that name very
  // unlikely.
  cfg.bucket = "tessary-missing-" + base::hexEncode(base::randomBytes(4));
  EXPECT_FALSE(store::KeyChecker(cfg, fresh()).check(ctx_, env_.accessKey, env_.secretKey));

  // An unreachable store is not a verdict on the keys.
  cfg = cfg_;
  cfg.host = "127.0.0.1:1";
  base::Error unreachable = store::KeyChecker(cfg, fresh()).check(ctx_, env_.accessKey, env_.secretKey);
  ASSERT_TRUE(unreachable);
  // An outage has its own error, distinct from the unauthorized one above, so a caller can tell
  // rejected keys from keys that could not be checked.
  EXPECT_TRUE(unreachable.is(store::errFailedValidatingCredentials()));
  EXPECT_EQ(unreachable.code(), base::Code::kInternal);
  EXPECT_EQ(base::publicCauseOf(unreachable), "store unreachable");
}

}  // namespace
