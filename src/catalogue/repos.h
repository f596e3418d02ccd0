// Repository identity: which repository a route path names, whether it is
// custom (held only in the bucket) or mirrored (held by the upstream hub),
// and which upstream commit a revision of a mirrored repository means.
//
// Thread-safe. The caches (classification, dataset answers, remembered
// branch heads) are the mutable state; each is bounded, and concurrent first
// requests for one repository may each ask and store their (equal) answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "catalogue/records.h"
#include "layout/keys.h"
#include "store/bucket.h"
#include "upstream/hub.h"

namespace catalogue {

enum class repoKind { kMirrored, kCustom };

using RepoRef = layout::RepoRef;

// Commit-ID form: exactly 40 hexadecimal digits, either case.
bool isCommitID(std::string_view s);

// "datasets" or "models" when that is the second segment of the path
// (trimmed of "/"), else "".
std::string resourceTypeFromPath(std::string_view path);

// An id, revision or path fragment that is safe to put into a key: no empty,
// "." or ".." segment and no control character. The error's code is
// kInvalidArgument; `what` names the fragment in its text.
base::Error validateKeyFragment(std::string_view fragment, std::string_view what);

// A revision as a client may name one: a branch, tag or commit id, or a
// ref ("refs/pr/1"). Refused (kInvalidArgument) are names git would refuse
// for a ref: control characters, blanks and any of ~ ^ : ? * [ \, "..",
// "@{", a segment that is empty or starts with ".", a name ending in "/",
// "." or ".lock", and more than 255 bytes.
base::Error validateRevision(std::string_view revision);

// What ids a route accepts.
enum class IdUse {
  kRead,   // owner/name, or one segment (mirrored repositories the upstream hub completes)
  kWrite,  // exactly owner/name: writes and deletions never take a one-segment id
};

// Which repositories may be mirrored from the upstream hub, and so which
// ids are ever named to it (TESSARY_MIRROR, TESSARY_MIRROR_OWNERS).
struct MirrorPolicy {
  // False: no request goes upstream at all; every repository is custom.
  bool enabled = true;
  // When not empty: only ids of these owners are asked about upstream (a
  // one-segment id has no owner and is never asked then).
  std::vector<std::string> owners;

  // Whether an id may be named to the upstream hub.
  bool allows(std::string_view id) const;
};

class Repos {
 public:
  // `freshFor`: how long a repository record (whether an id is custom, its
  // type and privacy) and the commit a mirrored branch resolved to are
  // reused before they are asked again; changes made on other servers are
  // seen within it.
  Repos(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<const upstream::Hub> hub, layout::Keys keys,
        MirrorPolicy policy = {}, std::chrono::milliseconds freshFor = std::chrono::seconds(1));

  // The record of a repository (nullopt when there is none; a redirect
  // record a move left is one), reused for freshFor. A store failure is an
  // error and is not remembered.
  base::Result<std::optional<RepoRecord>> recordOf(const RepoRef& repo);
  // recordOf without what a move left: the record that makes it a
  // repository, or nullopt.
  base::Result<std::optional<RepoRecord>> repositoryRecord(const RepoRef& repo);
  // The id a moved repository lives under now; "" when it did not move.
  base::Result<std::string> movedTo(const RepoRef& repo);
  // Forgets the record of a repository (this server changed it).
  void forgetRecord(const RepoRef& repo);

  // The type and canonical id of a route's repository path ("datasets/o/n",
  // "models/o/n", "o/n" or a single segment). An id that could address keys
  // of another repository (empty, "." or ".." segments, control
  // characters), or with more than two segments, is refused with
  // kInvalidArgument before anything is asked; kWrite also refuses one
  // segment. A "models" path names the dataset of the id when the bucket
  // holds dataset records of it; a store failure while telling is the
  // store's error (never a guess).
  base::Result<RepoRef> ParseRepoID(std::string_view path, IdUse use = IdUse::kRead);

  // A single-segment id completed to owner/name by the upstream hub; other
  // ids unchanged. Upstream trouble leaves the id as given; only an
  // undecodable 200 body is an error.
  base::Result<std::string> canonicalizeRepoID(const std::string& id, const std::string& type);

  // True when the bucket holds dataset records or upload records of the
  // id. Answers are reused for kDatasetAnswerTTL: the two listings behind
  // one cost 17 to 19 ms on a Ceph gateway (measured), four times the store
  // calls of a whole download, and ParseRepoID asks on every request of a
  // models path. A failed listing is an error and is not remembered.
  base::Result<bool> isDatasetRepository(const std::string& id);
  static constexpr std::chrono::seconds kDatasetAnswerTTL{10};

  // True at the first object under the (bucket) prefix; stops listing there.
  base::Result<bool> hasAnyObjectWithPrefix(const std::string& prefix);

