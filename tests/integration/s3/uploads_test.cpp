// Uploads against the real local store: single PUT, the three multipart
// flows, the low-level multipart calls and the clean-up after failures.
#include <algorithm>

#include "fixture.h"
#include "s3/xml.h"

namespace {

using s3test::Generator;
using s3test::StoreTest;

constexpr int64_t MiB = 1024 * 1024;

class UploadTest : public StoreTest {
 protected:
  // The SHA-256 of an object read back whole.
  std::string storedHash(const std::string& key) {
    // GetObject also succeeds for a missing key; such an error shows up at the first read in the
    // loop below.
    auto obj = client_->GetObject(ctx_, env_.bucket, key, {});
    EXPECT_TRUE(obj.has_value());
    if (!obj) return {};
    base::Sha256 h;
    // One buffer of 1 MiB is reused, so checking a 50 MiB object does not need it whole in memory.
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = (*obj)->read(buf.data(), buf.size());
      EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
      // A count of 0 is the end. After a failed read the digest covers what arrived before it, but
      // the test has already been marked as failed.
      if (!n || *n == 0) break;
      h.update(std::string_view(buf.data(), *n));
    }
    return base::hexEncode(h.finish());
  }

  // Upload IDs of unfinished uploads of a key (ListMultipartUploads).
  std::vector<std::string> openUploads(const std::string& key) {
    s3::RequestMetadata meta;
    meta.bucketName = env_.bucket;
    // A query parameter without a value: its presence turns a GET on the bucket into a listing of
    // unfinished uploads.
    meta.queryValues["uploads"] = {""};
    // The store matches this as a prefix, so uploads of longer keys that begin with this key are
    // returned too. Tests that count uploads need a key that is not the start of another one in
    // use.
    meta.queryValues["prefix"] = {key};
    meta.contentSHA256Hex = std::string(s3::sigv4::kEmptySHA256);
    auto ex = client_->executeMethod(ctx_, "GET", std::move(meta));
    EXPECT_FALSE(ex.err) << ex.err.text();
    if (ex.err) return {};
    auto body = base::readAll(ex.resp->body());
    std::vector<std::string> ids;
    std::string text = body.value_or("");
    for (size_t at = 0; (at = text.find("<UploadId>", at)) != std::string::npos;) {
      auto end = text.find("</UploadId>", at);
      // 10 is the length of the opening tag. For "<UploadId>ab</UploadId>" at position 0, end is
      // 12 and the ID has 12 - 0 - 10 = 2 characters. The search then goes on from the closing
      // tag.
      ids.push_back(text.substr(at + 10, end - at - 10));
      at = end;
    }
    return ids;
  }
};

TEST_F(UploadTest, SinglePutUpTo16MiBThenMultipart) {
  // 16 MiB is the largest size sent as one PUT, and a single byte more switches to multipart. With
  // parts of 16 MiB, 50 MiB makes three full parts and one of 2 MiB, hence "-4".
  struct {
    const char* name;
    int64_t size;
    bool randomAccess;
    const char* etagSuffix;  // "" for a single PUT
  } cases[] = {
      {"16 MiB seekable: one PUT", 16 * MiB, true, ""},
      {"16 MiB stream: one PUT", 16 * MiB, false, ""},
      {"16 MiB + 1 stream: two parts", 16 * MiB + 1, false, "-2"},
      {"16 MiB + 1 random access: two parts in parallel", 16 * MiB + 1, true, "-2"},
      {"50 MiB random access: four parts", 50 * MiB, true, "-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = prefix_ + "big-" + std::to_string(c.size) + (c.randomAccess ? "-ra" : "-st");
    s3::PutObjectOptions opts;
    opts.UserMetadata["commit"] = "abc123";
    base::Result<s3::UploadInfo> info;
    // Declared ahead of the branches because the two sources have different types: StringReader
    // can be read from any position, while Generator can be read just once from front to back.
    if (c.randomAccess) {
      base::StringReader r(Generator::bytes(c.size));
      info = client_->PutObject(ctx_, env_.bucket, key, r, c.size, opts);
    } else {
      Generator g(c.size);
      info = client_->PutObject(ctx_, env_.bucket, key, g, c.size, opts);
    }
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->Size, c.size);
    // The ETag of a multipart object ends in a dash and the number of parts, which shows how the
    // client split the data. An empty suffix stands for one PUT, whose ETag is plain hex without a
    // dash.
    if (*c.etagSuffix) {
      EXPECT_TRUE(info->ETag.ends_with(c.etagSuffix)) << info->ETag;
    } else {
      EXPECT_EQ(info->ETag.find('-'), std::string::npos) << info->ETag;
    }
    auto st = client_->StatObject(ctx_, env_.bucket, key, {});
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->ETag, info->ETag);
    EXPECT_EQ(st->Size, c.size);
    EXPECT_EQ(st->UserMetadata["Commit"], "abc123");
    // Size and ETag do not prove the content, so the object is read back and compared with bytes
    // generated anew from the same seed.
    EXPECT_EQ(storedHash(key), base::hexEncode(base::sha256(Generator::bytes(c.size))));
  }
}

