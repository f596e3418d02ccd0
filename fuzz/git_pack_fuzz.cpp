// Packs as a client pushes them. With the first byte odd, the rest is a
// pack's object entries and the harness adds the header (the second byte
// is the object count) and the right trailer, so that the fuzzer reaches
// the objects and deltas; otherwise the input is the whole pack. The reader
// must refuse with its own errors, never crash or exceed its bounds, and
// every object it hands over must have the id of its bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "git/pack.h"

namespace {

class FuzzConsumer : public git::PackConsumer {
 public:
  base::Error object(const git::PackObject& o) override {
    if (o.bytes.size() > kMaxObject) __builtin_trap();
    if (git::objectId(o.kind, o.bytes) != o.id) __builtin_trap();
    return {};
  }
  base::Error beginLarge(git::Kind, uint64_t, uint64_t) override { return {}; }
  base::Error largeData(std::string_view piece) override {
    large_ += piece.size();
    if (large_ > kMaxPack * 1100) __builtin_trap();  // far more than deflate can expand to
    return {};
  }
  base::Error endLarge(const git::Oid&) override {
    large_ = 0;
    return {};
  }
  base::Result<std::optional<git::BaseObject>> base(const git::Oid& id) override {
    // One base outside the pack: the empty blob.
    if (id == git::objectId(git::Kind::kBlob, "")) return git::BaseObject{git::Kind::kBlob, ""};
    return std::nullopt;
  }
  static constexpr uint64_t kMaxObject = 1 << 20;
  static constexpr uint64_t kMaxPack = 1 << 20;

 private:
  uint64_t large_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pack(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && (data[0] & 1)) {
    std::string whole = "PACK";
    whole += std::string("\0\0\0\x02\0\0\0", 7);
    whole += static_cast<char>(data[1]);
    whole += pack.substr(2);
    git::Sha1 sha;
    sha.update(whole);
    whole += sha.finish().raw();
    pack = std::move(whole);
  }
  git::PackLimits limits;
  limits.maxPackBytes = FuzzConsumer::kMaxPack;
  limits.maxObjects = 1000;
  limits.maxObjectBytes = FuzzConsumer::kMaxObject;
  limits.maxDeltaDepth = 8;
  limits.maxRetainedBytes = 4096;
  FuzzConsumer consumer;
  base::StringReader src(pack);
  auto r = git::readPack(src, consumer, limits);
  if (!r && !r.error().is(git::errMalformedPack()) && !r.error().is(git::errPackTooLarge()) &&
      !r.error().is(git::errMissingBase()))
    __builtin_trap();
  if (r && r->bytes != pack.size()) __builtin_trap();
  return 0;
}
