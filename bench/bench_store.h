// What the benchmarks do with the local store directly: a client of their
// own, and removing what a run left under its prefix.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "s3/client.h"
#include "support/store_env.h"
#include "transport/tls.h"

namespace bench {

// A store client for the test run's store (null when it cannot be made).
inline std::shared_ptr<s3::Client> storeClient(const testsupport::StoreEnv& env) {
  auto transport = transport::PrepareSTSClientTransport(false);
  if (!transport) return nullptr;
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  opts.transport = *transport;
  auto client = s3::New(env.host, &opts);
  return client ? *client : nullptr;
}

// Removes every object under prefix + "/".
inline void removePrefix(s3::Client& store, const testsupport::StoreEnv& env, const std::string& prefix) {
  auto ctx = base::Context::Background();
  auto lister = store.ListObjects(ctx, env.bucket, {prefix + "/", true, false, {}});
  while (auto o = lister->next()) {
    if (o->Err) break;
    (void)store.RemoveObject(ctx, env.bucket, o->Key, {});
  }
}

}  // namespace bench
