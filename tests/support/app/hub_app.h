// The Hub API's handler families in this process: the services and the
// families wired as the server wires them at start-up, over a MemoryBucket
// (support/memory_bucket.h) and, for mirrored repositories, an upstream hub
// (a FakeHub's URL), behind the real route table. A request goes straight to
// the router with the principal the test names, as authMW would have set it
// (authMW itself is tested over the same route table in
// tests/unit/server/auth_test.cpp); its answer comes back whole.
//
//   testsupport::HubApp hub;
//   ASSERT_EQ(hub.createRepo("acme/demo").status, 200);
//   auto a = hub.call("POST", "/api/models/acme/demo/commit/main", body, HubApp::reader("acme"));
//   EXPECT_EQ(a.status, 403);
//   hub.bucket().setFaults(...);   // the store failing under a handler
//
// For what the handlers decide (refusals, the answers to store failures,
// what is written and what is not); what the real store or the server
// binary does (conditional writes, presigned links, connections) stays with
// the integration tests. Needs the server's wiring: link tessary_test_app.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "layout/keys.h"
#include "support/answer.h"
#include "support/memory_bucket.h"
#include "tessary/app.h"
#include "web/http.h"
#include "web/router.h"

namespace testsupport {

class HubApp {
 public:
  struct Options {
    // The upstream hub's base URL; "" turns mirroring off (every
    // repository is custom and nothing is asked upstream).
    std::string upstreamURL;
    // The store prefix every key is below.
    std::string prefix = "hub-app";
    // What links and Location headers begin with.
    std::string endpoint = "http://hub.test";
    // Every owner's quota in bytes (0: none).
    int64_t quotaBytes = 0;
    // The bucket; null: a new, empty one. Another app's bucket makes a
    // second server on the same store (its caches cold).
    std::shared_ptr<MemoryBucket> bucket;
  };

  HubApp() : HubApp(Options{}) {}
  explicit HubApp(Options options);
  ~HubApp();
  HubApp(const HubApp&) = delete;
  HubApp& operator=(const HubApp&) = delete;

  // Principals as authMW makes them from a token: a write or read token of
  // the account "alice", limited to `owner` when one is given; and a
  // request without a token.
  static web::Principal writer(const std::string& owner = "");
  static web::Principal reader(const std::string& owner = "");
  static web::Principal anonymous() { return {}; }

  // One request through the route table (the router's own answers, 404 and
  // 405, included). A body gets its Content-Length.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const web::Principal& who = writer(), const base::Headers& headers = {});

  // A model repository (POST /api/repos/create) of the owner/name id, by a
  // writer of any owner.
  Answer createRepo(const std::string& id, bool isPrivate = false);
  // A commit to main of these text files (path, content), by a writer.
  Answer commitFiles(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files);
  // The commit id main's head names; "" when it cannot be read.
  std::string head(const std::string& id, const std::string& branch = "main");

  MemoryBucket& bucket() { return *bucket_; }
  const std::shared_ptr<MemoryBucket>& sharedBucket() const { return bucket_; }
  const layout::Keys& keys() const { return keys_; }
  // Every key below the prefix, relative to it, in order.
  std::vector<std::string> keysUnder(const std::string& relative = "") const;
  tessary::App& app() { return *app_; }

 private:
  struct Services;
  std::shared_ptr<MemoryBucket> bucket_;
  layout::Keys keys_;
  std::unique_ptr<Services> services_;
  std::shared_ptr<tessary::App> app_;
  std::unique_ptr<web::Router> router_;
};

}  // namespace testsupport
