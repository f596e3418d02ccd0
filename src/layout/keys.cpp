#include "layout/keys.h"

namespace layout {

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size() + 1;
  std::string out;
  out.reserve(n);
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('/');
    first = false;
    out.append(p);
  }
  return out;
}

std::optional<std::string> revisionUnder(const std::string& prefix, std::string_view key) {
  constexpr std::string_view kSuffix = ".json";
  if (key.size() <= prefix.size() + kSuffix.size() || key.substr(0, prefix.size()) != prefix ||
      key.substr(key.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  return std::string(key.substr(prefix.size(), key.size() - prefix.size() - kSuffix.size()));
}

}  // namespace

std::string Keys::KeyWithPrefix(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return join({prefix_, key});
}

std::string Keys::Key(std::string_view id, std::string_view revision, std::string_view path,
                      std::string_view type) const {
  return KeyWithPrefix(join({type, id, revision, path}));
}

std::string Keys::FileKey(std::string_view type, std::string_view id, std::string_view revpath) const {
  return KeyWithPrefix(join({type, id, revpath}));
}

std::string Keys::ResourceReadmeKey(std::string_view type, std::string_view id, std::string_view revision) const {
  return KeyWithPrefix(join({type, id, revision, "README.md"}));
}

std::string Keys::ResourceMetadataKey(std::string_view type, std::string_view id,
                                      std::string_view revision) const {
  return KeyWithPrefix(join({"metadata", type, id, revision.empty() ? "main" : revision}) + ".json");
}

std::string Keys::UploadInfoMetadataKey(std::string_view id, std::string_view revision,
                                        std::string_view type) const {
  return KeyWithPrefix(join({"metadata/upload", type, id, revision}) + ".json");
}

std::string Keys::RepoInfoKey(std::string_view id) const {
  return KeyWithPrefix(join({"metadata/repo", id}) + ".json");
}

std::string Keys::repoInfoLevel(std::string_view id) const { return KeyWithPrefix(join({"metadata/repo", id})); }

std::string Keys::RepoMetadataKey(std::string_view type, std::string_view id) const {
  return KeyWithPrefix(join({"metadata", type, id}) + ".json");
}

std::string Keys::DatasetInfoKey(std::string_view id) const {
  return KeyWithPrefix(join({"metadata/info/datasets", id}) + ".json");
}

std::string Keys::MirrorHeadKey(std::string_view type, std::string_view id, std::string_view branch) const {
  return KeyWithPrefix(join({"metadata", type, id, ".mirror-heads", branch}));
}

std::string Keys::filesPrefix(std::string_view type, std::string_view id) const {
  return KeyWithPrefix(join({type, id})) + "/";
}

std::string Keys::resourceMetadataPrefix(std::string_view type, std::string_view id) const {
  return KeyWithPrefix(join({"metadata", type, id})) + "/";
}

std::string Keys::uploadInfoPrefix(std::string_view type, std::string_view id) const {
  return KeyWithPrefix(join({"metadata/upload", type, id})) + "/";
}

std::string Keys::mirrorHeadsPrefix(std::string_view type, std::string_view id) const {
  return KeyWithPrefix(join({"metadata", type, id, ".mirror-heads"})) + "/";
}

std::string Keys::resourceTypePrefix(std::string_view type) const {
  return KeyWithPrefix(join({"metadata", type})) + "/";
}

std::optional<std::string> Keys::uploadInfoRevision(std::string_view type, std::string_view id,
                                                    std::string_view key) const {
  return revisionUnder(uploadInfoPrefix(type, id), key);
}

std::optional<std::string> Keys::resourceMetadataRevision(std::string_view type, std::string_view id,
                                                          std::string_view key) const {
  return revisionUnder(resourceMetadataPrefix(type, id), key);
}

}  // namespace layout
