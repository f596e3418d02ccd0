// Repository identity: which repository a route path names, whether it is
// custom (held only in the bucket) or mirrored (held by the upstream hub),
// and which upstream commit a revision of a mirrored repository means.
//
// Thread-safe. The classification cache is the one piece of mutable state;
// concurrent first requests for one repository may each probe upstream and
// each store their (equal) answer.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "interfaces/interfaces.h"
#include "layout/keys.h"
#include "upstream/hub.h"

namespace catalogue {

enum repoKind : int { repoKindMirrored = 1, repoKindCustom = 2 };

// A repository as a route names it after parsing: "models" or "datasets",
// and the canonical id (owner/name, or one segment where the upstream hub
// knows no owner).
struct RepoRef {
  std::string Type;
  std::string ID;
};

// Commit-ID form: exactly 40 hexadecimal digits, either case.
bool isCommitID(std::string_view s);

// "datasets" or "models" when that is the second segment of the path
// (trimmed of "/"), else "".
std::string resourceTypeFromPath(std::string_view path);

// An id, revision or path fragment that is safe to put into a key: no empty,
// "." or ".." segment and no control character. The error's code is
// kInvalidArgument; `what` names the fragment in its text.
base::Error validateKeyFragment(std::string_view fragment, std::string_view what);

class Repos {
 public:
  Repos(std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<interfaces::ServiceObject> object,
        std::shared_ptr<const upstream::Hub> hub, layout::Keys keys);

  // The type and canonical id of a route's repository path ("datasets/o/n",
  // "models/o/n", "o/n" or a single segment). An id that could address keys
  // of another repository (empty, "." or ".." segments, control
  // characters) is refused with kInvalidArgument before anything is asked.
  base::Result<RepoRef> ParseRepoID(std::string_view path);

  // A single-segment id completed to owner/name by the upstream hub; other
  // ids unchanged. Upstream trouble leaves the id as given; only an
  // undecodable 200 body is an error.
  base::Result<std::string> canonicalizeRepoID(const std::string& id, const std::string& type);

  // True when the bucket holds dataset records or upload records of the id.
  // An answer is reused for kDatasetAnswerTTL: the two listings behind it
  // cost 17 to 19 ms on a Ceph gateway (measured), four times the store calls
  // of a whole download, and ParseRepoID asks on every request of a models
  // path.
  bool isDatasetRepository(const std::string& id);
  static constexpr std::chrono::seconds kDatasetAnswerTTL{10};

  // True when the bucket holds anything of the repository: its repository
  // record, or a resource info or upload record of the type (for "models"
  // also of "datasets", where older layouts kept them). Tells a custom
  // repository that exists here from an id nobody created.
  bool hasAnyRecord(const std::string& type, const std::string& id);

  // True at the first object under the (bucket) prefix; stops listing there.
  bool hasAnyObjectWithPrefix(const std::string& prefix);

  // Custom or mirrored, cached per type and id for kKindTTL. A repository record in the
  // bucket makes it custom; otherwise the upstream hub decides. While the
  // upstream hub cannot be reached, a repository with remembered branch
  // heads is mirrored; any other counts as custom, and that fall-back is not
  // cached.
  repoKind classifyRepo(const std::string& type, const std::string& id);

  // Drops the cached classification of one type and id, and the id's
  // dataset answer (repository deletion).
  void forgetRepoKind(const std::string& type, const std::string& id);

  // The upstream commit hash of a mirrored repository's revision, and true;
  // or the revision unchanged and false. A revision in commit-ID form is
  // returned as it is with true. Never fails.
  //
  // The commit a branch resolved to is remembered in the bucket
  // (layout::Keys::MirrorHeadKey) whenever it changes. While the upstream
  // hub cannot be reached (transport failure, timeout, 5xx), the branch
  // resolves to that remembered commit instead, so files already copied
  // keep being served, also after a restart or from another server on the
  // bucket. A definite upstream answer (404, bad body) never falls back.
  std::pair<std::string, bool> resolveBranchToCommitHash(const std::string& type, const std::string& id,
                                                         const std::string& revision);

  const layout::Keys& keys() const { return keys_; }
  const upstream::Hub& hub() const { return *hub_; }

 private:
  std::shared_ptr<interfaces::ServiceVelmo> velmo_;
  std::shared_ptr<interfaces::ServiceObject> object_;
  std::shared_ptr<const upstream::Hub> hub_;
  layout::Keys keys_;

  // Writes the branch's commit to the bucket unless this process already
  // did (or read it there).
  void rememberHead(const std::string& type, const std::string& id, const std::string& branch,
                    const std::string& commit);
  // The commit remembered for the branch ("" when none can be read).
  std::string rememberedHead(const std::string& type, const std::string& id, const std::string& branch);
  // The fall-back of an unreachable upstream hub: the remembered commit and
  // true, logged; else the revision and false.
  std::pair<std::string, bool> offlineHead(const std::string& type, const std::string& id,
                                           const std::string& revision, const std::string& cause);

  // How long a classification is reused. Other servers on the bucket create
  // and delete repositories without telling this one (forgetRepoKind only
  // reaches this process): after this long an id is classified again, so
  // all servers agree within it. Measured cost: one HEAD of the repository
  // record, plus for a mirrored one an upstream repository-info call, per
  // id and period.
  static constexpr std::chrono::seconds kKindTTL{30};
  struct KindAnswer {
    repoKind kind;
    std::chrono::steady_clock::time_point until;
  };
  // repoKindCache: "type|id" -> kind and when it expires.
  std::shared_mutex cacheMu_;
  std::unordered_map<std::string, KindAnswer> repoKindCache_;

  // isDatasetRepository's answers: id -> answer and when it expires.
  struct DatasetAnswer {
    bool isDataset = false;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex datasetMu_;
  std::unordered_map<std::string, DatasetAnswer> datasetAnswers_;

  // The branch heads this process wrote or read: "type|id|branch" -> commit.
  std::mutex headsMu_;
  std::unordered_map<std::string, std::string> heads_;
};

}  // namespace catalogue
