// Object operations against the real local store.
#include <httpc/client.h>

#include <thread>

#include "fixture.h"

namespace {

using s3test::StoreTest;

TEST_F(StoreTest, PutStatGetRemove) {
  const std::string key = prefix_ + "hello.txt";
  const std::string data = "hello, store";
  s3::PutObjectOptions opts;
  // Names are given in lower case and come back in header form, so the checks below look up
  // "Commit" and "Hf-Etag". The quotes are part of the second value and must survive the round
  // trip.
  opts.UserMetadata = {{"commit", "c0ffee"}, {"hf-etag", "\"abc\""}};
  std::string etag = put(key, data, opts);
  // For a single PUT the ETag is 32 hex digits, without the quotes of the HTTP header. A failed
  // put returns an empty string and is caught here as well.
  EXPECT_EQ(etag.size(), 32u);

  auto info = client_->StatObject(ctx_, env_.bucket, key, {});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(info->ETag, etag);
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  EXPECT_EQ(info->UserMetadata["Commit"], "c0ffee");
  EXPECT_EQ(info->UserMetadata["Hf-Etag"], "\"abc\"");
  EXPECT_GT(info->LastModified.time_since_epoch().count(), 0);

  auto body = readObject(key);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, data);

  // RemoveObject returns an error that is true when set, so EXPECT_FALSE means the removal
  // succeeded.
  EXPECT_FALSE(client_->RemoveObject(ctx_, env_.bucket, key, {}));
  auto gone = client_->StatObject(ctx_, env_.bucket, key, {});
  ASSERT_FALSE(gone.has_value());
  const s3::ErrorResponse* er = s3::asErrorResponse(gone.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->Code, "NoSuchKey");
  EXPECT_EQ(er->StatusCode, 404);
  EXPECT_EQ(er->Message, "The specified key does not exist.");

  // Removing a missing key succeeds (the store answers 204).
  EXPECT_FALSE(client_->RemoveObject(ctx_, env_.bucket, key, {}));
}

TEST_F(StoreTest, EmptyObject) {
  const std::string key = prefix_ + "empty";
  put(key, "");
  auto info = client_->StatObject(ctx_, env_.bucket, key, {});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Size, 0);
  auto body = readObject(key);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "");
}

TEST_F(StoreTest, GetObjectIsLazyAndErrorsAreSticky) {
  auto obj = client_->GetObject(ctx_, env_.bucket, prefix_ + "missing", {});
  // Getting a missing key succeeds because nothing has been asked of the store yet; the error
  // appears at the first read.
  ASSERT_TRUE(obj.has_value());
  char buf[16];
  // The second pass checks that a failed object keeps giving the same error and does not turn into
  // an empty one.
  for (int i = 0; i < 2; ++i) {
    auto n = (*obj)->read(buf, sizeof buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(codeOf(n.error()), "NoSuchKey");
  }
  auto st = (*obj)->stat();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(codeOf(st.error()), "NoSuchKey");
  (*obj)->close();
  // Closing does not reset the object: a read after it still fails.
  EXPECT_FALSE((*obj)->read(buf, sizeof buf).has_value());

  // An empty key needs no answer from the store, so GetObject itself refuses it and does not wait
  // for the first read.
  auto bad = client_->GetObject(ctx_, env_.bucket, "", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(codeOf(bad.error()), "InvalidArgument");
}

TEST_F(StoreTest, SeekReadAtAndReplacedObject) {
  const std::string key = prefix_ + "seek.bin";
  const std::string data = s3test::Generator::bytes(300000);
  put(key, data);

  // Reading at or past the end of an object not yet looked at is the end.
  auto fresh = client_->GetObject(ctx_, env_.bucket, key, {});
  char probe[10];
  // The first offset equals the object's size and the second lies beyond it. Both must give a
  // count of 0, not an error.
  for (int64_t at : {int64_t{300000}, int64_t{400000}}) {
    auto end = (*fresh)->readAt(probe, sizeof probe, at);
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_EQ(*end, 0u);
  }

  auto obj = client_->GetObject(ctx_, env_.bucket, key, {});
  ASSERT_TRUE(obj.has_value());
  auto st = (*obj)->stat();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->Size, 300000);

  std::string buf(1000, '\0');
  auto n = (*obj)->readAt(buf.data(), buf.size(), 250000);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1000u);
  EXPECT_EQ(buf, data.substr(250000, 1000));
  // A read at the end gives what is left.
  n = (*obj)->readAt(buf.data(), buf.size(), 299500);
  ASSERT_TRUE(n.has_value());
  // 299500 + 500 is the size of the object, so the request for 1000 bytes is cut to 500. The rest
  // of buf still holds older data, hence the comparison of the first 500 bytes alone.
  EXPECT_EQ(*n, 500u);
  EXPECT_EQ(buf.substr(0, 500), data.substr(299500));

  // The reads at given offsets above must not disturb this position: after seek(100), the next 10
  // bytes are those from 100 to 109.
  ASSERT_FALSE((*obj)->seek(100));
  auto got = base::readFull(**obj, buf.data(), 10);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(buf.substr(0, 10), data.substr(100, 10));

  // Replace the object: a new request for the old one must not mix them.
  put(key, s3test::Generator::bytes(300000, 99));
  // Reading stopped at 110, so moving to 5000 makes the next read ask the store again. The
  // replacement has the same size, so size alone could not reveal the change; the request carries
  // a condition that the new object fails.
  ASSERT_FALSE((*obj)->seek(5000));
  auto mixed = (*obj)->read(buf.data(), buf.size());
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(codeOf(mixed.error()), "PreconditionFailed");
  // The failed precondition is sticky too: trying again must not start to deliver the new object's
  // bytes.
  EXPECT_FALSE((*obj)->read(buf.data(), buf.size()).has_value());
}

