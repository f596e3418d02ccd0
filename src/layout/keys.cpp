/*
 * Builds object keys as strings from a repository, hash, number or name, and turns some of them
 * back into those parts. Builders reach withPrefix once, directly or through a shared base such as
 * repoPrefix, xetRoot or resourceInfoPrefix, so the store prefix stands once at the front. The
 * parsers rebuild the prefix their builder used, cut it and any suffix off the key, and give
 * nullopt when the shape does not fit. The one piece of state is prefix_, which the methods here
 * only read, so they can be called in any order.
 */
#include "layout/keys.h"

#include <vector>

namespace layout {

namespace {

// Puts one slash between neighbouring parts and none at either end, so callers that want a listing
// prefix append "/" themselves. Parts are not inspected: an empty one still gets its separator,
// and slashes inside a part stay.
std::string join(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  // Counts one slash per part, one more than is written, so the appends below fit in the reserved
  // space.
  for (auto p : parts) n += p.size() + 1;
  std::string out;
  out.reserve(n);
  // A flag rather than a test for empty output, since an empty first part must still be followed
  // by a slash: "" and "a" give "/a".
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('/');
    first = false;
    out.append(p);
  }
  return out;
}

constexpr std::string_view kJSON = ".json";

// Returns what lies between the prefix and ".json", slashes included. With the prefix
// "metadata/models/a/b/" (20 characters) and a key ending in "main.json" (29 in all), 29 - 20 - 5
// leaves the 4 characters of "main".
std::optional<std::string> revisionUnder(const std::string& prefix, std::string_view key) {
  // The length test does two jobs: it rejects an empty name, and it keeps the unsigned subtraction
  // below from wrapping.
  if (key.size() <= prefix.size() + kJSON.size() || !key.starts_with(prefix) || !key.ends_with(kJSON))
    return std::nullopt;
  return std::string(key.substr(prefix.size(), key.size() - prefix.size() - kJSON.size()));
}

}  // namespace

// An empty store prefix adds no leading slash. A trailing slash on the key survives, so "xet/"
// under the store prefix "store" becomes "store/xet/". Apply it once per key: results of
// repoPrefix or xetRoot already carry the prefix.
std::string Keys::withPrefix(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return join({prefix_, key});
}

// --- custom repositories ---

std::string Keys::repoRecord(const RepoRef& repo) const { return repoRecordLevel(repo) + std::string(kJSON); }

std::string Keys::repoRecordLevel(const RepoRef& repo) const {
  return withPrefix(join({"metadata/repos", repo.Type, repo.ID}));
}

// Only the low eight bits of n choose the name, as two lowercase digits with a leading zero: 10
// gives "0a", 31 gives "1f", and 256 would land on "00" again.
std::string Keys::indexShard(std::string_view type, unsigned n) const {
  static constexpr char kHex[] = "0123456789abcdef";
  // The terminating zero is needed because the array becomes a string_view by way of its C string
  // length.
  const char name[] = {kHex[(n >> 4) & 0xF], kHex[n & 0xF], '\0'};
  return withPrefix(join({"metadata/index", type, name})) + std::string(kJSON);
}

// Lies beside the shards of the type; its name cannot collide with theirs, which have two
// characters.
std::string Keys::indexComplete(std::string_view type) const {
  return withPrefix(join({"metadata/index", type, "complete"})) + std::string(kJSON);
}

std::string Keys::repoRecordsPrefix() const { return withPrefix("metadata/repos/"); }

// Reverses repoRecord. "metadata/repos/models/team/x.json" is first cut to "models/team/x", then
// split at the first slash into the type "models" and the id "team/x".
std::optional<RepoRef> Keys::repoRecordRepo(std::string_view key) const {
  auto rest = revisionUnder(repoRecordsPrefix(), key);
  if (!rest) return std::nullopt;
  const size_t slash = rest->find('/');
  if (slash == std::string::npos) return std::nullopt;
  RepoRef repo{rest->substr(0, slash), rest->substr(slash + 1)};
  if (repo.Type != "models" && repo.Type != "datasets") return std::nullopt;
  const std::string_view id = repo.ID;
  const size_t second = id.find('/');
  // At most one slash may remain, and not at an end. Adjacent slashes count as two, so "a//b" is
  // refused just like "a/b/c", and an accepted id has no empty segment.
  if (id.empty() || id.front() == '/' || id.back() == '/' ||
      (second != std::string_view::npos && id.find('/', second + 1) != std::string_view::npos))
    return std::nullopt;
  return repo;
}

