#include "layout/keys.h"

#include <gtest/gtest.h>

namespace {

TEST(Keys, LayoutWithAndWithoutPrefix) {
  for (const std::string prefix : {"", "tenant", "tenant/"}) {
    layout::Keys k(prefix);
    const std::string p = prefix.empty() ? "" : prefix + "/";
    const std::pair<std::string, std::string> cases[] = {
        {k.ResourceMetadataKey("models", "owner/name", ""), p + "metadata/models/owner/name/main.json"},
        {k.ResourceMetadataKey("datasets", "o/n", "dev"), p + "metadata/datasets/o/n/dev.json"},
        {k.Key("owner/name", "main", "dir/file.bin", "datasets"), p + "datasets/owner/name/main/dir/file.bin"},
        {k.FileKey("datasets", "owner/name", "main/dir/file.bin"), p + "datasets/owner/name/main/dir/file.bin"},
        {k.UploadInfoMetadataKey("owner/name", "main", "models"), p + "metadata/upload/models/owner/name/main.json"},
        {k.RepoInfoKey("owner/name"), p + "metadata/repo/owner/name.json"},
        {k.repoInfoLevel("owner/name"), p + "metadata/repo/owner/name"},
        {k.RepoMetadataKey("models", "owner/name"), p + "metadata/models/owner/name.json"},
        {k.DatasetInfoKey("owner/name"), p + "metadata/info/datasets/owner/name.json"},
        {k.ResourceReadmeKey("models", "owner/name", "main"), p + "models/owner/name/main/README.md"},
        {k.KeyWithPrefix("config/tokens.yaml"), p + "config/tokens.yaml"},
        {k.filesPrefix("models", "o/n"), p + "models/o/n/"},
        {k.resourceMetadataPrefix("datasets", "o/n"), p + "metadata/datasets/o/n/"},
        {k.uploadInfoPrefix("models", "o/n"), p + "metadata/upload/models/o/n/"},
        {k.resourceTypePrefix("models"), p + "metadata/models/"},
        {k.MirrorHeadKey("models", "o/n", "main"), p + "metadata/models/o/n/.mirror-heads/main"},
        {k.mirrorHeadsPrefix("datasets", "o/n"), p + "metadata/datasets/o/n/.mirror-heads/"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << "prefix '" << prefix << "'";
  }
  // A prefix ending in "/" is used verbatim: the slash doubles.
  EXPECT_EQ(layout::Keys("tenant/").RepoInfoKey("o/n"), "tenant//metadata/repo/o/n.json");
}

TEST(Keys, RevisionBackFromRecordKeys) {
  layout::Keys k("t");
  EXPECT_EQ(k.uploadInfoRevision("models", "o/n", "t/metadata/upload/models/o/n/main.json"), "main");
  EXPECT_EQ(k.uploadInfoRevision("models", "o/n", "t/metadata/upload/models/o/n/refs/pr/1.json"), "refs/pr/1");
  EXPECT_EQ(k.resourceMetadataRevision("datasets", "o/n", "t/metadata/datasets/o/n/v1.json"), "v1");
  // Other repositories, other suffixes and empty names give nothing.
  for (const char* key : {"t/metadata/upload/models/o/n2/main.json", "t/metadata/upload/models/o/n/main.txt",
                          "t/metadata/upload/models/o/n/.json", "metadata/upload/models/o/n/main.json"})
    EXPECT_FALSE(k.uploadInfoRevision("models", "o/n", key)) << key;
  // A remembered branch head is not a record.
  EXPECT_FALSE(k.resourceMetadataRevision("models", "o/n", k.MirrorHeadKey("models", "o/n", "main")));
}

}  // namespace