TEST_F(UploadTest, UnknownLength) {
  // Parts of 32 MiB: one part is held in memory per upload, so the part
  // size bounds it (it was 528 MiB).
  struct {
    // The first three sizes fit into one part of 32 MiB, even the empty stream, which still sends
    // one part. 17 MiB would be two parts if its length were known. One byte over 32 MiB starts a
    // second part.
    int64_t size;
    const char* parts;
  } cases[] = {{10, "-1"}, {0, "-1"}, {17 * MiB, "-1"}, {32 * MiB + 1, "-2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = prefix_ + "unknown-" + std::to_string(c.size);
    Generator g(c.size);
    // A size of -1 says that the length is unknown, so the Size checked below has to be counted
    // from what was read.
    auto info = client_->PutObject(ctx_, env_.bucket, key, g, -1, {});
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->Size, c.size);
    EXPECT_TRUE(info->ETag.ends_with(c.parts)) << info->ETag;  // one part, however small
    auto st = client_->StatObject(ctx_, env_.bucket, key, {});
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Size, c.size);
    EXPECT_EQ(storedHash(key), base::hexEncode(base::sha256(Generator::bytes(c.size))));
  }
}

TEST_F(UploadTest, StreamEndingEarlyLeavesNoUploadBehind) {
  const std::string key = prefix_ + "short";
  // With parts of 16 MiB the first part can be filled, and the stream ends 4 MiB into the second.
  // The failure therefore comes when there is already an upload to clean up.
  Generator g(20 * MiB);  // 40 MiB announced
  std::vector<std::string> during;
  // The hook runs inside PutObject, at the first read of the data. It finds an upload because the
  // client opens one before it touches the source.
  g.onFirstRead = [&] { during = openUploads(key); };
  auto info = client_->PutObject(ctx_, env_.bucket, key, g, 40 * MiB, {});
  ASSERT_FALSE(info.has_value());
  // Both numbers are byte counts: 20 * 1048576 = 20971520 were read and 40 * 1048576 = 41943040
  // were announced.
  EXPECT_EQ(info.error().text(), "Data read ‘20971520’ is not equal to the size ‘41943040’ of the input Reader.");

  // The upload existed while the data was read, and is gone now.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(openUploads(key).empty());
  // Asks for the upload by its ID as well, so the check does not depend on the listing alone. The
  // ASSERT on the size of during makes the index valid.
  auto parts = client_->ListObjectParts(ctx_, env_.bucket, key, during[0], 0, 0);
  ASSERT_FALSE(parts.has_value());
  std::string code = codeOf(parts.error());
  // A store may report the missing upload, or the key that never came to exist; both mean the
  // upload is gone.
  EXPECT_TRUE(code == "NoSuchUpload" || code == "NoSuchKey") << code;
  EXPECT_FALSE(client_->StatObject(ctx_, env_.bucket, key, {}).has_value());
}

