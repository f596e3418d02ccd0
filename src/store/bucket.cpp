/*
 * Holds the parts of the bucket that need no particular store: default bodies for the version
 * calls, and helpers built on the abstract interface. Reading or describing a version is refused
 * by default, while listing one key's versions works by filtering the prefix listing.
 */
#include "store/bucket.h"

#include "base/strings.h"

namespace store {

BASE_DEFINE_ERROR(errContentHashMismatch, "content does not match its hash", base::Code::kInvalidArgument)

base::Result<Blob> Bucket::readVersion(const base::Context&, const std::string& key, const std::string&, size_t) {
  return base::Fail(base::Errorf("the bucket keeps no versions of " + key, base::Code::kUnimplemented));
}

base::Result<ObjectMeta> Bucket::statVersion(const base::Context&, const std::string& key, const std::string&) {
  return base::Fail(base::Errorf("the bucket keeps no versions of " + key, base::Code::kUnimplemented));
}

namespace {

// The versions of exactly one key out of a listing below it as a prefix.
class ExactKey final : public VersionListing {
 public:
  ExactKey(std::unique_ptr<VersionListing> all, std::string key) : all_(std::move(all)), key_(std::move(key)) {}
  base::Result<std::optional<Version>> next() override {
    for (;;) {
      if (done_) return std::optional<Version>();
      auto v = all_->next();
      // An error and the end of the listing both pass through unchanged, so a failure is not taken
      // for the end.
      if (!v || !*v) return v;
      if ((*v)->key == key_) return v;
      // Longer keys sort after the key itself: nothing of it follows.
      if ((*v)->key > key_) done_ = true;
    }
  }

 private:
  std::unique_ptr<VersionListing> all_;
  std::string key_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<VersionListing> onlyKey(std::unique_ptr<VersionListing> below, std::string key) {
  return std::make_unique<ExactKey>(std::move(below), std::move(key));
}

// The page size is ignored here.
std::unique_ptr<VersionListing> Bucket::listKeyVersions(const base::Context& ctx, const std::string& key, int) {
  return onlyKey(listVersions(ctx, key), key);
}

std::string unquoteETag(std::string_view etag) {
  return std::string(base::unquote(etag));
}

base::Result<std::string> readHead(Bucket& bucket, const base::Context& ctx, const std::string& key, size_t limit) {
  auto stream = bucket.open(ctx, key);
  if (!stream) return base::Fail(stream.error());
  // The whole limit is allocated up front, then cut to the bytes that arrived.
  std::string data(limit, '\0');
  auto n = base::readFull(**stream, data.data(), data.size());
  (*stream)->close();
  // Tested after the close, so the stream is closed on failure too.
  if (!n) return base::Fail(n.error());
  data.resize(*n);
  return data;
}

}  // namespace store