std::string Keys::writeProbe(std::string_view id) const { return withPrefix(join({"config/.write-probe", id})); }

// The common base of a custom repository's keys. It already holds the store prefix and the closing
// slash, so callers append the rest directly.
std::string Keys::repoPrefix(const RepoRef& repo) const { return withPrefix(join({"repos", repo.Type, repo.ID})) + "/"; }

// A branch name with slashes simply makes a deeper key; nameUnder with branchHeadsPrefix gives the
// whole name back.
std::string Keys::branchHead(const RepoRef& repo, std::string_view branch) const {
  return branchHeadsPrefix(repo) + std::string(branch);
}

std::string Keys::branchHeadsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "refs/heads/"; }

std::string Keys::tag(const RepoRef& repo, std::string_view tag) const { return tagsPrefix(repo) + std::string(tag); }

std::string Keys::tagsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "refs/tags/"; }

// The number is plain decimal without padding, so in string order 10 comes before 2.
std::string Keys::pullRequestHead(const RepoRef& repo, uint64_t num) const {
  return pullRequestHeadsPrefix(repo) + std::to_string(num);
}

std::string Keys::pullRequestHeadsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "refs/pr/"; }

std::string Keys::discussion(const RepoRef& repo, uint64_t num) const {
  return discussionsPrefix(repo) + std::to_string(num) + std::string(kJSON);
}

std::string Keys::discussionsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "discussions/"; }

