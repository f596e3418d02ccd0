// The catalogue in process over the real store (below a prefix of its own)
// and a fake upstream hub: no server binary, so each case can look at the
// store and count upstream requests directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/io.h"
#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "commits/legacy_records.h"
#include "store/s3_bucket.h"
#include "support/fake_hub.h"
#include "support/store_env.h"
#include "support/test_prefix.h"
#include "upstream/hub.h"

namespace catatest {

// Runs catalogue objects against one bucket and one key prefix that SetUp prepares for each test.
// The `put` and `get` helpers go to the bucket directly, past the catalogue objects, so a case can
// plant or inspect stored bytes itself. Calling `connect` again swaps the upstream side while the
// stored objects stay.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = testsupport::testPrefix("it-cat");
    transport_ = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
    store::Config cfg;
    cfg.host = cfg.publicHost = env_.host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = env_.bucket;
    cfg.prefix = prefix_;
    auto bucket = store::openS3Bucket(cfg, transport_);
    ASSERT_TRUE(bucket) << bucket.error().text();
    bucket_ = *bucket;
    keys_ = layout::Keys(prefix_);
    hub_ = std::make_unique<testsupport::FakeHub>();
    // Must follow the bucket, transport and keys, since `connect` hands all three to the objects
    // it builds.
    connect(hub_->url());
    infos_ = std::make_shared<catalogue::ResourceInfos>(bucket_, keys_);
    records_ = std::make_shared<commits::UploadRecords>(bucket_, keys_);
  }

  // GoogleTest also runs this after SetUp skipped or failed, when either pointer may still be
  // null.
  void TearDown() override {
    if (hub_) hub_->stop();
    if (bucket_) testsupport::removeUnder(*bucket_, prefix_);
  }

  // A fresh Repos (empty classification cache) against an upstream URL.
  void connect(const std::string& upstreamURL) {
    // Replaces only `upstream_` and `repos_`; `infos_` and `records_` carry over.
    upstream::HubOptions opts;
    opts.baseURL = upstreamURL;
    opts.apiTimeout = std::chrono::seconds(5);
    upstream_ = std::make_shared<upstream::Hub>(transport_, opts);
    repos_ = std::make_shared<catalogue::Repos>(bucket_, upstream_, keys_);
  }

  void put(const std::string& relKey, const std::string& bytes) {
    // A failed assertion returns from this helper only, so the test body carries on.
    ASSERT_TRUE(bucket_->write(ctx_, keys_.withPrefix(relKey), bytes)) << relKey;
  }
  std::optional<std::string> get(const std::string& relKey) {
    auto blob = bucket_->read(ctx_, keys_.withPrefix(relKey), 64 << 20);
    // Every failed read becomes nullopt, so a missing object and a store error look alike here.
    if (!blob) return std::nullopt;
    return blob->bytes;
  }
  // Reconnecting keeps `hub_`, so compare counts before and after a step.
  int upstreamRequests() const { return static_cast<int>(hub_->requests().size()); }

  testsupport::StoreEnv env_;
  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  std::unique_ptr<testsupport::FakeHub> hub_;
  std::shared_ptr<upstream::Hub> upstream_;
  std::shared_ptr<catalogue::Repos> repos_;
  std::shared_ptr<catalogue::ResourceInfos> infos_;
  std::shared_ptr<commits::UploadRecords> records_;
};

}  // namespace catatest
