// Shared pieces of the store client's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "s3/client.h"
#include "s3/core.h"
#include "support/store_env.h"
#include "support/test_prefix.h"

namespace s3test {

// A deterministic, non-seekable byte stream: byte i is a function of i and
// the seed. It can end early (after `available` bytes) and call a hook on
// its first read.
class Generator final : public base::Reader {
 public:
  explicit Generator(int64_t available, uint8_t seed = 7) : available_(available), seed_(seed) {}
  // Runs inside the first read, before any byte is produced and at most once, even if that read
  // returns 0 bytes.
  std::function<void()> onFirstRead;

  base::Result<size_t> read(char* buf, size_t n) override {
    if (!started_) {
      started_ = true;
      if (onFirstRead) onFirstRead();
    }
    // Clamps the read to what is left, so the end shows as a successful read of 0 bytes: with 10
    // available and 8 already read, a request for 8 gives 2, the next one 0. `available` must not
    // be negative, or the cast to size_t yields a huge count.
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), available_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = byteAt(pos_ + static_cast<int64_t>(i), seed_);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  // i * 31 alone repeats every 256 bytes; i >> 16 shifts the pattern by one for each 64 KiB, so
  // swapped or repeated blocks show up. With seed 7, byte 0 is 7, byte 1 is 38 and byte 65536 is
  // 8.
  static char byteAt(int64_t i, uint8_t seed) { return static_cast<char>((i * 31 + seed + (i >> 16)) & 0xff); }
  // Equals what a Generator with the same seed delivers, so a test can stream one and compare with
  // the other.
  static std::string bytes(int64_t n, uint8_t seed = 7) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = byteAt(i, seed);
    return s;
  }

 private:
  int64_t available_;
  int64_t pos_ = 0;
  uint8_t seed_;
  bool started_ = false;
};

// Records a non-fatal failure and returns null when the client can't be built, so callers must
// check the pointer.
inline std::shared_ptr<s3::ClientImpl> makeClient(const testsupport::StoreEnv& env) {
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  auto c = s3::New(env.host, &opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::static_pointer_cast<s3::ClientImpl>(*c) : nullptr;
}

// Every test works below a prefix of its own in the shared bucket.
class StoreTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT leave only this function; a derived SetUp has to check for both before
  // it uses client_.
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    client_ = makeClient(env_);
    ASSERT_NE(client_, nullptr);
    // The closing slash keeps a prefix that begins with this one, such as "x1" and "x10", out of
    // this test's listings and clean-up.
    prefix_ = testsupport::testPrefix("it-s3") + "/";
  }

  void TearDown() override {
    // Still null after a skipped set-up, where there is nothing to remove.
    if (!client_) return;
    auto lister = client_->ListObjects(ctx_, env_.bucket, {prefix_, true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      (void)client_->RemoveObject(ctx_, env_.bucket, o->Key, {});
    }
  }

  std::string put(const std::string& key, const std::string& data, s3::PutObjectOptions opts = {}) {
    base::StringReader r(data);
    auto info = client_->PutObject(ctx_, env_.bucket, key, r, static_cast<int64_t>(data.size()), opts);
    EXPECT_TRUE(info.has_value()) << key << ": " << (info ? "" : info.error().text());
    return info ? info->ETag : std::string();
  }

  // A missing key may surface only while reading, not from GetObject, so both failures end in the
  // one result.
  base::Result<std::string> readObject(const std::string& key) {
    auto obj = client_->GetObject(ctx_, env_.bucket, key, {});
    if (!obj) return base::Fail(obj.error());
    return base::readAll(**obj);
  }

  static std::string codeOf(const base::Error& e) {
    const s3::ErrorResponse* er = s3::findErrorResponse(e);
    // The angle brackets keep an error without a store answer from matching a real code, while a
    // failed comparison still prints its text.
    return er ? er->Code : "<" + e.text() + ">";
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<s3::ClientImpl> client_;
  base::Context ctx_ = base::Context::Background();
  std::string prefix_;
};

}  // namespace s3test
