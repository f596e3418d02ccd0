// Shared pieces of the deletion tests: a versioned bucket of the test
// process's own (made on first use, emptied and removed when the process
// ends), the Hub server fixture switched to it, and the deletion in process
// over the real store (optionally through a fault proxy) with a fake
// upstream hub.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "catalogue/repos.h"
#include "deletion/remover.h"
#include "integration/hub_fixture.h"
#include "store/deletion_marks.h"
#include "store/s3_bucket.h"
#include "support/fake_hub.h"
#include "support/scratch_bucket.h"
#include "support/store_env.h"
#include "support/test_prefix.h"
#include "support/store_fault_proxy.h"
#include "upstream/hub.h"

namespace deltest {

// The process's versioned bucket; null (with a test failure) when it
// cannot be made.
inline testsupport::ScratchBucket* versionedBucket() {
  struct Holder : ::testing::Environment {
    std::unique_ptr<testsupport::ScratchBucket> bucket;
    void TearDown() override { bucket.reset(); }
  };
  static Holder* holder = [] {
    auto* h = new Holder;
    ::testing::AddGlobalTestEnvironment(h);  // gtest owns it
    return h;
  }();
  if (!holder->bucket) {
    auto made = testsupport::ScratchBucket::Create(testsupport::storeEnv(), "tessary-versioned-del");
    EXPECT_TRUE(made) << made.error().text();
    if (made) holder->bucket = std::move(*made);
  }
  return holder->bucket.get();
}

// Every version and delete marker below a bucket prefix, as keys relative
// to `strip` (one entry per version).
inline std::vector<std::string> versionKeys(const testsupport::ScratchBucket& bucket, const std::string& prefix,
                                            const std::string& strip) {
  std::vector<std::string> out;
  auto all = bucket.versions(prefix);
  EXPECT_TRUE(all) << all.error().text();
  if (all)
    for (const auto& v : *all) out.push_back(v.Key.substr(strip.size()));
  return out;
}

// The Hub server over the versioned bucket.
class VersionedServerTest : public hubtest::HubServerTest {
 protected:
  void SetUp() override {
    HubServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bucket_ = versionedBucket();
    ASSERT_NE(bucket_, nullptr);
    env_.bucket = bucket_->name();
  }
  // Writes a delete marker over a key (relative to the test's prefix).
  void removeCurrent(const std::string& name) {
    ASSERT_FALSE(store_->RemoveObject(ctx_, env_.bucket, key(name), {})) << name;
  }
  // Versions and delete markers below a relative prefix, relative keys.
  std::vector<std::string> versions(const std::string& relPrefix = "") {
    return versionKeys(*bucket_, key(relPrefix), prefix_ + "/");
  }

  testsupport::ScratchBucket* bucket_ = nullptr;
};

// The deletion in process, below a prefix of the test's own in the
// versioned bucket; the store is reached through a fault proxy.
class RemoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    bucket_ = versionedBucket();
    ASSERT_NE(bucket_, nullptr);
    prefix_ = testsupport::testPrefix("it-del");
    keys_ = layout::Keys(prefix_);
    proxy_ = std::make_unique<testsupport::StoreFaultProxy>(env_.host);
    transport_ = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
    store::Config cfg;
    cfg.host = cfg.publicHost = proxy_->host();
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = bucket_->name();
    cfg.prefix = prefix_;
    cfg.listPageKeys = 10;
    auto opened = store::openS3Bucket(cfg, transport_);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    hub_ = std::make_unique<testsupport::FakeHub>();
    upstream::HubOptions hubOpts;
    hubOpts.baseURL = hub_->url();
    hubOpts.apiTimeout = std::chrono::seconds(5);
    repos_ = std::make_shared<catalogue::Repos>(store_, std::make_shared<upstream::Hub>(transport_, hubOpts), keys_);
  }

  void TearDown() override {
    if (hub_) hub_->stop();
  }

  deletion::Remover remover(deletion::Options opts = {}) { return deletion::Remover(store_, repos_, marks_, opts); }

  // Writes straight into the store (not through the proxy); relative keys.
  void put(const std::string& relKey, const std::string& bytes = "x") {
    base::StringReader r(bytes);
    auto res = bucket_->client()->PutObject(ctx_, bucket_->name(), keys_.withPrefix(relKey), r,
                                            static_cast<int64_t>(bytes.size()), {});
    ASSERT_TRUE(res) << relKey << ": " << res.error().text();
  }
  std::vector<std::string> versions(const std::string& relPrefix = "") {
    return versionKeys(*bucket_, keys_.withPrefix(relPrefix), prefix_ + "/");
  }

  testsupport::StoreEnv env_;
  testsupport::ScratchBucket* bucket_ = nullptr;
  std::string prefix_;
  layout::Keys keys_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testsupport::StoreFaultProxy> proxy_;
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<store::Bucket> store_;
  std::shared_ptr<store::DeletionMarks> marks_ = std::make_shared<store::DeletionMarks>();
  std::unique_ptr<testsupport::FakeHub> hub_;
  std::shared_ptr<catalogue::Repos> repos_;
};

// True for a version listing (ListObjectVersions) of exactly this prefix.
inline bool isVersionListing(const testsupport::LoopbackRequest& r, const std::string& prefix) {
  if (r.method != "GET") return false;
  bool versions = false, prefixMatches = false;
  for (const auto& part : base::split(r.query(), '&')) {
    std::string decoded;
    if (part == "versions" || part == "versions=") versions = true;
    if (base::startsWith(part, "prefix=") && base::percentDecode(part.substr(7), decoded) && decoded == prefix)
      prefixMatches = true;
  }
  return versions && prefixMatches;
}

}  // namespace deltest