  // True when the repository has its record (repositoryRecord): the one
  // thing that makes a custom repository exist. Branch heads, commits or
  // files without it (left by a commit that landed while the repository
  // was deleted, or by an earlier version) make nothing exist.
  base::Result<bool> hasAnyRecord(const RepoRef& repo);

  // Whether the repository is private: a custom repository whose record
  // says so. Mirrored repositories are public; a record that does not
  // decode counts as private, and so does an id without any record that is
  // not mirrored (it is no repository, and nothing left of one may open to
  // more readers). From the record cache (recordOf): a change of
  // visibility made on another server holds here within freshFor, one made
  // here at once; a store failure is an error, never a guess.
  base::Result<bool> isPrivate(const RepoRef& repo);

  // Custom or mirrored, cached per type and id for kKindTTL. A repository
  // record in the bucket (of this type) makes it custom; an id the mirror policy does not
  // allow is custom; otherwise the upstream hub decides. While the upstream
  // hub cannot be reached, a repository with remembered branch heads is
  // mirrored; any other counts as custom, and that fall-back is not cached.
  // A store failure (reading the record, or the remembered heads) is the
  // store's error, never a guess: asking upstream could name a private
  // repository there.
  base::Result<repoKind> classifyRepo(const RepoRef& repo);

  // Drops the cached classification of one type and id, the id's record
  // and its dataset answer (repository creation and deletion).
  void forgetRepoKind(const RepoRef& repo);

  // The upstream commit hash of a mirrored repository's revision, and true;
  // or the revision unchanged and false. A revision in commit-ID form is
  // returned as it is with true. Never fails.
  //
  // The commit a branch resolved to is remembered in the bucket
  // (layout::Keys::mirrorHead) whenever it changes. While the upstream hub
  // cannot be reached (transport failure, timeout, 5xx), the branch
  // resolves to that remembered commit instead, so files already copied
  // keep being served, also after a restart or from another server on the
  // bucket. A definite upstream answer (404, bad body) never falls back.
  std::pair<std::string, bool> resolveBranchToCommitHash(const RepoRef& repo, const std::string& revision);

  const layout::Keys& keys() const { return keys_; }
  const upstream::Hub& hub() const { return *hub_; }
  const MirrorPolicy& policy() const { return policy_; }

  // The most answers each cache keeps; beyond, expired answers go first and
  // then everything (ids come from requests, so made-up ids cannot fill
  // memory).
  static constexpr size_t kMaxCachedAnswers = 4096;

  // Hits and misses of the record and mirrored-branch caches.
  std::vector<base::CacheStats> cacheStats() const;

 private:
  // recordOf as the cache holds it, not copied: a resolve asks a
  // repository's record five times, and each copy was a dozen allocations.
  using SharedRecord = std::shared_ptr<const std::optional<RepoRecord>>;
  base::Result<SharedRecord> sharedRecord(const RepoRef& repo);
  std::shared_ptr<store::Bucket> bucket_;
  std::shared_ptr<const upstream::Hub> hub_;
  layout::Keys keys_;
  MirrorPolicy policy_;
  std::chrono::milliseconds freshFor_;
  // "type|id" -> its record or nothing, for freshFor.
  base::LruCache<std::optional<RepoRecord>> records_;
  // "type|id|branch" -> the upstream commit it resolved to, for freshFor.
  base::LruCache<std::string> mirroredBranches_;

  // Writes the branch's commit to the bucket unless this process already
  // did (or read it there).
  void rememberHead(const RepoRef& repo, const std::string& branch, const std::string& commit);
  // The commit remembered for the branch ("" when none can be read).
  std::string rememberedHead(const RepoRef& repo, const std::string& branch);
  // The fall-back of an unreachable upstream hub: the remembered commit and
  // true, logged; else the revision and false.
  std::pair<std::string, bool> offlineHead(const RepoRef& repo, const std::string& revision,
                                           const std::string& cause);
  void noteHead(const std::string& known, const std::string& commit);

  // How long a classification is reused. Other servers on the bucket create
  // and delete repositories without telling this one (forgetRepoKind only
  // reaches this process): after this long an id is classified again, so
  // all servers agree within it. Measured cost: one HEAD of the repository
  // record, plus for a mirrored one an upstream repository-info call, per
  // id and period.
  static constexpr std::chrono::seconds kKindTTL{30};
  // "type|id" -> kind, for kKindTTL. When an answer expired, one caller
  // asks again and the others meanwhile get the last one.
  base::LruCache<repoKind> kinds_{kMaxCachedAnswers * 128, kMaxCachedAnswers};

  // isDatasetRepository's answers by id, for kDatasetAnswerTTL (likewise).
  base::LruCache<bool> datasetAnswers_{kMaxCachedAnswers * 128, kMaxCachedAnswers};

  // The branch heads this process wrote or read: "type|id|branch" -> commit.
  std::mutex headsMu_;
  std::unordered_map<std::string, std::string> heads_;
};

}  // namespace catalogue
