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
#include "catalogue/upload_records.h"
#include "object/object.h"
#include "service/velmo.h"
#include "support/fake_hub.h"
#include "support/store_env.h"
#include "upstream/hub.h"

namespace catatest {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = "it-cat/" + base::uuidV4();
    transport_ = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
    service::VelmoConfig cfg{env_.host, env_.host, env_.accessKey, env_.secretKey, env_.bucket, prefix_, false};
    auto velmo = service::NewVelmoService(cfg, transport_);
    ASSERT_TRUE(velmo) << velmo.error().text();
    velmo_ = *velmo;
    auto obj = object::NewObjectService(velmo_, transport_);
    ASSERT_TRUE(obj) << obj.error().text();
    object_ = *obj;
    keys_ = layout::Keys(prefix_);
    hub_ = std::make_unique<testsupport::FakeHub>();
    connect(hub_->url());
    infos_ = std::make_shared<catalogue::ResourceInfos>(velmo_, object_, keys_);
    records_ = std::make_shared<catalogue::UploadRecords>(velmo_, object_, keys_);
  }

  void TearDown() override {
    if (hub_) hub_->stop();
    if (!velmo_) return;
    auto lister = velmo_->ClientListObjects(ctx_, env_.bucket, {prefix_ + "/", true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      (void)velmo_->ClientRemoveObject(ctx_, env_.bucket, o->Key, {});
    }
  }

  // A fresh Repos (empty classification cache) against an upstream URL.
  void connect(const std::string& upstreamURL) {
    upstream::HubOptions opts;
    opts.baseURL = upstreamURL;
    opts.apiTimeout = std::chrono::seconds(5);
    upstream_ = std::make_shared<upstream::Hub>(transport_, opts);
    repos_ = std::make_shared<catalogue::Repos>(velmo_, object_, upstream_, keys_);
  }

  void put(const std::string& relKey, const std::string& bytes) {
    base::StringReader r(bytes);
    ASSERT_FALSE(object_->UploadFileContentToVelmo(keys_.KeyWithPrefix(relKey), r, static_cast<int64_t>(bytes.size()), {}))
        << relKey;
  }
  std::optional<std::string> get(const std::string& relKey) {
    auto obj = object_->GetFileFromVelmo(keys_.KeyWithPrefix(relKey));
    if (!obj) return std::nullopt;
    auto bytes = base::readAll(**obj);
    (*obj)->close();
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  int upstreamRequests() const { return static_cast<int>(hub_->requests().size()); }

  testsupport::StoreEnv env_;
  std::string prefix_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<interfaces::ServiceVelmo> velmo_;
  std::shared_ptr<interfaces::ServiceObject> object_;
  layout::Keys keys_;
  std::unique_ptr<testsupport::FakeHub> hub_;
  std::shared_ptr<upstream::Hub> upstream_;
  std::shared_ptr<catalogue::Repos> repos_;
  std::shared_ptr<catalogue::ResourceInfos> infos_;
  std::shared_ptr<catalogue::UploadRecords> records_;
};

}  // namespace catatest
