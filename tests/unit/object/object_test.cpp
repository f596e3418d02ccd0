#include <gtest/gtest.h>

#include <thread>

#include "object/object.h"
#include "service/velmo.h"
#include "utils/tls.h"

namespace {

// An object service over a real store service; key building needs no traffic.
std::shared_ptr<interfaces::ServiceObject> serviceWithPrefix(const std::string& prefix) {
  service::VelmoConfig cfg;
  cfg.host = "127.0.0.1:7480";
  cfg.publicHost = cfg.host;
  cfg.accessKey = "a";
  cfg.secretKey = "s";
  cfg.bucket = "b";
  cfg.prefix = prefix;
  auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  auto velmo = service::NewVelmoService(cfg, transport);
  EXPECT_TRUE(velmo.has_value());
  auto obj = object::NewObjectService(*velmo, transport);
  EXPECT_TRUE(obj.has_value());
  return *obj;
}

struct KeyCase {
  std::string prefix;
  std::string got;
  std::string want;
};

TEST(KeyBuilders, LayoutWithAndWithoutPrefix) {
  for (const std::string prefix : {"", "tenant", "tenant/"}) {
    auto o = serviceWithPrefix(prefix);
    std::string p = prefix.empty() ? "" : prefix + "/";
    const KeyCase cases[] = {
        {prefix, o->ResourceMetadataKey("models", "owner/name", ""), p + "metadata/models/owner/name/main.json"},
        {prefix, o->ResourceMetadataKey("datasets", "o/n", "dev"), p + "metadata/datasets/o/n/dev.json"},
        {prefix, o->Key("owner/name", "main", "dir/file.bin", "datasets"), p + "datasets/owner/name/main/dir/file.bin"},
        {prefix, o->FileKey("datasets", "owner/name", "main/dir/file.bin"), p + "datasets/owner/name/main/dir/file.bin"},
        {prefix, o->UploadInfoMetadataKey("owner/name", "main", "models"),
         p + "metadata/upload/models/owner/name/main.json"},
        {prefix, o->RepoInfoKey("owner/name"), p + "metadata/repo/owner/name.json"},
        {prefix, o->RepoMetadataKey("models", "owner/name"), p + "metadata/models/owner/name.json"},
        {prefix, o->DatasetInfoKey("owner/name"), p + "metadata/info/datasets/owner/name.json"},
        {prefix, o->ResourceReadmeKey("models", "owner/name", "main"), p + "models/owner/name/main/README.md"},
        {prefix, o->KeyWithPrefix("config/tokens.yaml"), p + "config/tokens.yaml"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "prefix '" << c.prefix << "'";
  }
  // A prefix ending in "/" is used verbatim: the slash doubles.
  EXPECT_EQ(serviceWithPrefix("tenant/")->RepoInfoKey("o/n"), "tenant//metadata/repo/o/n.json");
}

TEST(ObjectService, ConstructionErrors) {
  auto transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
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
  for (int i = 0; i < 100 && object::isPrefixDeleting("models/owner/name"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& c : cases) EXPECT_FALSE(object::isPrefixDeleting(c.key)) << c.key;

  // An empty list changes nothing and its task still ends.
  object::MarkPrefixesDeleting({});
  object::SchedulePrefixesCleanupAfter({}, std::chrono::milliseconds(1));
  EXPECT_FALSE(object::isPrefixDeleting("models/x"));
}

TEST(StoreService, PublicHostReplacement) {
  EXPECT_EQ(service::WithPublicHost("http://127.0.0.1:7480/b/k?X-Amz-Signature=abc", "files.example.org"),
            "http://files.example.org/b/k?X-Amz-Signature=abc");
  EXPECT_EQ(service::WithPublicHost("https://store:443/b/k", "pub:8443"), "https://pub:8443/b/k");
}

}  // namespace
