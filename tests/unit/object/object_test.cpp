/*
 * Covers refused construction of the object service, the marks on prefixes being deleted, and the
 * change of host in store URLs. The marks are set and read through free functions without an
 * object, so they outlive a single call, and the test waits for their cleanup before it ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "object/object.h"
#include "service/velmo.h"
#include "utils/tls.h"

namespace {

TEST(ObjectService, ConstructionErrors) {
  auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  // Each call leaves out one argument, so the error text shows which check refused it.
  auto noVelmo = object::NewObjectService(nullptr, transport);
  ASSERT_FALSE(noVelmo);
  EXPECT_EQ(noVelmo.error().text(), "nil service provided");
  service::VelmoConfig cfg{"127.0.0.1:7480", "127.0.0.1:7480", "a", "s", "b", "", false};
  auto velmo = service::NewVelmoService(cfg, transport);
  ASSERT_TRUE(velmo);
  auto noClient = object::NewObjectService(*velmo, nullptr);
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().text(), "nil http client provided");
}

TEST(DeletionMarks, PrefixMatchingAndCleanup) {
  // The empty mark must be ignored: as a prefix it would match any key.
  const std::vector<std::string> marks = {"models/owner/name/", ""};
  object::MarkPrefixesDeleting(marks);
  struct {
    const char* key;
    bool want;
  } cases[] = {
      {"models/owner/name/main/a.bin", true},
      {"models/owner/name", true},
      // Plain string prefix: a repository whose name begins alike is held too.
      {"models/owner/name2/main/a.bin", true},
      {"datasets/owner/name/main/a.bin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(object::isPrefixDeleting(c.key), c.want) << c.key;

  object::SchedulePrefixesCleanupAfter(marks, std::chrono::milliseconds(50));
  EXPECT_TRUE(object::isPrefixDeleting("models/owner/name/main/a.bin")) << "cleanup must wait for its delay";
  // Cleanup runs in the background, so this polls for up to about two seconds and stops as soon as
  // the mark is gone.
  for (int i = 0; i < 100 && object::isPrefixDeleting("models/owner/name"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& c : cases) EXPECT_FALSE(object::isPrefixDeleting(c.key)) << c.key;

  // An empty list changes nothing and its task still ends.
  object::MarkPrefixesDeleting({});
  object::SchedulePrefixesCleanupAfter({}, std::chrono::milliseconds(1));
  EXPECT_FALSE(object::isPrefixDeleting("models/x"));
}

TEST(StoreService, PublicHostReplacement) {
  // The new host replaces host and port together, so 7480 disappears when none is given. Scheme,
  // path and query stay as they were.
  EXPECT_EQ(service::WithPublicHost("http://127.0.0.1:7480/b/k?X-Amz-Signature=abc", "files.example.org"),
            "http://files.example.org/b/k?X-Amz-Signature=abc");
  EXPECT_EQ(service::WithPublicHost("https://store:443/b/k", "pub:8443"), "https://pub:8443/b/k");
}

}  // namespace