TEST_F(UploadTest, KnownContentHashIsCheckedByTheStore) {
  // Above the multipart threshold too: a known hash always means one PUT.
  const int64_t size = 17 * MiB;
  const std::string want = base::hexEncode(base::sha256(Generator::bytes(size)));
  const std::string key = prefix_ + "hashed";
  s3::PutObjectOptions opts;
  opts.ContentSHA256 = want;
  Generator g(size);
  auto info = client_->PutObject(ctx_, env_.bucket, key, g, size, opts);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_FALSE(info->ETag.ends_with("-1")) << info->ETag;
  EXPECT_EQ(storedHash(key), want);

  // Other bytes than the hash says: refused, and the stored object stays.
  opts.ContentSHA256 = std::string(64, '0');
  // Another seed gives other bytes, so storedHash would show it if the refused upload had replaced
  // the object.
  Generator other(size, 9);
  auto refused = client_->PutObject(ctx_, env_.bucket, key, other, size, opts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "XAmzContentSHA256Mismatch");
  EXPECT_EQ(storedHash(key), want);
  Generator fresh(4, 1);
  // The same refusal for a key that does not exist yet: no object may appear under it.
  EXPECT_FALSE(client_->PutObject(ctx_, env_.bucket, prefix_ + "never", fresh, 4, opts).has_value());
  EXPECT_FALSE(client_->StatObject(ctx_, env_.bucket, prefix_ + "never", {}).has_value());

  base::StringReader r("x");
  EXPECT_FALSE(client_->PutObject(ctx_, env_.bucket, key, r, -1, opts).has_value());  // needs a size
  opts.ContentSHA256 = "abc";
  EXPECT_FALSE(client_->PutObject(ctx_, env_.bucket, key, r, 1, opts).has_value());  // not a digest
}

// A replayable source is hashed once and sent signed with that digest; one
// whose bytes change between the two reads (a file rewritten meanwhile)
// is refused by the store, not stored with a digest it does not match.
class ChangingSource final : public base::SeekableReader {
 public:
  explicit ChangingSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // Needs pos_ to be no larger than the data, since the subtraction is unsigned; seek stores its
    // offset without a check. At the end n becomes 0, which reports the end of the data.
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    // Flips one bit of the first byte in the caller's buffer and leaves data_ alone, so the length
    // stays right and just the digest differs.
    if (passes_ > 1 && pos_ == 0 && n > 0) buf[0] ^= 1;  // every pass after the first
    pos_ += n;
    return n;
  }
  base::Error seek(int64_t offset) override {
    pos_ = static_cast<size_t>(offset);
    // Passes are counted by seeks to the start, not by reads. The change therefore needs two such
    // seeks, one before hashing and one before sending.
    if (offset == 0) ++passes_;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int passes_ = 0;
};

TEST_F(UploadTest, ReplayableSourceChangedAfterHashingIsRefused) {
  const std::string key = prefix_ + "changing";
  base::StringReader steady(Generator::bytes(MiB));
  auto info = client_->PutObject(ctx_, env_.bucket, key, steady, MiB, {});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  // The baseline for the rest of the test: each refused upload below goes to the same key and must
  // leave this content in place.
  const std::string want = storedHash(key);

  ChangingSource changing(Generator::bytes(MiB, 3));
  auto refused = client_->PutObject(ctx_, env_.bucket, key, changing, MiB, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "XAmzContentSHA256Mismatch");
  EXPECT_EQ(storedHash(key), want);

  // Shorter than announced, in one PUT or in parallel parts: found while
  // hashing, before its bytes are sent, and no upload is left open.
  for (int64_t announced : {MiB + 1, 40 * MiB}) {
    SCOPED_TRACE(announced);
    // The source is one byte short: 1 MiB for the smaller size and 40 MiB - 1 for the larger,
    // where just the last part comes out short.
    base::StringReader shortSource(Generator::bytes(announced - 1));
    auto cut = client_->PutObject(ctx_, env_.bucket, key, shortSource, announced, {});
    ASSERT_FALSE(cut.has_value());
    // This is a local end-of-data error, not an answer from the store.
    EXPECT_TRUE(cut.error().is(base::errUnexpectedEOF())) << cut.error().text();
    EXPECT_EQ(storedHash(key), want);
    EXPECT_TRUE(openUploads(key).empty());
  }
}

