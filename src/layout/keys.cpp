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

constexpr std::string_view kJSON = ".json";

std::optional<std::string> revisionUnder(const std::string& prefix, std::string_view key) {
  if (key.size() <= prefix.size() + kJSON.size() || !key.starts_with(prefix) || !key.ends_with(kJSON))
    return std::nullopt;
  return std::string(key.substr(prefix.size(), key.size() - prefix.size() - kJSON.size()));
}

}  // namespace

std::string Keys::withPrefix(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return join({prefix_, key});
}

// --- custom repositories ---

std::string Keys::repoRecord(const RepoRef& repo) const { return repoRecordLevel(repo) + std::string(kJSON); }

std::string Keys::repoRecordLevel(const RepoRef& repo) const {
  return withPrefix(join({"metadata/repos", repo.Type, repo.ID}));
}

std::string Keys::indexShard(std::string_view type, unsigned n) const {
  static constexpr char kHex[] = "0123456789abcdef";
  const char name[] = {kHex[(n >> 4) & 0xF], kHex[n & 0xF], '\0'};
  return withPrefix(join({"metadata/index", type, name})) + std::string(kJSON);
}

std::string Keys::indexComplete(std::string_view type) const {
  return withPrefix(join({"metadata/index", type, "complete"})) + std::string(kJSON);
}

std::string Keys::repoRecordsPrefix() const { return withPrefix("metadata/repos/"); }

std::optional<RepoRef> Keys::repoRecordRepo(std::string_view key) const {
  auto rest = revisionUnder(repoRecordsPrefix(), key);
  if (!rest) return std::nullopt;
  const size_t slash = rest->find('/');
  if (slash == std::string::npos) return std::nullopt;
  RepoRef repo{rest->substr(0, slash), rest->substr(slash + 1)};
  if (repo.Type != "models" && repo.Type != "datasets") return std::nullopt;
  const std::string_view id = repo.ID;
  const size_t second = id.find('/');
  if (id.empty() || id.front() == '/' || id.back() == '/' ||
      (second != std::string_view::npos && id.find('/', second + 1) != std::string_view::npos))
    return std::nullopt;
  return repo;
}

std::string Keys::writeProbe(std::string_view id) const { return withPrefix(join({"config/.write-probe", id})); }

std::string Keys::repoPrefix(const RepoRef& repo) const { return withPrefix(join({"repos", repo.Type, repo.ID})) + "/"; }

std::string Keys::branchHead(const RepoRef& repo, std::string_view branch) const {
  return branchHeadsPrefix(repo) + std::string(branch);
}

std::string Keys::branchHeadsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "refs/heads/"; }

std::string Keys::tag(const RepoRef& repo, std::string_view tag) const { return tagsPrefix(repo) + std::string(tag); }

std::string Keys::tagsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "refs/tags/"; }

std::string Keys::commit(const RepoRef& repo, std::string_view commitID) const {
  return repoPrefix(repo) + "commits/" + std::string(commitID) + std::string(kJSON);
}

std::string Keys::commitFiles(const RepoRef& repo, std::string_view commitID) const {
  return repoPrefix(repo) + "trees/" + std::string(commitID) + std::string(kJSON);
}

std::string Keys::content(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "objects/" + std::string(sha256);
}

std::string Keys::incoming(const RepoRef& repo, std::string_view sha256, std::string_view nonce) const {
  return incomingPrefix(repo) + std::string(sha256) + "/" + std::string(nonce);
}

std::string Keys::incomingPrefix(const RepoRef& repo) const {
  return withPrefix(join({"incoming", repo.Type, repo.ID})) + "/";
}

std::string Keys::incomingRoot() const { return withPrefix("incoming/"); }

std::optional<std::string> Keys::nameUnder(std::string_view prefix, std::string_view key) {
  if (key.size() <= prefix.size() || !key.starts_with(prefix)) return std::nullopt;
  return std::string(key.substr(prefix.size()));
}

// --- Xet storage ---

std::string Keys::xetFile(const RepoRef& repo, std::string_view xetHash) const {
  return repoPrefix(repo) + "xet/files/" + std::string(xetHash);
}

std::string Keys::xetSha256(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "xet/sha256/" + std::string(sha256);
}

std::string Keys::xetClaim(const RepoRef& repo, std::string_view sha256, std::string_view by,
                           std::string_view xetHash) const {
  return xetClaimsPrefix(repo, sha256) + std::string(by) + "/" + std::string(xetHash);
}

