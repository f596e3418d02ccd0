// The key layout of the bucket: every object the system reads, writes,
// lists or removes has a key built here. Pure string building over the store
// prefix, so the layout is testable without a store.
//
//   type/id/revision/path                   a repository file
//   metadata/type/id/revision.json          a resource info record
//   metadata/upload/type/id/revision.json   an upload record
//   metadata/repo/id.json                   a custom repository's record
//   metadata/type/id.json                   a repository metadata object
//   metadata/info/datasets/id.json          a dataset info object
//   metadata/type/id/.mirror-heads/branch   the commit a mirrored branch last resolved to
//   config/...                              the token list and signing keys
//
// Repository ids, revisions and paths are inserted verbatim (an owner/name
// id gives two segments); callers validate them before (catalogue).
// A Keys value is immutable and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace layout {

class Keys {
 public:
  Keys() = default;
  // The store prefix is used verbatim: nothing is trimmed, so a prefix that
  // ends in "/" gives a doubled slash.
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }

  // The bucket key of a key relative to the store prefix.
  std::string KeyWithPrefix(std::string_view key) const;

  // type/id/revision/path.
  std::string Key(std::string_view id, std::string_view revision, std::string_view path,
                  std::string_view type) const;
  // type/id/revpath, revpath being "revision/path".
  std::string FileKey(std::string_view type, std::string_view id, std::string_view revpath) const;
  // type/id/revision/README.md.
  std::string ResourceReadmeKey(std::string_view type, std::string_view id, std::string_view revision) const;
  // metadata/type/id/revision.json; an empty revision is "main".
  std::string ResourceMetadataKey(std::string_view type, std::string_view id, std::string_view revision) const;
  // metadata/upload/type/id/revision.json.
  std::string UploadInfoMetadataKey(std::string_view id, std::string_view revision, std::string_view type) const;
  // metadata/repo/id.json (no type: one record makes both types custom).
  std::string RepoInfoKey(std::string_view id) const;
  // metadata/type/id.json.
  std::string RepoMetadataKey(std::string_view type, std::string_view id) const;
  // metadata/info/datasets/id.json.
  std::string DatasetInfoKey(std::string_view id) const;
  // metadata/type/id/.mirror-heads/branch: the upstream commit a branch of a
  // mirrored repository last resolved to (40 hex digits as the whole body),
  // for serving while the upstream hub is unreachable. It lies under the
  // repository's record prefix, so deleting the repository removes it, and
  // carries no ".json" suffix, so listings of records skip it.
  std::string MirrorHeadKey(std::string_view type, std::string_view id, std::string_view branch) const;

  // The prefixes of one repository, each ending in "/".
  std::string filesPrefix(std::string_view type, std::string_view id) const;             // type/id/
  std::string resourceMetadataPrefix(std::string_view type, std::string_view id) const;  // metadata/type/id/
  std::string uploadInfoPrefix(std::string_view type, std::string_view id) const;  // metadata/upload/type/id/
  std::string mirrorHeadsPrefix(std::string_view type, std::string_view id) const;  // metadata/type/id/.mirror-heads/
  // metadata/repo/id, RepoInfoKey without ".json" (the level whose
  // parents a deletion prunes).
  std::string repoInfoLevel(std::string_view id) const;
  // metadata/type/ (the catalogue listing walks below it).
  std::string resourceTypePrefix(std::string_view type) const;

  // Back from a key under uploadInfoPrefix(type, id) or
  // resourceMetadataPrefix(type, id) to the revision it records: the rest
  // of the key without ".json". nullopt for other keys and empty names.
  std::optional<std::string> uploadInfoRevision(std::string_view type, std::string_view id,
                                                std::string_view key) const;
  std::optional<std::string> resourceMetadataRevision(std::string_view type, std::string_view id,
                                                      std::string_view key) const;

 private:
  std::string prefix_;
};

}  // namespace layout
