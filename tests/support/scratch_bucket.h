// A bucket of a test's (or benchmark's) own, with versioning switched on,
// for cases that need object versions and delete markers: the shared bucket
// keeps its settings. Dropping it removes every version and delete marker in
// it and then the bucket itself.
//
// Header-only: it needs the store client, which the support library does
// not link (targets that include this one do).
//
//   auto bucket = testsupport::ScratchBucket::Create(env, "tessary-versioned");
//   ... VELMO_BUCKET = (*bucket)->name() ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "s3/client.h"
#include "s3/core.h"
#include "support/store_env.h"

namespace testsupport {

class ScratchBucket {
 public:
  // Creates "<stem>-<8 random hex digits>" with versioning enabled.
  static base::Result<std::unique_ptr<ScratchBucket>> Create(const StoreEnv& env, const std::string& stem) {
    s3::Options opts;
    opts.accessKey = env.accessKey;
    opts.secretKey = env.secretKey;
    auto client = s3::New(env.host, &opts);
    if (!client) return base::Fail(client.error());
    std::unique_ptr<ScratchBucket> b(new ScratchBucket(std::static_pointer_cast<s3::ClientImpl>(*client),
                                                       stem + "-" + base::uuidV4().substr(0, 8)));
    if (auto e = b->make()) return base::Fail(e);
    return b;
  }

  ScratchBucket(const ScratchBucket&) = delete;
  ScratchBucket& operator=(const ScratchBucket&) = delete;
  ~ScratchBucket() { (void)drop(); }

  const std::string& name() const { return name_; }
  const std::shared_ptr<s3::ClientImpl>& client() const { return client_; }

  // Every version and delete marker under a prefix, in listing order.
  base::Result<std::vector<s3::ObjectInfo>> versions(const std::string& prefix) const {
    std::vector<s3::ObjectInfo> out;
    auto lister = client_->ListObjects(ctx_, name_, {prefix, true, true, {}});
    while (auto o = lister->next()) {
      if (o->Err) return base::Fail(o->Err);
      out.push_back(std::move(*o));
    }
    return out;
  }

  // Empties and removes the bucket (also done on destruction).
  base::Error drop() {
    if (dropped_) return {};
    for (;;) {
      auto all = versions("");
      if (!all) return all.error();
      if (all->empty()) break;
      std::vector<s3::ObjectToRemove> batch;
      for (const auto& v : *all) {
        batch.push_back({v.Key, v.VersionID});
        if (batch.size() == s3::kMaxRemoveObjects || &v == &all->back()) {
          auto failed = client_->RemoveObjects(ctx_, name_, batch);
          if (!failed) return failed.error();
          if (!failed->empty()) return failed->front().Err;
          batch.clear();
        }
      }
    }
    s3::RequestMetadata meta;
    meta.bucketName = name_;
    meta.contentSHA256Hex = std::string(s3::sigv4::kEmptySHA256);
    auto ex = client_->executeMethod(ctx_, "DELETE", std::move(meta));
    if (ex.err) return ex.err;
    dropped_ = true;
    return {};
  }

 private:
  ScratchBucket(std::shared_ptr<s3::ClientImpl> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  base::Error make() {
    s3::RequestMetadata create;
    create.bucketName = name_;
    create.bucketLocation = "us-east-1";
    create.contentSHA256Hex = std::string(s3::sigv4::kEmptySHA256);
    if (auto ex = client_->executeMethod(ctx_, "PUT", std::move(create)); ex.err) return ex.err;

    // PutBucketVersioning, as scripts/store.sh does it.
    const std::string body =
        "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
        "</VersioningConfiguration>";
    base::StringReader reader(body);
    s3::RequestMetadata versioning;
    versioning.bucketName = name_;
    versioning.queryValues["versioning"] = {""};
    versioning.contentBody = &reader;
    versioning.contentLength = static_cast<int64_t>(body.size());
    versioning.contentSHA256Hex = base::sha256Hex(body);
    if (auto ex = client_->executeMethod(ctx_, "PUT", std::move(versioning)); ex.err) {
      (void)drop();
      return ex.err;
    }
    return {};
  }

  std::shared_ptr<s3::ClientImpl> client_;
  std::string name_;
  base::Context ctx_ = base::Context::Background();
  bool dropped_ = false;
};

}  // namespace testsupport