std::string Keys::xetClaimsPrefix(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "xet/claims/" + std::string(sha256) + "/";
}

std::string Keys::xetRepoXorb(const RepoRef& repo, std::string_view xorbHash) const {
  return xetRepoXorbsPrefix(repo) + std::string(xorbHash);
}

std::string Keys::xetRepoXorbsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "xet/xorbs/"; }

std::string Keys::xetShard(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "xet/shards/" + std::string(sha256);
}

std::string Keys::xetXorb(std::string_view xorbHash) const { return xetRoot() + "xorbs/" + std::string(xorbHash); }

std::string Keys::xetTable(std::string_view xorbHash) const { return xetRoot() + "tables/" + std::string(xorbHash); }

std::string Keys::xetRef(std::string_view xorbHash, const RepoRef& repo) const {
  return xetRefsPrefix(xorbHash) + repo.Type + "/" + repo.ID;
}

std::string Keys::xetRefsPrefix(std::string_view xorbHash) const {
  return xetRoot() + "refs/" + std::string(xorbHash) + "/";
}

std::string Keys::xetDeleting(std::string_view xorbHash) const {
  return xetRoot() + "deleting/" + std::string(xorbHash);
}

std::string Keys::xetChunk(std::string_view chunkHash) const { return xetRoot() + "chunks/" + std::string(chunkHash); }

std::string Keys::xetRoot() const { return withPrefix("xet/"); }

// --- mirrored repositories, and files of earlier versions ---

std::string Keys::file(const RepoRef& repo, std::string_view revision, std::string_view path) const {
  return withPrefix(join({repo.Type, repo.ID, revision, path}));
}

std::string Keys::resourceInfo(const RepoRef& repo, std::string_view revision) const {
  return withPrefix(join({"metadata", repo.Type, repo.ID, revision.empty() ? "main" : revision})) +
         std::string(kJSON);
}

std::string Keys::mirrorHead(const RepoRef& repo, std::string_view branch) const {
  return mirrorHeadsPrefix(repo) + std::string(branch);
}

std::string Keys::uploadRecord(const RepoRef& repo, std::string_view revision) const {
  return withPrefix(join({"metadata/upload", repo.Type, repo.ID, revision})) + std::string(kJSON);
}

std::string Keys::repoMetadata(const RepoRef& repo) const {
  return withPrefix(join({"metadata", repo.Type, repo.ID})) + std::string(kJSON);
}

std::string Keys::datasetInfo(std::string_view id) const {
  return withPrefix(join({"metadata/info/datasets", id})) + std::string(kJSON);
}

std::string Keys::legacyRepoRecord(std::string_view id) const {
  return legacyRepoRecordLevel(id) + std::string(kJSON);
}

std::string Keys::legacyRepoRecordLevel(std::string_view id) const {
  return withPrefix(join({"metadata/repo", id}));
}

std::string Keys::legacyRepoRecordsPrefix() const { return withPrefix("metadata/repo/"); }

std::optional<std::string> Keys::legacyRepoRecordID(std::string_view key) const {
  return revisionUnder(legacyRepoRecordsPrefix(), key);
}

std::string Keys::filesPrefix(const RepoRef& repo) const { return withPrefix(join({repo.Type, repo.ID})) + "/"; }

std::string Keys::resourceInfoPrefix(const RepoRef& repo) const {
  return withPrefix(join({"metadata", repo.Type, repo.ID})) + "/";
}

std::string Keys::uploadRecordPrefix(const RepoRef& repo) const {
  return withPrefix(join({"metadata/upload", repo.Type, repo.ID})) + "/";
}

std::string Keys::mirrorHeadsPrefix(const RepoRef& repo) const { return resourceInfoPrefix(repo) + ".mirror-heads/"; }

std::string Keys::resourceTypePrefix(std::string_view type) const { return withPrefix(join({"metadata", type})) + "/"; }

std::optional<std::string> Keys::uploadRecordRevision(const RepoRef& repo, std::string_view key) const {
  return revisionUnder(uploadRecordPrefix(repo), key);
}

std::optional<std::string> Keys::resourceInfoRevision(const RepoRef& repo, std::string_view key) const {
  return revisionUnder(resourceInfoPrefix(repo), key);
}

}  // namespace layout
