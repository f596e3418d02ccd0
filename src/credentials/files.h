// The credentials' objects in the bucket (the token list, the signing key
// pair), read and written whole. Calls follow the request the thread works
// for when one is bound (base::ContextScope), else the background.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace credentials {

class Files {
 public:
  Files(std::shared_ptr<store::Bucket> bucket, layout::Keys keys) : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

  // The bucket key of a key below the store prefix.
  std::string key(std::string_view relative) const { return keys_.withPrefix(relative); }

  // The object whole with its ETag; kNotFound when there is none.
  base::Result<store::Blob> read(const std::string& key) const {
    return bucket_->read(base::Context::Current(), key, kMaxBytes);
  }
  // The ETag of the object; kNotFound when there is none.
  base::Result<std::string> etag(const std::string& key) const {
    auto meta = bucket_->stat(base::Context::Current(), key);
    if (!meta) return base::Fail(meta.error());
    return meta->etag;
  }
  // Whether the object exists; the store's error when it cannot say.
  base::Result<bool> exists(const std::string& key) const {
    auto meta = bucket_->stat(base::Context::Current(), key);
    if (meta) return true;
    if (meta.error().code() == base::Code::kNotFound) return false;
    return base::Fail(meta.error());
  }
  // Writes the object whole; with store::Precondition::absent() only when
  // there is none (kFailedPrecondition otherwise).
  base::Error write(const std::string& key, std::string_view bytes,
                    store::Precondition precondition = store::Precondition::none()) const {
    store::WriteOptions opts;
    opts.precondition = std::move(precondition);
    auto done = bucket_->write(base::Context::Current(), key, bytes, opts);
    return done ? base::Error() : done.error();
  }

  // The token list and the key pair are small; anything larger is not theirs.
  static constexpr size_t kMaxBytes = 16 << 20;

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

}  // namespace credentials