// Reverses discussion for numbers from 1 to 999999999999; anything else under the prefix yields
// nullopt.
std::optional<uint64_t> Keys::discussionNumber(const RepoRef& repo, std::string_view key) const {
  auto name = nameUnder(discussionsPrefix(repo), key);
  if (!name || !name->ends_with(kJSON)) return std::nullopt;
  const std::string digits = name->substr(0, name->size() - kJSON.size());
  // Twelve digits stay far below the uint64_t limit, so the loop needs no overflow check. Refusing
  // a leading zero leaves one accepted spelling per number: "7" but not "07".
  if (digits.empty() || digits.size() > 12 || digits[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Shifts the digits read so far one place left: "42" goes from 4 to 4 * 10 + 2 = 42.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string Keys::commit(const RepoRef& repo, std::string_view commitID) const {
  return repoPrefix(repo) + "commits/" + std::string(commitID) + std::string(kJSON);
}

std::string Keys::commitFiles(const RepoRef& repo, std::string_view commitID) const {
  return repoPrefix(repo) + "trees/" + std::string(commitID) + std::string(kJSON);
}

std::string Keys::gitObject(const RepoRef& repo, std::string_view oid) const {
  return repoPrefix(repo) + "git/objects/" + std::string(oid);
}

std::string Keys::gitBlob(const RepoRef& repo, std::string_view oid) const {
  return repoPrefix(repo) + "git/blobs/" + std::string(oid);
}

std::string Keys::directory(const RepoRef& repo, std::string_view xid) const {
  return repoPrefix(repo) + "dirs/" + std::string(xid) + std::string(kJSON);
}

// The hash is scoped by the repository, so the same content in two repositories has two keys.
std::string Keys::content(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "objects/" + std::string(sha256);
}

// The nonce keeps separate uploads of the same content from sharing a key.
std::string Keys::incoming(const RepoRef& repo, std::string_view sha256, std::string_view nonce) const {
  return incomingPrefix(repo) + std::string(sha256) + "/" + std::string(nonce);
}

// Lies outside repoPrefix, so walking or deleting a repository's main prefix does not reach its
// incoming uploads.
std::string Keys::incomingPrefix(const RepoRef& repo) const {
  return withPrefix(join({"incoming", repo.Type, repo.ID})) + "/";
}

std::string Keys::incomingRoot() const { return withPrefix("incoming/"); }

// Unlike revisionUnder it strips no suffix, and the returned name may itself contain slashes.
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

// The content hash comes first, so one listing of xetClaimsPrefix finds the claims on that
// content, while different accounts or Xet hashes keep separate keys.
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

// The reverse direction of xetRepoXorb: with the xorb hash first, listing xetRefsPrefix finds the
// repositories that use a xorb, whereas xetRepoXorbsPrefix finds the xorbs of a repository.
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
  // The type comes directly after the store prefix, without "repos", so filesPrefix covers these
  // keys and repoPrefix does not.
  return withPrefix(join({repo.Type, repo.ID, revision, path}));
}

std::string Keys::resourceInfo(const RepoRef& repo, std::string_view revision) const {
  // Without the substitution an empty revision would leave a bare ".json" as the name, which
  // resourceInfoRevision rejects.
  return withPrefix(join({"metadata", repo.Type, repo.ID, revision.empty() ? "main" : revision})) +
         std::string(kJSON);
}

std::string Keys::mirrorHead(const RepoRef& repo, std::string_view branch) const {
  return mirrorHeadsPrefix(repo) + std::string(branch);
}

std::string Keys::mirrorAccess(const RepoRef& repo) const { return resourceInfoPrefix(repo) + ".mirror-access"; }

std::string Keys::mirrorPin(const RepoRef& repo, std::string_view commit) const {
  return mirrorPinsPrefix(repo) + std::string(commit);
}

std::string Keys::mirrorPinsPrefix(const RepoRef& repo) const { return resourceInfoPrefix(repo) + ".mirror-pins/"; }

std::string Keys::mirrorJob(std::string_view jobID) const { return mirrorJobsPrefix() + std::string(jobID) + ".json"; }

std::string Keys::mirrorJobsPrefix() const { return withPrefix("mirror/jobs") + "/"; }

// Reverses mirrorJob: "mirror/jobs/abc.json" has 20 characters, and 20 - 12 - 5 leaves "abc".
std::optional<std::string> Keys::mirrorJobID(std::string_view key) const {
  const std::string prefix = mirrorJobsPrefix();
  if (!key.starts_with(prefix) || !key.ends_with(".json")) return std::nullopt;
  // The 5 is the length of ".json". The subtraction cannot wrap: the prefix ends in a slash, which
  // ".json" does not contain, so the two matches cannot overlap.
  std::string_view id = key.substr(prefix.size(), key.size() - prefix.size() - 5);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::string Keys::mirrorUsed(const RepoRef& repo, std::string_view commit) const {
  return mirrorUsedPrefix() + repo.Type + "/" + repo.ID + "/" + std::string(commit);
}

std::string Keys::mirrorUsedPrefix() const { return withPrefix("mirror/used") + "/"; }

// Reverses mirrorUsed by splitting the rest of the key at its slashes. "models/team/x/abc" gives
// the id "team/x" and the commit "abc"; "datasets/x/abc" gives the id "x".
std::optional<std::pair<RepoRef, std::string>> Keys::mirrorUsedRevision(std::string_view key) const {
  const std::string prefix = mirrorUsedPrefix();
  if (!key.starts_with(prefix)) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::string_view rest = key.substr(prefix.size());;) {
    const size_t slash = rest.find('/');
    // When no slash is left, slash is npos and substr takes the whole remainder, so the last
    // segment is stored before the loop ends.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The count is checked first, which makes the indexing of parts valid here and below. Three
  // parts mean an id of one segment, four an id of two.
  if (parts.size() < 3 || parts.size() > 4 || (parts[0] != "models" && parts[0] != "datasets")) return std::nullopt;
  // Empty parts come from doubled, leading or trailing slashes.
  for (auto p : parts)
    if (p.empty()) return std::nullopt;
  std::string id(parts[1]);
  if (parts.size() == 4) id += "/" + std::string(parts[2]);
  return std::make_pair(RepoRef{std::string(parts[0]), id}, std::string(parts.back()));
}

std::string Keys::uploadRecord(const RepoRef& repo, std::string_view revision) const {
  return withPrefix(join({"metadata/upload", repo.Type, repo.ID, revision})) + std::string(kJSON);
}

// This object sits beside the level that resourceInfoPrefix names, not below it, so listing that
// prefix does not return it.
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

// The id comes back with any slashes and without a check of its segments, unlike in
// repoRecordRepo. The slash ending the prefix keeps keys under "metadata/repos/" from matching.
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

// Covers both the repoMetadata objects of a type and the keys below each resourceInfoPrefix.
std::string Keys::resourceTypePrefix(std::string_view type) const { return withPrefix(join({"metadata", type})) + "/"; }

std::optional<std::string> Keys::uploadRecordRevision(const RepoRef& repo, std::string_view key) const {
  return revisionUnder(uploadRecordPrefix(repo), key);
}

// A revision containing slashes comes back whole, as nothing splits the rest of the key.
std::optional<std::string> Keys::resourceInfoRevision(const RepoRef& repo, std::string_view key) const {
  return revisionUnder(resourceInfoPrefix(repo), key);
}

// --- storage accounting and the audit trail ---

std::string Keys::auditDayPrefix(std::string_view day) const { return withPrefix(join({"audit", day})) + "/"; }

std::string Keys::auditBatch(std::string_view day, std::string_view name) const {
  return auditDayPrefix(day) + std::string(name) + ".jsonl";
}

std::string Keys::usageRecord(const RepoRef& repo) const { return repoPrefix(repo) + "usage.json"; }

std::string Keys::counted(const RepoRef& repo, std::string_view sha256) const {
  return repoPrefix(repo) + "counted/" + std::string(sha256);
}

std::string Keys::purgedPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "purged/"; }

std::string Keys::quota(std::string_view owner) const {
  return withPrefix(join({"quotas", owner})) + std::string(kJSON);
}

// The owner is the first segment of an owner/name id, so this is a parent of the repoPrefix of
// each such repository.
std::string Keys::ownerReposPrefix(std::string_view type, std::string_view owner) const {
  return withPrefix(join({"repos", type, owner})) + "/";
}

std::string Keys::purged(const RepoRef& repo, std::string_view sha256) const {
  return purgedPrefix(repo) + std::string(sha256);
}

// --- collections ---

std::string Keys::commitsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "commits/"; }
// commitFiles spells out "trees/" itself instead of calling this, so the two must change together
// or listings miss the written keys. The same holds for the prefixes of content, counted, Xet,
// directory and git keys below.
std::string Keys::commitFilesPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "trees/"; }
std::string Keys::contentPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "objects/"; }
std::string Keys::countedPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "counted/"; }
std::string Keys::xetFilesPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "xet/files/"; }
std::string Keys::xetSha256Prefix(const RepoRef& repo) const { return repoPrefix(repo) + "xet/sha256/"; }
std::string Keys::xetClaimsRoot(const RepoRef& repo) const { return repoPrefix(repo) + "xet/claims/"; }
std::string Keys::xetShardsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "xet/shards/"; }
std::string Keys::xetXorbsRoot() const { return xetRoot() + "xorbs/"; }
std::string Keys::xetRefsRoot() const { return xetRoot() + "refs/"; }
std::string Keys::dirRecordsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "dirs/"; }
std::string Keys::gitObjectsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "git/objects/"; }
std::string Keys::gitBlobsPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "git/blobs/"; }
std::string Keys::keptRecord(const RepoRef& repo, std::string_view name) const {
  return keptPrefix(repo) + std::string(name) + std::string(kJSON);
}
std::string Keys::keptPrefix(const RepoRef& repo) const { return repoPrefix(repo) + "kept/"; }
// Names a single object, not a prefix, hence no closing slash.
std::string Keys::collecting(const RepoRef& repo) const { return repoPrefix(repo) + "collecting"; }
// Belongs to no repository, so only the nonce tells these keys apart.
std::string Keys::gcClock(std::string_view nonce) const { return withPrefix("gc/clock/" + std::string(nonce)); }

}  // namespace layout