TEST_F(UploadTest, LowLevelMultipart) {
  const std::string key = prefix_ + "client-driven";
  s3::PutObjectOptions opts;
  opts.UserMetadata["commit"] = "feed";
  opts.PartSize = 16 * MiB;
  auto id = client_->NewMultipartUpload(ctx_, env_.bucket, key, opts);
  ASSERT_TRUE(id.has_value()) << id.error().text();

  // 5 MiB is the smallest size S3 allows for a part that is not the last; the last may be as short
  // as the 4 bytes of part2. The caller decides these sizes, whatever PartSize says.
  const std::string part1 = Generator::bytes(5 * MiB, 1);
  const std::string part2 = "tail";
  base::StringReader r1(part1);
  // The two parts use different kinds of source, so PutObjectPart is checked with one that can be
  // replayed and one that cannot.
  Generator r2(4, 2);  // a plain stream
  auto p1 = client_->PutObjectPart(ctx_, env_.bucket, key, *id, 1, r1, static_cast<int64_t>(part1.size()));
  ASSERT_TRUE(p1.has_value()) << p1.error().text();
  auto p2 = client_->PutObjectPart(ctx_, env_.bucket, key, *id, 2, r2, 4);
  ASSERT_TRUE(p2.has_value()) << p2.error().text();

  auto listed = client_->ListObjectParts(ctx_, env_.bucket, key, *id, 0, 0);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(listed->UploadID, *id);
  ASSERT_EQ(listed->ObjectParts.size(), 2u);
  EXPECT_EQ(listed->ObjectParts[0].Size, 5 * MiB);
  EXPECT_EQ(listed->ObjectParts[0].ETag, p1->ETag);
  EXPECT_EQ(listed->ObjectParts[1].Size, 4);
  // With 1 and 1 the listing starts after part 1 and returns at most one entry, so part 2 is what
  // comes back.
  auto paged = client_->ListObjectParts(ctx_, env_.bucket, key, *id, 1, 1);
  ASSERT_TRUE(paged.has_value());
  ASSERT_EQ(paged->ObjectParts.size(), 1u);
  EXPECT_EQ(paged->ObjectParts[0].PartNumber, 2);

  // Parts given out of order are sorted.
  auto done = client_->CompleteMultipartUpload(ctx_, env_.bucket, key, *id,
                                               {{2, p2->ETag, "", "", "", "", ""}, {1, p1->ETag, "", "", "", "", ""}},
                                               opts);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(done->ETag.ends_with("-2")) << done->ETag;
  auto st = client_->StatObject(ctx_, env_.bucket, key, {});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Size, 5 * MiB + 4);
  EXPECT_EQ(st->UserMetadata["Commit"], "feed");

  // A gap in the part list is refused before anything is sent.
  auto gap = client_->CompleteMultipartUpload(ctx_, env_.bucket, key, "some-id", {{2, "e", "", "", "", "", ""}}, {});
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().text(), "Missing part number 1");

  // Abort; the upload is gone afterwards.
  auto id2 = client_->NewMultipartUpload(ctx_, env_.bucket, key + "-aborted", {});
  ASSERT_TRUE(id2.has_value());
  EXPECT_FALSE(client_->AbortMultipartUpload(ctx_, env_.bucket, key + "-aborted", *id2));
  auto after = client_->ListObjectParts(ctx_, env_.bucket, key + "-aborted", *id2, 0, 0);
  ASSERT_FALSE(after.has_value());
  std::string code = codeOf(after.error());
  EXPECT_TRUE(code == "NoSuchUpload" || code == "NoSuchKey") << code;

  // Argument checks.
  base::StringReader r3("x");
  // The upload behind this ID is already aborted, but part number 0 is refused before the ID
  // counts.
  EXPECT_EQ(client_->PutObjectPart(ctx_, env_.bucket, key, *id2, 0, r3, 1).error().text(),
            "Part number cannot be negative or equal to zero.");
  EXPECT_EQ(client_->PutObjectPart(ctx_, env_.bucket, key, "", 1, r3, 1).error().text(), "UploadID cannot be empty.");
}

TEST_F(UploadTest, RefusedOptions) {
  base::StringReader r("x");
  s3::PutObjectOptions bad;
  // The name would become part of an HTTP header name, which cannot contain a space.
  bad.UserMetadata["bad name"] = "v";
  auto e1 = client_->PutObject(ctx_, env_.bucket, prefix_ + "x", r, 1, bad);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().text(), "bad name unsupported user defined metadata name");
  s3::PutObjectOptions noMultipart;
  noMultipart.DisableMultipart = true;
  // Without multipart the data must go as one PUT, and that needs its length beforehand, so -1
  // cannot be combined with it.
  auto e2 = client_->PutObject(ctx_, env_.bucket, prefix_ + "x", r, -1, noMultipart);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().text(), "object size must be provided with disable multipart upload");
  // One byte above 5 TiB, the largest object size accepted here. The reader holds a single byte,
  // so the refusal must come from the announced size. The leading 5LL keeps the multiplication in
  // 64 bits; in int it would overflow.
  auto e3 = client_->PutObject(ctx_, env_.bucket, prefix_ + "x", r, 5LL * 1024 * 1024 * 1024 * 1024 + 1, {});
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(codeOf(e3.error()), "EntityTooLarge");
}

}  // namespace
