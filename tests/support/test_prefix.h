// The store prefix of a test: each test on the real store writes below a
// prefix of its own, so that tests running at once share nothing but the
// bucket, and empties it at its end.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "s3/client.h"
#include "store/bucket.h"

namespace testsupport {

// "AREA/<random>" (without a trailing "/").
inline std::string testPrefix(std::string_view area) { return std::string(area) + "/" + base::uuidV4(); }

// Removes every object under `prefix` + "/" (best effort: the end of a test).
inline void removeUnder(s3::Client& store, const std::string& bucket, const std::string& prefix) {
  auto ctx = base::Context::Background();
  auto lister = store.ListObjects(ctx, bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)store.RemoveObject(ctx, bucket, o->Key, {});
  }
}
// The same through a store::Bucket (keys as it lists them).
inline void removeUnder(store::Bucket& bucket, const std::string& prefix) {
  const auto& ctx = base::Context::SharedBackground();
  auto listing = bucket.list(ctx, {prefix + "/", true, {}});
  for (auto o = listing->next(); o && *o; o = listing->next()) (void)bucket.remove(ctx, (*o)->key);
}

}  // namespace testsupport