TEST_F(StoreTest, ListingDelimiterAndDecodedKeys) {
  // The names hold what URL and XML handling tends to damage: a space, non-ASCII letters, a plus,
  // a percent sign and dot segments. If the last path were normalised, it would name a/dots/w,
  // another object.
  const std::vector<std::string> keys = {"a/x", "a/b/y", "a/sp ace/ü ñ+plus.txt", "a/100%.txt", "a/dots/./z/../w"};
  for (const auto& k : keys) put(prefix_ + k, "v");

  // Returns the keys with the test's own prefix cut off, so they compare directly with the names
  // in keys. An error item fails the test and ends the listing.
  auto collect = [&](const std::string& prefix, bool recursive) {
    std::vector<std::string> out;
    auto lister = client_->ListObjects(ctx_, env_.bucket, {prefix, recursive, false, {}});
    while (auto o = lister->next()) {
      EXPECT_FALSE(o->Err) << o->Err.text();
      if (o->Err) break;
      out.push_back(o->Key.substr(prefix_.size()));
    }
    return out;
  };

  // Objects first, then common prefixes, each in key order.
  EXPECT_EQ(collect(prefix_ + "a/", false),
            (std::vector<std::string>{"a/100%.txt", "a/x", "a/b/", "a/dots/", "a/sp ace/"}));
  std::vector<std::string> all = collect(prefix_, true);
  std::vector<std::string> sorted = keys;
  // std::string compares byte by byte, which is also the order in which the store lists keys, so
  // the two lists can be compared directly.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(all, sorted);

  // Names come back exactly as stored.
  for (const auto& k : keys) {
    auto st = client_->StatObject(ctx_, env_.bucket, prefix_ + k, {});
    EXPECT_TRUE(st.has_value()) << k << ": " << (st ? "" : st.error().text());
  }
  EXPECT_TRUE(collect(prefix_ + "nothing-here/", true).empty());

  // Listed objects carry their details.
  auto lister = client_->ListObjects(ctx_, env_.bucket, {prefix_ + "a/x", true, false, {}});
  // The prefix is a complete key, so it matches one object; the second call to next() further down
  // must report the end.
  auto first = lister->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Size, 1);
  EXPECT_EQ(first->ETag.size(), 32u);
  EXPECT_FALSE(first->OwnerID.empty());
  EXPECT_FALSE(lister->next().has_value());
}

TEST_F(StoreTest, ListingPagesThroughContinuationTokens) {
  // Pages of 10 keys: the listing asks for the next one three times.
  constexpr int kKeys = 35;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      // Each worker takes every eighth index from its own number on: worker 2 writes 2, 10, 18, 26
      // and 34. Together they cover each of the 35 keys once without sharing a counter.
      for (int i = w; i < kKeys; i += 8) {
        base::StringReader r("x");
        char name[16];
        // Zero padding makes the order of the names the order of the numbers: without it, k10
        // would sort before k2.
        std::snprintf(name, sizeof name, "k%05d", i);
        auto info = client_->PutObject(ctx_, env_.bucket, prefix_ + "many/" + name, r, 1, {});
        EXPECT_TRUE(info.has_value());
      }
    });
  // The listing must not start before the last upload is done, or the count could fall short.
  for (auto& t : workers) t.join();
  int count = 0;
  std::string last;
  // The last value is the page size: 35 keys come as pages of 10, 10, 10 and 5.
  auto lister = client_->ListObjects(ctx_, env_.bucket, {prefix_ + "many/", true, false, {}, 10});
  while (auto o = lister->next()) {
    ASSERT_FALSE(o->Err) << o->Err.text();
    // A strict increase rules out a key repeated at a page boundary, while the count at the end
    // rules out a lost one. The empty start value sorts before every key.
    EXPECT_LT(last, o->Key);
    last = o->Key;
    ++count;
  }
  EXPECT_EQ(count, kKeys);
}

TEST_F(StoreTest, BucketExistsAndBadCredentials) {
  auto [exists, err] = client_->BucketExists(ctx_, env_.bucket);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(err) << err.text();
  // A bucket that does not exist is a plain "no", not an error. The random suffix makes it
  // unlikely that the name is taken.
  auto [missing, err2] = client_->BucketExists(ctx_, "no-such-bucket-" + base::uuidV4().substr(0, 8));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(err2) << err2.text();

  struct {
    std::string access, secret, code;
  } cases[] = {{env_.accessKey, "wrong-secret", "SignatureDoesNotMatch"},
               {"no-such-access-key", env_.secretKey, "InvalidAccessKeyId"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto env = env_;
    env.accessKey = c.access;
    env.secretKey = c.secret;
    auto bad = s3test::makeClient(env);
    // Refused credentials must come back as an error, so that a caller can tell them from a
    // missing bucket.
    auto [ok, e] = bad->BucketExists(ctx_, env_.bucket);
    EXPECT_FALSE(ok);
    EXPECT_EQ(codeOf(e), c.code);
    auto st = bad->StatObject(ctx_, env_.bucket, prefix_ + "x", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(codeOf(st.error()), c.code);
    base::StringReader r("data");
    auto put = bad->PutObject(ctx_, env_.bucket, prefix_ + "x", r, 4, {});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(codeOf(put.error()), c.code);
  }
}

TEST_F(StoreTest, PresignedGetAndPutByPlainHTTP) {
  // This transport is given no credentials, so the signature in the URL is all that grants access.
  httpc::Transport http(httpc::TransportOptions{});
  // The space and the ü must be escaped in the URL exactly as they were when it was signed, or the
  // store refuses the signature.
  const std::string key = prefix_ + "presigned/a b ü.bin";
  const std::string data = s3test::Generator::bytes(70000);

  auto putURL = client_->Presign(ctx_, "PUT", env_.bucket, key, std::chrono::seconds(600), {}, {});
  ASSERT_TRUE(putURL.has_value()) << putURL.error().text();
  base::StringReader body(data);
  httpc::Request put;
  put.method = "PUT";
  put.url = *putURL;
  // The request holds a pointer, so body has to live until roundTrip has returned.
  put.body = &body;
  put.contentLength = static_cast<long long>(data.size());
  auto putResp = http.roundTrip(std::move(put));
  ASSERT_TRUE(putResp.has_value()) << putResp.error().text();
  EXPECT_EQ((*putResp)->status, 200) << base::readAll((*putResp)->body()).value_or("");

  auto getURL = client_->PresignedGetObject(ctx_, env_.bucket, key, std::chrono::seconds(3600), {});
  ASSERT_TRUE(getURL.has_value());
  EXPECT_NE(getURL->find("X-Amz-Expires=3600"), std::string::npos);
  httpc::Request get;
  get.url = *getURL;
  auto getResp = http.roundTrip(std::move(get));
  ASSERT_TRUE(getResp.has_value()) << getResp.error().text();
  EXPECT_EQ((*getResp)->status, 200);
  EXPECT_EQ(base::readAll((*getResp)->body()).value_or(""), data);

  // A changed signature and an expired URL are refused.
  std::string tampered = *getURL;
  // Swaps the last character for '0', or for '1' if it is '0' already, so the URL differs whatever
  // it ended in.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  httpc::Request bad;
  bad.url = tampered;
  auto badResp = http.roundTrip(std::move(bad));
  // A refusal is still an HTTP answer: roundTrip succeeds and the status carries the 403.
  ASSERT_TRUE(badResp.has_value());
  EXPECT_EQ((*badResp)->status, 403);

  auto shortURL = client_->PresignedGetObject(ctx_, env_.bucket, key, std::chrono::seconds(1), {});
  ASSERT_TRUE(shortURL.has_value());
  // Signing times count whole seconds, so the wait goes well past the lifetime of one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  httpc::Request late;
  late.url = *shortURL;
  auto lateResp = http.roundTrip(std::move(late));
  ASSERT_TRUE(lateResp.has_value());
  EXPECT_EQ((*lateResp)->status, 403);
}

}  // namespace
