/*
 * Resolves revision names to snapshots, and writes commits, branches, tags and pull request heads,
 * on top of an object store. Reading goes from a name to its head or tag object, from there to a
 * commit record, and then to a directory tree (git commits) or a whole file list (earlier
 * layouts), with the records of earlier versions as the last resort. Writing runs the other way:
 * objects and directories, then the commit record, then the head, so that what a head names is
 * already stored. Commits to one branch take turns on a mutex in this process, and between servers
 * the head's etag decides who wins. The caches share one key prefix per repository; remembered
 * names expire and are dropped when a ref changes here.
 */
#include "commits/revisions.h"

#include "commits/accounting.h"
#include "commits/keeper.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/jitter.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "commits/paths.h"
#include "commits/tree.h"
#include "commits/tree_update.h"
#include "git/objects.h"
#include "entities/json.h"

namespace commits {

// Callers tell these apart by identity as well as by code: snapshot() remembers a name as absent
// only for errRevisionNotFound. errBranchMoved goes to a caller who named the commit the branch
// should be at, errBranchBusy to one whose repeated attempts ran out of time.
BASE_DEFINE_ERROR(errRevisionNotFound, "revision not found", base::Code::kNotFound)
BASE_DEFINE_ERROR(errBranchMoved, "the branch moved", base::Code::kFailedPrecondition)
BASE_DEFINE_ERROR(errContentMissing, "content not uploaded", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errBranchBusy, "the branch kept moving", base::Code::kUnavailable)

namespace {

// Heads, tags and records are small; a commit's description too. A file
// list of maxFiles files stays below this.
constexpr size_t kMaxHeadBytes = 4096;
constexpr size_t kMaxRecordBytes = size_t{64} << 20;
// Reads of refs run this many at a time.
constexpr size_t kRefReadConcurrency = 16;

// The methods here take no context from their callers, so the store calls run under this shared
// one and a caller cannot cancel them through it.
const base::Context& ctx() { return base::Context::SharedBackground(); }

// The wait before a commit that lost a race to another server tries again:
// random ("full jitter"), so servers that collided do not collide again in
// step, below a bound that doubles with each attempt up to 400 ms.
std::chrono::milliseconds raceWait(int attempt) {
  // The bound is 10 ms for attempt 0, 20 for 1 and 320 for 5; attempt 6 would give 640 and is cut
  // to 400. Capping the shift at 6 keeps a long series of attempts from overflowing the integer.
  return base::jitterMillis(std::min(400, 10 << std::min(attempt, 6)));
}

// What a revision text names.
struct Named {
  // kName is a bare name that may be a branch or a tag; resolveName tries the branch first.
  enum class Kind { kName, kBranch, kTag, kCommit } kind = Kind::kName;
  // Without its "refs/heads/" or "refs/tags/" prefix, in lower case for a commit id, but the full
  // "refs/pr/N" for a pull request, because headKey recognises it by that form.
  std::string name;
};

// Sorts a revision text by its form alone, without asking the store. The order of the tests
// matters: "refs/heads/dev" becomes branch "dev", "refs/tags/v1" becomes tag "v1", a text shaped
// like a commit id becomes a commit, and what is left, such as "dev", stays an undecided name.
Named nameOf(std::string_view revision) {
  std::string rev = base::trimSpace(revision);
  if (rev.empty() || rev == "HEAD") return {Named::Kind::kBranch, std::string(kMainBranch)};
  // A pull request's head moves as a branch's does, under its own key.
  if (pullRequestNumber(rev)) return {Named::Kind::kBranch, rev};
  // No branch is named "refs/...": "refs/heads/refs/pr/1" is no pull request.
  if (rev.starts_with("refs/heads/"))
    return {Named::Kind::kBranch, pullRequestNumber(rev.substr(11)) ? rev : rev.substr(11)};
  if (rev.starts_with("refs/tags/")) return {Named::Kind::kTag, rev.substr(10)};
  // Folded to lower case so that both spellings of an id reach the same cache entry and the same
  // object key. validateRefName refuses refs named like this, since they could not be reached by
  // their bare name.
  if (catalogue::isCommitID(rev)) return {Named::Kind::kCommit, base::toLower(rev)};
  return {Named::Kind::kName, rev};
}

// What a file list and a commit hold in memory as they are (the shared
// block, arrays by their capacity, each string's own block), so that the
// caches' bounds are what they cost.
size_t weightOf(const Manifest& files) {
  size_t n = base::heapBytes(sizeof(Manifest) + 16) + base::heapBytes(files.capacity() * sizeof(Entry)) + 256;
  for (const auto& e : files)
    n += base::heapBytes(e.path) + base::heapBytes(e.sha256) + base::heapBytes(e.blob) + base::heapBytes(e.at) +
         base::heapBytes(e.commit) + base::heapBytes(e.xet);
  return n;
}

size_t weightOf(const Commit& c) {
  size_t n = base::heapBytes(sizeof(Commit) + 16) + base::heapBytes(c.parents.capacity() * sizeof(std::string)) + 256;
  for (const auto& p : c.parents) n += base::heapBytes(p);
  return n + base::heapBytes(c.id) + base::heapBytes(c.author) + base::heapBytes(c.title) + base::heapBytes(c.message);
}

// Turns a plain not-found from the store into the error that callers test for. Other failures pass
// unchanged, so a store that does not answer is not mistaken for a revision that does not exist.
base::Error notFoundOr(const base::Error& err) {
  return err.code() == base::Code::kNotFound ? errRevisionNotFound() : err;
}

// The files of a record of an earlier version, where its bytes are.
Manifest filesOfRecord(const layout::Keys& keys, const layout::RepoRef& storedUnder, const std::string& revision,
                       const entities::UploadInfo& record) {
  Manifest out;
  if (!record.Files) return out;
  // Two lines of a record can normalise to one path, for instance "./a.bin" and "a.bin". The later
  // one then replaces the earlier in its place, which keeps the rule of one entry per path. The
  // indexes hold only until the sort below.
  std::unordered_map<std::string, size_t> byPath;
  for (const auto& f : *record.Files) {
    const std::string path = normalizeCommitPath(f.Path);
    // A line whose path is empty or cannot be the tail of an object key is left out; it does not
    // fail the whole record.
    if (f.ShouldIgnore || path.empty() || checkCommitPath(path)) continue;
    Entry e;
    e.path = path;
    e.size = f.Size;
    const std::string oid = base::toLower(f.Oid);
    // Whatever else the record holds stays the file's id, as it was
    // served before.
    if (isSha256(oid)) e.sha256 = oid;
    else e.blob = f.Oid;
    // An LFS file needs a SHA-256, because its pointer text is made from it. An entry whose id is
    // of another kind is therefore a regular file, whatever its upload mode says.
    e.lfs = f.UploadMode != "regular" && !e.sha256.empty();
    // Relative to the store prefix.
    std::string at = keys.file(storedUnder, revision, path);
    // With the prefix "hub" the first four characters, "hub/", are cut; with no prefix nothing is.
    // blobIdOf and openGitBlob put the prefix back in front before they open the object.
    e.at = at.substr(keys.prefix().empty() ? 0 : keys.prefix().size() + 1);
    e.commit = record.CommitID;
    if (auto it = byPath.find(path); it != byPath.end()) {
      out[it->second] = std::move(e);
    } else {
      byPath.emplace(path, out.size());
      out.push_back(std::move(e));
    }
  }
  // The manifest's order by path is a promise to its users: applyOperations takes its input as
  // sorted. The record's own order is not relied on.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

}  // namespace

// Reads exactly what pullRequestRef writes, so that a number has one spelling: "refs/pr/42" gives
// 42, while "refs/pr/042", "refs/pr/0" and "refs/pr/" give nothing and are treated as ordinary
// texts. At most 12 digits are taken, so the largest value is 999,999,999,999 and the sum below
// cannot overflow 64 bits.
std::optional<uint64_t> pullRequestNumber(std::string_view revision) {
  constexpr std::string_view kPrefix = "refs/pr/";
  if (!revision.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = revision.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 12 || digits[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string pullRequestRef(uint64_t num) { return "refs/pr/" + std::to_string(num); }

// Chooses between the two places where heads lie. Because readHead, commit and advanceBranch get
// their key here, they work on "refs/pr/N" just as on a branch name.
std::string Revisions::headKey(const layout::RepoRef& repo, std::string_view branch) const {
  if (auto num = pullRequestNumber(branch)) return keys_.pullRequestHead(repo, *num);
  return keys_.branchHead(repo, branch);
}

// Shares one memory budget between the caches: half for directories, an eighth for commits and the
// rest for file lists, so 800 MiB becomes 400, 100 and 300. The last share is a subtraction, so
// rounding loses nothing. The name cache is bounded by count, with the 256 per entry that
// rememberName charges. legacy_ and dirs_ are built from the members bucket_ and keys_, not from
// the parameters, which have been moved from by then.
Revisions::Revisions(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, RevisionsOptions opts)
    : bucket_(std::move(bucket)),
      keys_(std::move(keys)),
      opts_(opts),
      legacy_(bucket_, keys_),
      dirs_(std::make_shared<Directories>(bucket_, keys_, opts.cacheBytes / 2)),
      commits_(opts.cacheBytes / 8),
      files_(opts.cacheBytes - opts.cacheBytes / 8 - opts.cacheBytes / 2),
      names_(opts.maxNames * 256, opts.maxNames) {}

// For type "models", ID "org/m" and id "main" this is "models/org/m@main". forget() builds the
// same text up to the "@" to clear a repository, so the two must change together. branchLock uses
// it for its mutexes as well.
std::string Revisions::cacheKey(const layout::RepoRef& repo, std::string_view id) const {
  return repo.Type + "/" + repo.ID + "@" + std::string(id);
}

// Under the repository's cache prefix too, so forget() clears them; a
// revision text holds no space, so these never meet a commit key.
std::string Revisions::nameKey(const layout::RepoRef& repo, std::string_view revision) const {
  // The kind is part of the key because "dev" and "refs/heads/dev" can resolve differently: the
  // first may turn out to be a tag. They are remembered separately as "name dev" and "branch dev".
  const Named named = nameOf(revision);
  const char* kind = named.kind == Named::Kind::kBranch ? "branch " : named.kind == Named::Kind::kTag ? "tag " : "name ";
  return cacheKey(repo, kind + named.name);
}

// Remembers what a name resolved to until freshFor has passed; a period of zero or less turns this
// off. An empty commit is a valid entry and means that the name names nothing, which snapshot()
// answers without a store read.
void Revisions::rememberName(const layout::RepoRef& repo, std::string_view revision, std::string commit) {
  if (opts_.freshFor.count() <= 0) return;
  names_.put(nameKey(repo, revision), std::make_shared<const NameTarget>(NameTarget{std::move(commit)}), 256,
             std::chrono::steady_clock::now() + opts_.freshFor);
}

// A ref "dev" may be remembered in three spellings: bare, as a branch and as a tag. Leaving one
// behind would let that spelling answer with the old commit until its entry expires, so a change
// to either kind of ref clears them together.
void Revisions::forgetName(const layout::RepoRef& repo, std::string_view name) {
  for (const std::string& form : {std::string(name), "refs/heads/" + std::string(name), "refs/tags/" + std::string(name)})
    names_.erase(nameKey(repo, form));
  if (name == kMainBranch) names_.erase(nameKey(repo, ""));
}

// Beyond the general rules for revisions, this refuses names that nameOf would read as something
// else: one shaped like a commit id, "HEAD", which means the default branch, and those under
// "refs/". A ref created with such a name could not be found again by it.
base::Error Revisions::validateRefName(std::string_view name, std::string_view what) {
  if (auto err = catalogue::validateRevision(name)) return err;
  if (catalogue::isCommitID(name) || name == "HEAD" || name.starts_with("refs/"))
    return base::Errorf("invalid " + std::string(what) + " name " + base::quote(name), base::Code::kInvalidArgument);
  return {};
}

// Keeps three outcomes apart: a head, no head (an empty optional, not an error), and a failure,
// which includes a head object that does not hold a commit id. The etag comes from the same read
// as the id, so a later write that requires it succeeds only if the head is still the one seen
// here.
base::Result<std::optional<Revisions::Head>> Revisions::readHead(const layout::RepoRef& repo,
                                                                 std::string_view branch) {
  auto blob = bucket_->read(ctx(), headKey(repo, branch), kMaxHeadBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return std::optional<Head>();
    return base::Fail(blob.error());
  }
  std::string id = base::toLower(base::trimSpace(blob->bytes));
  if (!catalogue::isCommitID(id))
    return base::Fail(base::Errorf("the head of " + repo.str() + "@" + std::string(branch) + " is damaged",
                                   base::Code::kInternal));
  return std::optional<Head>(Head{std::move(id), std::move(blob->etag)});
}

base::Result<std::optional<Ref>> Revisions::readTag(const layout::RepoRef& repo, std::string_view name) {
  auto blob = bucket_->read(ctx(), keys_.tag(repo, name), kMaxHeadBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return std::optional<Ref>();
    return base::Fail(blob.error());
  }
  // A text that is not a JSON object leaves the commit empty, and the id check below then reports
  // the tag as damaged. A tag without a message is still a good tag, so that member's result is
  // ignored.
  auto doc = entities::unmarshal(blob->bytes);
  Ref ref{std::string(name), {}, {}};
  if (doc && doc->is_object()) {
    (void)entities::takeMember(*doc, "commit", ref.commit);
    (void)entities::takeMember(*doc, "message", ref.message);
  }
  if (!catalogue::isCommitID(ref.commit))
    return base::Fail(base::Errorf("the tag " + repo.str() + "@" + std::string(name) + " is damaged",
                                   base::Code::kInternal));
  return std::optional<Ref>(std::move(ref));
}

// Looks in the cache, then for the commit's own record, and last among the records of earlier
// versions, which legacySnapshot puts in the cache itself. An id found nowhere is not remembered
// here; snapshot() does that for the revisions it is asked for.
base::Result<std::shared_ptr<const Commit>> Revisions::commit(const layout::RepoRef& repo, std::string_view id) {
  const std::string key = cacheKey(repo, id);
  if (auto hit = commits_.get(key)) return hit;
  // A description may take up to 16 times the bound of a head, 65,536 bytes, since it carries the
  // title, the message and the parents.
  auto blob = bucket_->read(ctx(), keys_.commit(repo, id), kMaxHeadBytes * 16);
  if (!blob) {
    if (blob.error().code() != base::Code::kNotFound) return base::Fail(blob.error());
    auto legacy = legacySnapshot(repo, id, true);
    if (!legacy) return base::Fail(legacy.error());
    if (!*legacy) return base::Fail(errRevisionNotFound());
    return (*legacy)->commit;
  }
  auto decoded = decodeCommit(blob->bytes);
  if (!decoded) return base::Fail(decoded.error());
  auto shared = std::make_shared<const Commit>(std::move(*decoded));
  commits_.put(key, shared, weightOf(*shared));
  return shared;
}

// Gives the whole file list of a commit stored in an earlier layout. Git commits have none and are
// refused, so callers must look at isGit() first, as snapshotOf does.
base::Result<std::shared_ptr<const Manifest>> Revisions::files(const layout::RepoRef& repo, const Commit& c) {
  const std::string key = cacheKey(repo, c.id);
  if (auto hit = files_.get(key)) return hit;
  if (c.legacy) {
    auto legacy = legacySnapshot(repo, c.id, true);
    if (!legacy) return base::Fail(legacy.error());
    if (!*legacy) return base::Fail(errRevisionNotFound());
    return (*legacy)->files;
  }
  if (c.isGit()) return base::Fail(base::Errorf("a git commit has no file list", base::Code::kInternal));
  // One read per file list however many ask for it at once: sixteen
  // requests for a tree of 100,000 files used to read and hold sixteen
  // copies of its 40 MiB.
  std::shared_ptr<Loading> loading;
  bool first = false;
  {
    std::lock_guard lock(loadingMu_);
    // The caller that adds the entry does the reading; the others find it and wait on it. They
    // keep their own pointer to it, because the reader takes the entry out of the map before it
    // wakes them.
    auto [it, added] = loading_.try_emplace(key, nullptr);
    if (added) it->second = std::make_shared<Loading>();
    loading = it->second;
    first = added;
  }
  if (!first) {
    // A failure is shared too: those who waited get the reader's error and do not each try again
    // against the same store.
    std::unique_lock lock(loading->mu);
    loading->cv.wait(lock, [&] { return loading->done; });
    return loading->result;
  }
  auto result = [&]() -> base::Result<std::shared_ptr<const Manifest>> {
    {
      // Limits how many different lists are decoded at once, because each can be large. A setting
      // of 0 counts as 1; otherwise this wait would never end.
      std::unique_lock lock(readsMu_);
      readsFree_.wait(lock, [&] { return reads_ < std::max<size_t>(opts_.maxFileListReads, 1); });
      ++reads_;
    }
    // Gives the slot back on every way out of the lambda, including the early returns on errors.
    // It wakes the next reader after the mutex is released, so that one does not wake up only to
    // block on it.
    struct Turn {
      Revisions& r;
      ~Turn() {
        {
          std::lock_guard lock(r.readsMu_);
          --r.reads_;
        }
        r.readsFree_.notify_one();
      }
    } turn{*this};
    auto stream = bucket_->open(ctx(), keys_.commitFiles(repo, c.id));
    if (!stream) return base::Fail(stream.error());
    // The count from the commit's description sizes the list in advance. It is capped at maxFiles
    // so that a wrong count in a record cannot ask for an enormous allocation.
    auto decoded = decodeManifest(**stream, kMaxRecordBytes, std::min(c.fileCount, opts_.maxFiles));
    (*stream)->close();
    if (!decoded) return base::Fail(decoded.error());
    auto shared = std::make_shared<const Manifest>(std::move(*decoded));
    files_.put(key, shared, weightOf(*shared));
    return shared;
  }();
  {
    // The list is in the cache before the entry goes, so later calls can find it there. After a
    // failure nothing is left behind, and the next call reads afresh.
    std::lock_guard lock(loadingMu_);
    loading_.erase(key);
  }
  {
    // Result and flag are set under the mutex the waiters use for their test; otherwise a waiter
    // could check the flag, miss the wake-up and sleep on.
    std::lock_guard lock(loading->mu);
    loading->result = result;
    loading->done = true;
  }
  loading->cv.notify_all();
  return result;
}

base::Result<Snapshot> Revisions::snapshotOf(const layout::RepoRef& repo, const std::string& commitID,
                                             std::string revision) {
  auto c = commit(repo, commitID);
  if (!c) return base::Fail(c.error());
  // A git commit's directories are read as a walk needs them; a commit of
  // the earlier layout is its whole file list.
  if ((*c)->isGit()) {
    // The root and the counts are read from the commit here, before the next line moves it into
    // the snapshot.
    auto tree = dirs_->gitTree(repo, (*c)->root, (*c)->fileCount, (*c)->bytes);
    // A git snapshot has no file list: files is null, and its users must go through the tree.
    return Snapshot{std::move(*c), nullptr, std::move(tree), std::move(revision)};
  }
  auto f = files(repo, **c);
  if (!f) return base::Fail(f.error());
  auto tree = manifestTree(*f);
  return Snapshot{std::move(*c), std::move(*f), std::move(tree), std::move(revision)};
}

// Builds a snapshot out of a record of an earlier version, where byCommit says whether the
// revision is a commit id or a name. An empty optional means there is no such record. The commit
// and its files go into the caches on the way, marked legacy, so that files() comes back here for
// them when they have been evicted.
base::Result<std::optional<Snapshot>> Revisions::legacySnapshot(const layout::RepoRef& repo,
                                                                std::string_view revision, bool byCommit) {
  // Records of earlier versions name commits by id only through a listing:
  // a commit id that is no record's costs one listing of the (usually
  // absent) records.
  base::Result<customRevisionInfo> info =
      byCommit ? [&]() -> base::Result<customRevisionInfo> {
        // Finds the name of the record that carries this commit id, then reads that record by
        // name. A repository of type "models" is also looked for under "datasets" when the first
        // search finds nothing; errors other than not-found do not lead to the second search.
        auto found = legacy_.findUploadInfoByCommit(repo.Type, repo.ID, std::string(revision));
        if (!found && found.error().code() == base::Code::kNotFound && repo.Type == "models")
          found = legacy_.findUploadInfoByCommit("datasets", repo.ID, std::string(revision));
        if (!found) return base::Fail(found.error());
        return legacy_.getCustomRevisionInfo(repo.Type, repo.ID, found->first);
      }()
               : legacy_.getCustomRevisionInfo(repo.Type, repo.ID, std::string(revision));
  if (!info) {
    if (info.error().code() == base::Code::kNotFound) return std::optional<Snapshot>();
    return base::Fail(info.error());
  }
  if (!info->UploadInfo) return std::optional<Snapshot>();
  auto c = std::make_shared<Commit>();
  c->id = base::toLower(info->CommitID);
  c->legacy = true;
  c->title = "Files of " + info->Revision;
  // The keys of the bytes are built under LookupType, while the cache entries below go under the
  // repository as it was asked for, because that is where commit() and files() look.
  auto f = std::make_shared<const Manifest>(
      filesOfRecord(keys_, layout::RepoRef{info->LookupType, repo.ID}, info->Revision, *info->UploadInfo));
  c->fileCount = f->size();
  const std::string key = cacheKey(repo, c->id);
  std::shared_ptr<const Commit> shared = std::move(c);
  commits_.put(key, shared, weightOf(*shared));
  files_.put(key, f, weightOf(*f));
  auto tree = manifestTree(f);
  return std::optional<Snapshot>(Snapshot{std::move(shared), std::move(f), std::move(tree), info->Revision});
}

base::Result<Snapshot> Revisions::snapshot(const layout::RepoRef& repo, std::string_view revision) {
  // A name (and a commit id that names nothing) is asked again only after
  // freshFor: a busy branch costs one store read per period.
  // When a name's answer expired, one caller reads it again and the others
  // meanwhile use the last answer (base::LruCache::lookup). A commit id is
  // remembered only when it names nothing, so it is not waited for.
  const std::string key = nameKey(repo, revision);
  const bool byName = nameOf(revision).kind != Named::Kind::kCommit;
  decltype(names_)::Lookup cached;
  if (byName) cached = names_.lookup(key);
  // A remembered name still has its commit loaded through snapshotOf. When that fails, for
  // instance because the commit is gone, the code falls through and reads the name from the store
  // again; it does not return the failure.
  if (auto hit = byName ? cached.answer() : names_.get(key)) {
    if (hit->commit.empty()) return base::Fail(errRevisionNotFound());
    auto snap = snapshotOf(repo, hit->commit, nameOf(revision).name);
    if (snap) return snap;
  }
  auto snap = resolveName(repo, revision);
  // An id that resolves is not remembered as a name, since what it names cannot move. Only a
  // definite not-found is stored as an empty answer; a store error is returned but not kept, so a
  // short outage does not hide a branch for the whole period.
  if (snap) {
    if (nameOf(revision).kind != Named::Kind::kCommit) rememberName(repo, revision, snap->commit->id);
  } else if (snap.error().is(errRevisionNotFound())) {
    rememberName(repo, revision, "");
  }
  return snap;
}

// A commit id is loaded directly. A bare name is tried as a head, then as a tag, then as a record
// of an earlier version; "refs/heads/..." skips the tag, and "refs/tags/..." tries nothing else.
// For "v1" with no such head, the tag object gives the commit. A branch would hide a tag of the
// same name, which is why refuseNameOfOtherKind keeps names distinct.
base::Result<Snapshot> Revisions::resolveName(const layout::RepoRef& repo, std::string_view revision) {
  const Named named = nameOf(revision);
  if (named.kind == Named::Kind::kCommit) {
    auto snap = snapshotOf(repo, named.name, named.name);
    if (!snap) return base::Fail(notFoundOr(snap.error()));
    return snap;
  }
  if (named.kind != Named::Kind::kTag) {
    auto head = readHead(repo, named.name);
    if (!head) return base::Fail(head.error());
    if (*head) return snapshotOf(repo, (*head)->commit, named.name);
  }
  if (named.kind != Named::Kind::kBranch) {
    auto tag = readTag(repo, named.name);
    if (!tag) return base::Fail(tag.error());
    if (*tag) return snapshotOf(repo, (*tag)->commit, named.name);
  }
  if (named.kind != Named::Kind::kTag) {
    auto legacy = legacySnapshot(repo, named.name, false);
    if (!legacy) return base::Fail(legacy.error());
    if (*legacy) return std::move(**legacy);
  }
  return base::Fail(errRevisionNotFound());
}

base::Error Revisions::writeCommit(const layout::RepoRef& repo, const Commit& c, const Manifest& f) {
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  once.contentType = "application/json";
  // The files first: a commit whose description exists always has them.
  auto filesDone = bucket_->write(ctx(), keys_.commitFiles(repo, c.id), encodeManifest(f), once);
  // A refused write means the object is there already, from an earlier run or another server. It
  // belongs to the same commit id, so it is left in place and counts as done; repeating the call
  // gives the same result.
  if (!filesDone && filesDone.error().code() != base::Code::kFailedPrecondition) return filesDone.error();
  auto done = bucket_->write(ctx(), keys_.commit(repo, c.id), encodeCommit(c), once);
  if (!done && done.error().code() != base::Code::kFailedPrecondition) return done.error();
  return {};
}

namespace {

// Objects a commit writes at once.
constexpr size_t kWriteConcurrency = 32;
// The address of commit authors, who are token names here.
constexpr std::string_view kAuthorDomain = "users.noreply.tessary";

// A name as a git signature may hold it (no '<', '>' or line breaks).
std::string signatureName(std::string_view name) {
  // These characters would break the "name <email> time" line of a git object. "CI <bot>" becomes
  // "CI bot", and a name with nothing left becomes "unknown", so the line has a name in any case.
  std::string out;
  for (char c : name)
    if (c != '<' && c != '>' && c != '\n' && c != '\r' && c != '\0') out.push_back(c);
  out = base::trimSpace(out);
  return out.empty() ? std::string("unknown") : out;
}

std::string signatureEmail(const std::string& name) {
  std::string local;
  // "CI bot!" gives the local part "CIbot". The cast is needed because std::isalnum is undefined
  // for negative values, which bytes above 127 have where char is signed.
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') local.push_back(c);
  if (local.empty()) local = "unknown";
  return local + "@" + std::string(kAuthorDomain);
}

}  // namespace

// Computes the git blob id of a file whose record lacks it, by reading the stored bytes through a
// 64 KiB buffer so that a large file is not held whole. The place named by "at" goes before the
// one derived from the SHA-256, since files of earlier versions lie outside the content layout.
base::Result<std::string> Revisions::blobIdOf(const layout::RepoRef& repo, const Entry& e) {
  std::string key;
  if (!e.at.empty()) key = keys_.prefix().empty() ? e.at : keys_.prefix() + "/" + e.at;
  else if (isSha256(e.sha256)) key = keys_.content(repo, base::toLower(e.sha256));
  else return base::Fail(base::Errorf("no content for " + base::quote(e.path), base::Code::kInternal));
  auto stream = bucket_->open(ctx(), key);
  if (!stream) return base::Fail(stream.error());
  // A git blob id covers a header with the length ahead of the bytes, so the size must be known
  // before the first read. If the entry's size does not match what the stream delivers, no id
  // comes out and the caller gets an error.
  git::ObjectHasher hasher(git::Kind::kBlob, static_cast<uint64_t>(std::max<int64_t>(e.size, 0)));
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n) {
      (*stream)->close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    hasher.update(std::string_view(buf.data(), *n));
    if (!hasher.ok()) break;
  }
  (*stream)->close();
  auto oid = hasher.finish();
  if (!oid)
    return base::Fail(base::Errorf("the bytes of " + base::quote(e.path) + " are not its size", base::Code::kInternal));
  return oid->hex();
}

// Turns a prepared update into stored objects and a commit record; moving the head is left to the
// caller. The order follows from the hashes: the commit's text names the root tree, the id is the
// hash of that text, and finish() needs the id for the entries this commit changed. Only after
// that are the objects to write complete.
base::Result<std::shared_ptr<const Commit>> Revisions::writeGitCommit(
    const layout::RepoRef& repo, TreeUpdate& update, const std::vector<std::shared_ptr<const Commit>>& parents,
    const std::string& author, const std::string& title, const std::string& message) {
  auto tree = update.rootTree();
  if (!tree) return base::Fail(tree.error());
  // Git keeps seconds: the record's date is the git object's.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  git::Commit object;
  if (auto oid = git::Oid::parse(*tree, true); oid) object.tree = *oid;
  else return base::Fail(oid.error());
  // Parents from earlier versions are left out of the git object, because their ids name no git
  // object and a client could not follow them. The commit record further down still lists them, so
  // history() does go on to them.
  for (const auto& p : parents)
    if (p->isGit())
      if (auto oid = git::Oid::parse(p->id, true); oid) object.parents.push_back(*oid);
  object.author.name = signatureName(author);
  object.author.email = signatureEmail(object.author.name);
  object.author.time = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  object.committer = object.author;
  // Title "Add" and message "Why" give "Add\n\nWhy\n", git's usual form with the summary on a line
  // of its own. importGitCommit splits a message at the same place.
  object.message = title;
  if (!message.empty()) object.message += "\n\n" + message;
  if (object.message.empty() || object.message.back() != '\n') object.message.push_back('\n');
  auto body = git::encodeCommit(object);
  if (!body) return base::Fail(body.error());
  const std::string id = git::objectId(git::Kind::kCommit, *body).hex();

  auto finished = update.finish(id);
  if (!finished) return base::Fail(finished.error());
  // Tested before the writes below, so a commit with too many files leaves none of them in the
  // store.
  if (finished->files > opts_.maxFiles)
    return base::Fail(base::Errorf("a repository may hold at most " + std::to_string(opts_.maxFiles) + " files",
                                   base::Code::kTooLarge));
  // What the commit adds, at once; each is content addressed, so one that
  // is there already (a retried commit, a tree another commit made) is
  // what this one would write.
  auto& writes = finished->writes;
  writes.push_back(ObjectWrite{keys_.gitObject(repo, id), git::encodeObject(git::Kind::kCommit, *body)});
  std::vector<base::Error> errs(writes.size());
  // Elements of char, not bool: the threads below set different elements at the same time, and
  // std::vector<bool> packs several into one byte, which would be a data race.
  std::vector<char> there(writes.size(), 0);
  auto writeAll = [&](const std::vector<size_t>& which) {
    base::parallelFor(which.size(), kWriteConcurrency, [&](size_t j) {
      const size_t i = which[j];
      store::WriteOptions once;
      once.precondition = store::Precondition::absent();
      auto done = bucket_->write(ctx(), writes[i].key, writes[i].body, once);
      if (!done && done.error().code() == base::Code::kFailedPrecondition) there[i] = 1;
      else if (!done) errs[i] = done.error();
    });
  };
  std::vector<size_t> all(writes.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  writeAll(all);
  // The errors are looked at after the whole batch has ended. Returning here leaves some objects
  // written but no record that names them, and a repeated commit accepts those objects as already
  // there.
  for (const auto& err : errs)
    if (err) return base::Fail(err);
  // What was stored already may be old and named by nothing yet: kept
  // through the new root from now on, and written again when a collection
  // took it meanwhile.
  std::vector<size_t> reused;
  for (size_t i = 0; i < there.size(); ++i)
    if (there[i]) reused.push_back(i);
  if (opts_.keeper && !reused.empty()) {
    KeepRecord keep;
    keep.dirs.push_back(finished->rootXid);
    // Keeping comes before the look at the store. The other way round, a collection could remove
    // an object after it was seen and before it was kept.
    auto kept = opts_.keeper->keep(ctx(), repo, std::move(keep));
    if (!kept) return base::Fail(kept.error());
    std::vector<size_t> gone;
    std::vector<base::Error> statErrs(reused.size());
    std::vector<char> missing(reused.size(), 0);
    base::parallelFor(reused.size(), kWriteConcurrency, [&](size_t j) {
      auto meta = bucket_->stat(ctx(), writes[reused[j]].key);
      if (meta) return;
      // Only a definite not-found leads to another write. With any other error it is unknown
      // whether the object is there, so the commit fails.
      if (meta.error().code() == base::Code::kNotFound) missing[j] = 1;
      else statErrs[j] = meta.error();
    });
    for (const auto& err : statErrs)
      if (err) return base::Fail(err);
    for (size_t j = 0; j < reused.size(); ++j)
      if (missing[j]) gone.push_back(reused[j]);
    if (!gone.empty()) {
      TLOG("commit " + id + " on " + repo.str() + ": " + std::to_string(gone.size()) +
           " objects a collection removed are written again");
      writeAll(gone);
      for (const auto& err : errs)
        if (err) return base::Fail(err);
    }
  }
  // Comes after the checks on the writes, so that directories are not remembered as stored while
  // the store may still lack them.
  update.rememberWritten();

  auto c = std::make_shared<Commit>();
  c->id = id;
  for (const auto& p : parents) c->parents.push_back(p->id);
  c->author = author;
  c->title = title;
  c->message = message;
  c->date = now;
  c->fileCount = finished->files;
  c->bytes = finished->bytes;
  c->tree = *tree;
  c->root = finished->rootXid;
  // The record last: a commit whose record exists has all it names.
  return writeCommitRecord(repo, std::move(c));
}

// The last step of making a commit, shared by writeGitCommit and importGitCommit; what the record
// names must be stored before. A record that exists already counts as success, because the id is a
// hash of the commit. The caller hands its pointer over and must not change the commit afterwards,
// since the cache shares it from here on.
base::Result<std::shared_ptr<const Commit>> Revisions::writeCommitRecord(const layout::RepoRef& repo,
                                                                         std::shared_ptr<Commit> c) {
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  once.contentType = "application/json";
  auto done = bucket_->write(ctx(), keys_.commit(repo, c->id), encodeCommit(*c), once);
  if (!done && done.error().code() != base::Code::kFailedPrecondition) return base::Fail(done.error());
  std::shared_ptr<const Commit> shared = std::move(c);
  commits_.put(cacheKey(repo, shared->id), shared, weightOf(*shared));
  return shared;
}

namespace {

// The largest commit or tree object read back (a directory of 1,000,000
// files is about 40 MB of tree).
constexpr size_t kMaxGitObjectBytes = size_t{256} << 20;

// Upper-case digits are refused, so an object has one key. A caller with an id from outside must
// fold it first, as importGitCommit does.
bool isGitId(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Returns the object in its encoded form; callers pass it to git::parseObject to learn its kind
// and get its body. The id is checked before it becomes part of a key.
base::Result<std::string> Revisions::readGitObject(const layout::RepoRef& repo, std::string_view oid) {
  if (!isGitId(oid)) return base::Fail(base::Errorf("bad object id", base::Code::kInvalidArgument));
  auto blob = bucket_->read(ctx(), keys_.gitObject(repo, oid), kMaxGitObjectBytes);
  if (!blob) return base::Fail(blob.error());
  return std::move(blob->bytes);
}

// Reads the record that links a git blob id to the stored content. No record is an empty optional,
// which importTree reports as a missing blob, while a record that cannot be understood is an
// error.
base::Result<std::optional<Revisions::GitBlob>> Revisions::gitBlob(const layout::RepoRef& repo,
                                                                   std::string_view oid) {
  if (!isGitId(oid)) return base::Fail(base::Errorf("bad object id", base::Code::kInvalidArgument));
  auto blob = bucket_->read(ctx(), keys_.gitBlob(repo, oid), kMaxHeadBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound) return std::optional<GitBlob>();
    return base::Fail(blob.error());
  }
  auto doc = entities::unmarshal(blob->bytes);
  GitBlob out;
  if (!doc || !doc->is_object())
    return base::Fail(base::Errorf("the blob record " + std::string(oid) + " is damaged", base::Code::kInternal));
  // The four members are taken first and their errors looked at afterwards. One bad member refuses
  // the whole record, because a wrong size or place would be copied into every directory that uses
  // the blob.
  for (auto err : {entities::takeMember(*doc, "sha256", out.sha256), entities::takeMember(*doc, "size", out.size),
                   entities::takeMember(*doc, "lfs", out.lfs), entities::takeMember(*doc, "at", out.at)})
    if (err) return base::Fail(base::Errorf("the blob record " + std::string(oid) + " is damaged", base::Code::kInternal));
  return std::optional<GitBlob>(std::move(out));
}

base::Result<std::unique_ptr<base::ReadCloser>> Revisions::openGitBlob(const layout::RepoRef& repo,
                                                                      const GitBlob& blob) {
  // For an LFS file git holds the pointer text and not the content, so the blob's bytes are made
  // here from the hash and the size, without a store read.
  if (blob.lfs) {
    struct Text final : base::ReadCloser {
      std::string text;
      size_t at = 0;
      base::Result<size_t> read(char* buf, size_t n) override {
        // At the end of the text this is 0, which readers take as the end of the stream. A text of
        // 130 bytes read through a 64-byte buffer comes as 64, 64, 2 and then 0.
        const size_t k = std::min(n, text.size() - at);
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      }
      void close() override {}
    };
    auto out = std::make_unique<Text>();
    out->text = lfsPointer(blob.sha256, blob.size);
    return std::unique_ptr<base::ReadCloser>(std::move(out));
  }
  std::string key;
  if (!blob.at.empty()) key = keys_.prefix().empty() ? blob.at : keys_.prefix() + "/" + blob.at;
  else if (isSha256(blob.sha256)) key = keys_.content(repo, base::toLower(blob.sha256));
  else return base::Fail(base::Errorf("a blob without content", base::Code::kInternal));
  return bucket_->open(ctx(), key);
}

// The key is the hash of kind and body, so a refused write means the same object is already there
// and nothing is lost by keeping it.
base::Error Revisions::writeGitObject(const layout::RepoRef& repo, git::Kind kind, std::string_view body) {
  const std::string id = git::objectId(kind, body).hex();
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  auto done = bucket_->write(ctx(), keys_.gitObject(repo, id), git::encodeObject(kind, body), once);
  if (!done && done.error().code() != base::Code::kFailedPrecondition) return done.error();
  return {};
}

// Stores the record that gitBlob reads back. The first record for an id stays: a second call for
// it changes nothing and still succeeds. These records must exist before a commit that uses the
// blobs is imported.
base::Error Revisions::writeGitBlob(const layout::RepoRef& repo, std::string_view oid, const GitBlob& blob) {
  if (!isGitId(oid)) return base::Errorf("bad object id", base::Code::kInvalidArgument);
  nlohmann::ordered_json j;
  j["sha256"] = blob.sha256;
  j["size"] = blob.size;
  j["lfs"] = blob.lfs;
  if (!blob.at.empty()) j["at"] = blob.at;
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  auto done = bucket_->write(ctx(), keys_.gitBlob(repo, oid), j.dump(), once);
  if (!done && done.error().code() != base::Code::kFailedPrecondition) return done.error();
  return {};
}

// Converts a git tree, and what lies below it, into directory records, children first, because a
// record holds the record ids of its subdirectories. The parent entry is the same directory in the
// first parent commit; through it, unchanged parts are shared and keep the commit that last
// changed them. The tree objects and blob records must be stored already, since nothing is fetched
// from elsewhere.
base::Result<Revisions::Imported> Revisions::importTree(const layout::RepoRef& repo, const std::string& treeOid,
                                                        const DirEntry* parent, const std::string& commitID,
                                                        size_t depth, size_t maxDepth) {
  // Equal tree ids mean equal content all the way down, so an unchanged directory costs no read,
  // however large it is.
  if (parent && parent->oid == treeOid) return Imported{parent->dir, parent->files, parent->bytes, parent->commit};
  // The root is at depth 0, so a maxDepth of 2 allows two levels of directories below it. The
  // limit also bounds this recursion.
  if (depth > maxDepth)
    return base::Fail(base::Errorf("directories nest deeper than " + std::to_string(maxDepth) + " levels",
                                   base::Code::kInvalidArgument));
  auto encoded = readGitObject(repo, treeOid);
  if (!encoded) return base::Fail(encoded.error());
  auto object = git::parseObject(*encoded);
  if (!object || object->kind != git::Kind::kTree)
    return base::Fail(base::Errorf("object " + treeOid + " is not a tree", base::Code::kInvalidArgument));
  auto entries = git::parseTree(object->body);
  if (!entries) return base::Fail(entries.error());
  std::shared_ptr<const DirRecord> before;
  if (parent) {
    auto r = dirs_->read(repo, parent->dir);
    if (!r) return base::Fail(r.error());
    before = *r;
  }
  // The kind must match as well as the name, so a file that took the place of a directory is not
  // compared with it. The pointer leads into "before", which lives until this call returns.
  auto previous = [&](const std::string& name, bool dir) -> const DirEntry* {
    if (!before) return nullptr;
    for (const auto& e : before->entries)
      if (e.name == name && e.isDirectory() == dir) return &e;
    return nullptr;
  };
  auto record = std::make_shared<DirRecord>();
  record->tree = treeOid;
  Imported out;
  for (const auto& te : *entries) {
    DirEntry d;
    d.name = te.name;
    d.mode = te.mode;
    d.oid = te.oid.hex();
    if (te.mode == git::Mode::kGitlink)
      return base::Fail(base::Errorf("submodules are not supported (" + base::quote(te.name) + ")",
                                     base::Code::kInvalidArgument));
    if (te.mode == git::Mode::kTree) {
      auto sub = importTree(repo, d.oid, previous(te.name, true), commitID, depth + 1, maxDepth);
      if (!sub) return base::Fail(sub.error());
      // A directory without files gets no entry in the record. record->tree still carries the id
      // of the git tree as it was received, with the empty directory in it.
      if (sub->files == 0) continue;
      d.dir = sub->xid;
      d.files = sub->files;
      d.bytes = sub->bytes;
      d.commit = sub->commit;
    } else if (const DirEntry* same = previous(te.name, false); same && same->oid == d.oid && same->mode == d.mode) {
      // Taken over whole, including size, hash and the commit that last changed the file, so
      // unchanged files need no read of their blob records.
      d = *same;
    } else {
      auto blob = gitBlob(repo, d.oid);
      if (!blob) return base::Fail(blob.error());
      if (!*blob)
        return base::Fail(base::Errorf("no blob " + d.oid + " for " + base::quote(te.name), base::Code::kInvalidArgument));
      d.size = (*blob)->size;
      d.sha256 = (*blob)->sha256;
      d.lfs = (*blob)->lfs;
      d.at = (*blob)->at;
      d.commit = commitID;
    }
    out.files += d.isDirectory() ? d.files : 1;
    out.bytes += d.isDirectory() ? d.bytes : d.size;
    record->entries.push_back(std::move(d));
  }
  // The newest change below: this commit's unless every entry is the
  // parent's as it was.
  out.commit = commitID;
  // The id of a record is derived from its text, so equal directories end up as one object and a
  // repeated import finds its records in place.
  std::string text = encodeDirRecord(*record);
  out.xid = dirRecordID(text);
  if (parent && out.xid == parent->dir) out.commit = parent->commit;
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  auto done = bucket_->write(ctx(), keys_.directory(repo, out.xid), text, once);
  if (!done && done.error().code() != base::Code::kFailedPrecondition) return base::Fail(done.error());
  dirs_->remember(repo, out.xid, std::move(record));
  return out;
}

// Makes a commit record out of git objects that were stored before, for instance with
// writeGitObject and writeGitBlob. Parents have to be imported first, so a chain goes in from the
// oldest commit on; a missing parent ends the call with errRevisionNotFound. A commit already
// known is returned at once, which makes repeating an import cheap.
base::Result<std::shared_ptr<const Commit>> Revisions::importGitCommit(const layout::RepoRef& repo,
                                                                       std::string_view oid, size_t maxDepth) {
  const std::string id = base::toLower(oid);
  if (auto there = commit(repo, id); there) return there;
  else if (!there.error().is(errRevisionNotFound()) && there.error().code() != base::Code::kNotFound)
    return base::Fail(there.error());
  auto encoded = readGitObject(repo, id);
  if (!encoded) return base::Fail(encoded.error());
  auto object = git::parseObject(*encoded);
  if (!object || object->kind != git::Kind::kCommit)
    return base::Fail(base::Errorf("object " + id + " is not a commit", base::Code::kInvalidArgument));
  auto parsed = git::parseCommit(object->body);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<std::shared_ptr<const Commit>> parents;
  for (const auto& p : parsed->parents) {
    auto c = commit(repo, p.hex());
    if (!c) return base::Fail(notFoundOr(c.error()));
    parents.push_back(*c);
  }
  // The first parent's root as a directory entry, to share its records.
  std::optional<DirEntry> parentRoot;
  // Only a git parent has a root record to compare with. Without one, every directory of the new
  // commit is read and written.
  if (!parents.empty() && parents.front()->isGit()) {
    DirEntry d;
    d.mode = git::Mode::kTree;
    d.oid = parents.front()->tree;
    d.dir = parents.front()->root;
    d.files = static_cast<int64_t>(parents.front()->fileCount);
    d.bytes = parents.front()->bytes;
    d.commit = parents.front()->id;
    parentRoot = std::move(d);
  }
  auto root = importTree(repo, parsed->tree.hex(), parentRoot ? &*parentRoot : nullptr, id, 0, maxDepth);
  if (!root) return base::Fail(root.error());
  // The count is known only after the tree has been walked, so directory records may already be
  // stored at this point. No commit record names them, because that is written last.
  if (static_cast<size_t>(root->files) > opts_.maxFiles)
    return base::Fail(base::Errorf("a repository may hold at most " + std::to_string(opts_.maxFiles) + " files",
                                   base::Code::kTooLarge));
  auto c = std::make_shared<Commit>();
  c->id = id;
  for (const auto& p : parents) c->parents.push_back(p->id);
  c->author = parsed->author.name;
  std::string_view message = parsed->message;
  // "Fix\n\nBody\n" is cut at 3: the title is "Fix", and the rest, "\nBody\n", loses its outer
  // line breaks and becomes "Body". Without a line break the whole text is the title and the
  // message stays empty.
  const size_t end = message.find('\n');
  c->title = std::string(message.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view rest = message.substr(end + 1);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    c->message = std::string(rest);
  }
  c->date = base::TimePoint(std::chrono::seconds(parsed->committer.time));
  c->fileCount = static_cast<size_t>(root->files);
  c->bytes = root->bytes;
  c->tree = parsed->tree.hex();
  c->root = root->xid;
  return writeCommitRecord(repo, std::move(c));
}

// Gives a commit of an earlier version a record and a file list in the present layout; other
// commits are left as they are. It must run before a head, a tag or a child commit names such an
// id, because those are followed through the commit record. The bytes stay where they are, and the
// snapshot is shared, so the flag is cleared on a copy.
base::Error Revisions::materialize(const layout::RepoRef& repo, const Snapshot& snap) {
  if (!snap.commit->legacy) return {};
  Commit c = *snap.commit;
  c.legacy = false;
  return writeCommit(repo, c, *snap.files);
}

base::Result<bool> Revisions::hasContent(const layout::RepoRef& repo, std::string_view sha256, int64_t size) {
  auto found = contentOf(repo, sha256, size);
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

// Three answers: no value when the content is not held or has another size, an empty string when
// it is held without a Xet hash, and otherwise that hash. A negative size skips the comparison.
base::Result<std::optional<std::string>> Revisions::contentOf(const layout::RepoRef& repo, std::string_view sha256,
                                                              int64_t size) {
  const std::string sha = base::toLower(sha256);
  // The Xet record first: content registered through Xet and written whole
  // since keeps its Xet file hash.
  auto xet = bucket_->stat(ctx(), keys_.xetSha256(repo, sha));
  if (xet) {
    const auto& m = xet->metadata;
    auto hash = m.find("xet-hash");
    auto bytes = m.find("size");
    // The record's size is text and is compared as text. A record that fails a condition is not
    // the final word: the content object is still looked at below, and only that decides that the
    // content is missing.
    const bool sized = bytes != m.end() && (size < 0 || bytes->second == std::to_string(size));
    // Only a record whose bytes were checked: a shard's word alone never
    // makes content held (cas::Store::markVerified).
    if (hash != m.end() && sized && m.contains("verified") && !m.contains("mismatch"))
      return std::optional<std::string>(hash->second);
  } else if (xet.error().code() != base::Code::kNotFound) {
    return base::Fail(xet.error());
  }
  auto meta = bucket_->stat(ctx(), keys_.content(repo, sha));
  if (!meta) {
    if (meta.error().code() == base::Code::kNotFound) return std::optional<std::string>();
    return base::Fail(meta.error());
  }
  if (size >= 0 && meta->size != size) return std::optional<std::string>();
  return std::optional<std::string>(std::string());
}

// Gives the size of content under a hash, from the Xet record when it has a readable one and
// otherwise from the content object; no value means neither is there. Store errors are passed on,
// so that they do not pass for missing content.
base::Result<std::optional<int64_t>> Revisions::heldSize(const layout::RepoRef& repo, std::string_view sha256) {
  const std::string sha = base::toLower(sha256);
  auto xet = bucket_->stat(ctx(), keys_.xetSha256(repo, sha));
  if (xet) {
    const auto& m = xet->metadata;
    if (auto bytes = m.find("size"); bytes != m.end() && m.contains("xet-hash") && !m.contains("mismatch"))
      if (auto n = base::parseCount(bytes->second)) return std::optional<int64_t>(*n);
  } else if (xet.error().code() != base::Code::kNotFound) {
    return base::Fail(xet.error());
  }
  auto meta = bucket_->stat(ctx(), keys_.content(repo, sha));
  if (!meta) {
    if (meta.error().code() == base::Code::kNotFound) return std::optional<int64_t>();
    return base::Fail(meta.error());
  }
  return std::optional<int64_t>(meta->size);
}

// Makes sure that the content put by the operations is there before a commit names it, and
// collects the Xet hashes found. Content the parent holds, or that the writer has just stored,
// needs no store request; the rest is asked for in parallel.
base::Error Revisions::checkContents(const layout::RepoRef& repo, const Manifest& parent,
                                     const std::vector<Operation>& ops,
                                     std::unordered_map<std::string, std::string>& xet) {
  std::unordered_map<std::string, int64_t> known;
  for (const auto& e : parent)
    if (!e.sha256.empty()) known.emplace(e.sha256, e.size);
  std::vector<const Operation*> unknown;
  std::unordered_map<std::string, bool> asked;
  for (const auto& op : ops) {
    if (op.kind != Operation::Kind::kPut || op.stored) continue;
    // The same hash with another size cannot be the same content, so this is refused at once
    // without asking the store.
    if (auto it = known.find(op.entry.sha256); it != known.end()) {
      if (it->second != op.entry.size)
        return base::Wrap(errContentMissing(), base::Errorf(op.entry.sha256 + " holds " + std::to_string(it->second) +
                                                            " bytes, not " + std::to_string(op.entry.size)));
      continue;
    }
    // A hash put at several paths is looked up once.
    if (asked.emplace(op.entry.sha256, true).second) unknown.push_back(&op);
  }
  std::vector<base::Error> errs(unknown.size());
  std::vector<std::string> hashes(unknown.size());
  // Each task writes only to its own index. The shared map is filled afterwards by one thread,
  // since it could not take writes from several, and the error returned is the first in the order
  // of the operations, not the first to arrive.
  base::parallelFor(unknown.size(), kRefReadConcurrency, [&](size_t i) {
    const Operation& op = *unknown[i];
    auto there = contentOf(repo, op.entry.sha256, op.entry.size);
    if (!there) errs[i] = there.error();
    else if (*there) hashes[i] = **there;
    else
      errs[i] = base::Wrap(errContentMissing(), base::Errorf("no content " + op.entry.sha256 + " of " +
                                                             std::to_string(op.entry.size) + " bytes for " +
                                                             base::quote(op.path)));
  });
  for (const auto& err : errs)
    if (err) return err;
  for (size_t i = 0; i < unknown.size(); ++i)
    if (!hashes[i].empty()) xet[unknown[i]->entry.sha256] = hashes[i];
  return {};
}

// Applies the operations to the head it reads, stores the resulting commit, and moves the head
// only if it is still the one that was read. When another server was faster, the loop starts over
// from the new head, so the operations are applied to the files as they then are. Nothing is
// visible on the branch before the head moves; a commit that lost stays in the store with no head
// naming it.
base::Result<std::shared_ptr<const Commit>> Revisions::commit(const layout::RepoRef& repo,
                                                              const CommitRequest& request) {
  if (request.operations.size() > opts_.maxOperations)
    return base::Fail(base::Errorf("a commit may carry at most " + std::to_string(opts_.maxOperations) +
                                       " operations",
                                   base::Code::kTooLarge));
  // Kept outside the loop: another attempt changes the parent, not the request, so the contents
  // are looked up once and their Xet hashes reused.
  bool contentsChecked = false;
  std::unordered_map<std::string, std::string> xetHashes;
  // One commit to a branch at a time on this server: only commits of other
  // servers can win a race against this one.
  const auto turn = branchLock(repo, request.branch);
  std::lock_guard ownTurn(*turn);
  // Counted from when the lock is held, so time spent waiting for other commits on this server
  // does not use up the time for attempts.
  const auto giveUpAt = std::chrono::steady_clock::now() + opts_.retryFor;
  for (int attempt = 0;; ++attempt) {
    // The head, or the branch of an earlier version.
    auto head = readHead(repo, request.branch);
    if (!head) return base::Fail(head.error());
    std::optional<Snapshot> parent;
    std::string etag;
    if (*head) {
      auto snap = snapshotOf(repo, (*head)->commit, request.branch);
      if (!snap) return base::Fail(snap.error());
      parent = std::move(*snap);
      etag = (*head)->etag;
    } else {
      auto legacy = legacySnapshot(repo, request.branch, false);
      if (!legacy) return base::Fail(legacy.error());
      if (*legacy) {
        // The new commit will name this one as its parent, and history() finds parents by their
        // records, so the record has to exist first.
        if (auto err = materialize(repo, **legacy)) return base::Fail(err);
        parent = std::move(**legacy);
      } else if (!request.createBranch) {
        return base::Fail(errRevisionNotFound());
      }
    }
    const std::string parentID = parent ? parent->commit->id : std::string();
    if (!request.expectedParent.empty() && !base::equalsIgnoreCase(request.expectedParent, parentID)) {
      // What this server remembers of the branch is behind.
      forgetName(repo, request.branch);
      return base::Fail(base::Wrap(errBranchMoved(), base::Errorf(request.branch + " is at " +
                                                                 (parentID.empty() ? "no commit" : parentID) +
                                                                 ", not " + request.expectedParent)));
    }
    // What the parent holds of the content the operations put. A parent of
    // an earlier layout is a whole list; a git parent is asked for the
    // paths put only (what a commit reads is what it changes).
    static const Manifest kNoFiles;
    const bool gitParent = parent && parent->commit->isGit();
    Manifest known;
    if (gitParent) {
      std::set<std::string_view> asked;
      for (const auto& op : request.operations) {
        if (op.kind != Operation::Kind::kPut || !asked.insert(op.path).second) continue;
        auto held = parent->tree->file(op.path);
        if (!held) return base::Fail(held.error());
        // Only a file that already has this very content at this path counts as known. Content the
        // parent holds under another path is looked up by hash in checkContents.
        if (*held && (*held)->sha256 == op.entry.sha256) known.push_back(std::move(**held));
      }
    }
    const Manifest& parentFiles = gitParent ? known : parent && parent->files ? *parent->files : kNoFiles;
    if (!contentsChecked) {
      if (auto err = checkContents(repo, parentFiles, request.operations, xetHashes)) return base::Fail(err);
      contentsChecked = true;
    }

    // A put of content the parent holds keeps where its bytes are (files
    // of earlier versions lie outside the content layout).
    std::unordered_map<std::string, const Entry*> bySha;
    // The pointers lead into parentFiles and are good for this attempt only. When several files
    // share a hash, the first one is used.
    for (const auto& e : parentFiles)
      if (!e.sha256.empty()) bySha.emplace(e.sha256, &e);
    // A fresh copy for each attempt, because the fields filled in below depend on the parent of
    // this attempt.
    std::vector<Operation> ops = request.operations;
    for (auto& op : ops) {
      if (op.kind != Operation::Kind::kPut) continue;
      if (auto it = bySha.find(op.entry.sha256); it != bySha.end()) {
        op.entry.at = it->second->at;
        if (op.entry.blob.empty() && !op.entry.lfs) op.entry.blob = it->second->blob;
        if (op.entry.xet.empty() && op.entry.lfs) op.entry.xet = it->second->xet;
      }
      // Only LFS files are served through Xet, as on the Hub.
      if (auto it = xetHashes.find(op.entry.sha256); it != xetHashes.end() && op.entry.xet.empty() && op.entry.lfs)
        op.entry.xet = it->second;
    }

    // The parent's directories with the operations applied: a git parent's
    // are read as the changed paths need them; a parent of an earlier
    // layout (and a squash) makes every directory anew.
    const TreeUpdate::BlobOf blobOf = [&](const Entry& e) { return blobIdOf(repo, e); };
    std::unique_ptr<TreeUpdate> update;
    if (gitParent && !request.squash) {
      update = std::make_unique<TreeUpdate>(*dirs_, repo, parent->commit->root, blobOf);
    } else if (gitParent) {
      auto all = allFiles(*parent->tree, opts_.maxFiles);
      if (!all) return base::Fail(all.error());
      auto made = TreeUpdate::fromFiles(*dirs_, repo, *all, true, blobOf);
      if (!made) return base::Fail(made.error());
      update = std::move(*made);
    } else {
      // With no git parent, parentFiles is the whole list of a parent from an earlier version, or
      // empty when the branch does not exist yet.
      auto made = TreeUpdate::fromFiles(*dirs_, repo, parentFiles, request.squash, blobOf);
      if (!made) return base::Fail(made.error());
      update = std::move(*made);
    }
    if (auto err = update->apply(ops)) return base::Fail(err);
    // Asked for here so that a tree that cannot be built fails before the limits are looked at and
    // before writeGitCommit stores anything.
    if (auto tree = update->rootTree(); !tree) return base::Fail(tree.error());

    std::map<std::string, int64_t> added;
    if (opts_.accounting) {
      // One entry per hash, so content put at ten paths counts once, and content known from the
      // parent does not count at all.
      for (const auto& op : ops)
        if (op.kind == Operation::Kind::kPut && !op.entry.sha256.empty() && !bySha.contains(op.entry.sha256))
          added.emplace(op.entry.sha256, op.entry.size);
      // What is not counted yet is looked up only for an owner with a
      // limit (a marker per content).
      const std::string owner = repo.ID.substr(0, repo.ID.find('/'));
      // The limit belongs to the part of the ID before the "/", which is "org" for "org/m", or to
      // the whole ID when it has none. A limit of 0 means no limit, and the lookup of uncounted
      // content is then skipped.
      auto limit = opts_.accounting->quota(owner);
      if (!limit) return base::Fail(limit.error());
      if (*limit > 0) {
        auto extra = opts_.accounting->uncounted(repo, added);
        if (!extra) return base::Fail(extra.error());
        if (auto err = opts_.accounting->admit(owner, *extra)) return base::Fail(err);
      }
    }

    std::vector<std::shared_ptr<const Commit>> parents;
    if (parent && !request.squash) parents.push_back(parent->commit);
    // A merged commit comes after the branch's own parent. history() follows the first parent, so
    // the branch's own line stays the one it shows.
    if (!request.mergeParent.empty() && request.mergeParent != parentID) {
      auto merged = commit(repo, request.mergeParent);
      if (!merged) return base::Fail(notFoundOr(merged.error()));
      parents.push_back(*merged);
    }
    auto written = writeGitCommit(repo, *update, parents, request.author, request.title, request.message);
    if (!written) return base::Fail(written.error());
    const Commit& c = **written;

    store::WriteOptions move;
    // The etag is empty when no head object was found, both for a new branch and for one known
    // only from an earlier record. The write then requires that there is still none; otherwise it
    // requires the head that was read.
    move.precondition = etag.empty() ? store::Precondition::absent() : store::Precondition::matches(etag);
    auto moved = bucket_->write(ctx(), headKey(repo, request.branch), c.id, move);
    if (!moved) {
      // A lost answer to a write that landed (the store client retries)
      // looks like a refusal or an error: the head says which.
      auto now = readHead(repo, request.branch);
      const bool landed = now && *now && (*now)->commit == c.id;
      if (!landed) {
        // The commit stays: a head write that was refused may still have
        // landed (a retried request after a lost answer, one the store takes
        // after a timeout, or one another commit has built on since), and a
        // head must never name a missing commit. What no head names is
        // garbage for a later collection, never removed here.
        if (!now)
          return base::Fail(base::Wrap(base::Errorf("could not tell whether the commit " + c.id + " on " +
                                                        request.branch + " landed: " + moved.error().text(),
                                                    base::Code::kUnavailable),
                                       now.error()));
        if (moved.error().code() == base::Code::kFailedPrecondition) {
          // A caller who named a parent wants the change on exactly that commit, so a lost race is
          // reported and not tried again on another one.
          if (!request.expectedParent.empty()) {
            forgetName(repo, request.branch);
            return base::Fail(base::Wrap(errBranchMoved(), base::Errorf(request.branch + " moved meanwhile")));
          }
          const auto wait = raceWait(attempt);
          // Gives up when the wait itself would pass the limit, so a caller does not sleep for an
          // attempt that would come too late.
          if (std::chrono::steady_clock::now() + wait >= giveUpAt)
            return base::Fail(base::Wrap(errBranchBusy(), base::Errorf(request.branch + " of " + repo.str() +
                                                                       " moved under " + std::to_string(attempt + 1) +
                                                                       " attempts; try again")));
          TLOG_DEBUG("commit to " + repo.str() + "@" + request.branch + " lost a race; applying it again");
          std::this_thread::sleep_for(wait);
          continue;
        }
        return base::Fail(moved.error());
      }
    }
    std::shared_ptr<const Commit> shared = *written;
    // Done after the head has moved, so the next snapshot() of the branch on this server reads the
    // new head.
    forgetName(repo, request.branch);
    // The commit stands either way; what it failed to count is missing
    // from the record (it then says less than is held).
    if (opts_.accounting)
      if (auto err = opts_.accounting->count(repo, added))
        TLOG("usage of " + repo.str() + " not updated: " + err.text());
    return std::shared_ptr<const Commit>(shared);
  }
}

// The map holds weak pointers, so a mutex lives just as long as a commit holds or awaits it. The
// caller must keep the returned pointer until it has unlocked; if it let go earlier, the next call
// could create a second mutex for the same branch. commit() ensures this by declaring the pointer
// before the guard.
std::shared_ptr<std::mutex> Revisions::branchLock(const layout::RepoRef& repo, std::string_view branch) {
  const std::string key = cacheKey(repo, branch);
  std::lock_guard lock(locksMu_);
  // Past 1024 entries, those whose mutex nobody holds are dropped, so the map does not grow with
  // the number of branches ever written to.
  if (branchLocks_.size() > 1024) std::erase_if(branchLocks_, [](const auto& e) { return e.second.expired(); });
  auto& slot = branchLocks_[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// Refuses a branch when a tag has the name, and a tag when a branch has it. The creators call it
// before their write and again after it: when a branch and a tag are made at the same moment, each
// write comes before its own second look, so at least one of them sees the other.
base::Error Revisions::refuseNameOfOtherKind(const layout::RepoRef& repo, std::string_view name, bool makingBranch) {
  bool taken = false;
  if (makingBranch) {
    auto tag = readTag(repo, name);
    if (!tag) return tag.error();
    taken = tag->has_value();
  } else {
    auto head = readHead(repo, name);
    if (!head) return head.error();
    taken = head->has_value();
    if (!taken) {
      // A branch of an earlier version exists without a head object.
      auto legacy = legacySnapshot(repo, name, false);
      if (!legacy) return legacy.error();
      taken = legacy->has_value();
    }
  }
  if (!taken) return {};
  return base::Errorf(std::string(makingBranch ? "a tag" : "a branch") + " named " + base::quote(name) +
                          " exists; a " + (makingBranch ? "branch" : "tag") + " cannot have the same name",
                      base::Code::kAlreadyExists);
}

base::Error Revisions::createBranch(const layout::RepoRef& repo, std::string_view name, std::string_view from,
                                    bool empty, bool overwrite, const std::string& author) {
  // Whatever the outcome, this server asks the store again next time.
  const NameForgetter forgetAfter{*this, repo, name};
  if (auto err = validateRefName(name, "branch")) return err;
  if (auto err = refuseNameOfOtherKind(repo, name, true)) return err;
  std::string target;
  // An empty branch gets a commit of its own without files or parents; otherwise the branch points
  // at the commit that "from" resolves to now, and no new commit is made.
  if (empty) {
    TreeUpdate none(*dirs_, repo, "");
    auto c = writeGitCommit(repo, none, {}, author, "Initial commit", "");
    if (!c) return c.error();
    target = (*c)->id;
  } else {
    auto source = snapshot(repo, from);
    if (!source) return source.error();
    if (auto err = materialize(repo, *source)) return err;
    target = source->commit->id;
  }
  store::WriteOptions opts;
  opts.precondition = store::Precondition::absent();
  if (overwrite) {
    // Overwriting replaces the head whatever it names. Without it the write requires that no head
    // exists, so of two servers creating the branch at once, one is refused.
    opts.precondition = store::Precondition::none();
  } else {
    // A branch of an earlier version exists without a head object.
    auto legacy = legacySnapshot(repo, name, false);
    if (!legacy) return legacy.error();
    if (*legacy)
      return base::Errorf("branch " + base::quote(name) + " already exists", base::Code::kAlreadyExists);
  }
  auto done = bucket_->write(ctx(), keys_.branchHead(repo, name), target, opts);
  if (!done) {
    if (done.error().code() == base::Code::kFailedPrecondition)
      return base::Errorf("branch " + base::quote(name) + " already exists", base::Code::kAlreadyExists);
    return done.error();
  }
  // A tag of the name made meanwhile (on this server or another): the new
  // branch goes again, so that the two never stand side by side.
  if (auto err = refuseNameOfOtherKind(repo, name, true)) {
    // An overwritten branch is left in place, since it may have stood there before this call and
    // removing it would lose more than was added.
    if (!overwrite) (void)bucket_->remove(ctx(), keys_.branchHead(repo, name));
    return err;
  }
  return {};
}

base::Error Revisions::deleteBranch(const layout::RepoRef& repo, std::string_view name) {
  // Whatever the outcome, this server asks the store again next time.
  const NameForgetter forgetAfter{*this, repo, name};
  if (name == kMainBranch)
    return base::Errorf("the default branch cannot be deleted", base::Code::kPermissionDenied);
  if (auto err = catalogue::validateRevision(name)) return err;
  // A pull request's ref is no branch to delete (its head object is read
  // through the same name).
  auto head = pullRequestNumber(name) ? base::Result<std::optional<Head>>(std::optional<Head>())
                                      : readHead(repo, name);
  if (!head) return head.error();
  bool found = false;
  if (*head) {
    if (auto err = bucket_->remove(ctx(), keys_.branchHead(repo, name))) return err;
    found = true;
  }
  // A branch of an earlier version is its record.
  const std::string record = keys_.uploadRecord(repo, name);
  // Both are removed because a branch first made by an earlier version can have both: its record,
  // and a head since its first commit here. With the record left behind, resolveName would fall
  // back to it and the branch would appear again in its old state.
  if (auto meta = bucket_->stat(ctx(), record); meta) {
    if (auto err = bucket_->remove(ctx(), record)) return err;
    found = true;
  } else if (meta.error().code() != base::Code::kNotFound) {
    return meta.error();
  }
  return found ? base::Error() : errRevisionNotFound();
}

base::Error Revisions::createTag(const layout::RepoRef& repo, std::string_view name, std::string_view revision,
                                 std::string_view message) {
  // Whatever the outcome, this server asks the store again next time.
  const NameForgetter forgetAfter{*this, repo, name};
  if (auto err = validateRefName(name, "tag")) return err;
  if (auto err = refuseNameOfOtherKind(repo, name, false)) return err;
  // The revision is resolved now and its commit id stored, so the tag stays on that commit when
  // the branch it was made from moves.
  auto source = snapshot(repo, revision);
  if (!source) return source.error();
  if (auto err = materialize(repo, *source)) return err;
  nlohmann::ordered_json j;
  j["commit"] = source->commit->id;
  j["message"] = std::string(message);
  j["date"] = hubDate(std::chrono::system_clock::now());
  store::WriteOptions opts;
  opts.precondition = store::Precondition::absent();
  // The replace handler puts a substitute character for bytes in the message that are not valid
  // UTF-8; by default nlohmann::json would throw on them.
  auto done = bucket_->write(ctx(), keys_.tag(repo, name),
                             j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), opts);
  if (!done) {
    if (done.error().code() == base::Code::kFailedPrecondition)
      return base::Errorf("tag " + base::quote(name) + " already exists", base::Code::kAlreadyExists);
    return done.error();
  }
  // A branch of the name made meanwhile: the new tag goes again.
  if (auto err = refuseNameOfOtherKind(repo, name, false)) {
    (void)bucket_->remove(ctx(), keys_.tag(repo, name));
    return err;
  }
  return {};
}

base::Error Revisions::deleteTag(const layout::RepoRef& repo, std::string_view name) {
  // Whatever the outcome, this server asks the store again next time.
  const NameForgetter forgetAfter{*this, repo, name};
  if (auto err = catalogue::validateRevision(name)) return err;
  // Read first so that deleting a tag that does not exist is reported as not found.
  auto tag = readTag(repo, name);
  if (!tag) return tag.error();
  if (!*tag) return errRevisionNotFound();
  return bucket_->remove(ctx(), keys_.tag(repo, name));
}

// Creates the head of a pull request at a given commit. The commit is not looked up, so it must be
// stored before. The number must be one that pullRequestNumber accepts, from 1 to 999,999,999,999,
// or the ref could not be read back by its name.
base::Error Revisions::openPullRequest(const layout::RepoRef& repo, uint64_t num, const std::string& commitID) {
  const std::string ref = pullRequestRef(num);
  const NameForgetter forgetAfter{*this, repo, ref};
  store::WriteOptions opts;
  opts.precondition = store::Precondition::absent();
  auto done = bucket_->write(ctx(), keys_.pullRequestHead(repo, num), commitID, opts);
  if (!done) {
    if (done.error().code() == base::Code::kFailedPrecondition)
      return base::Errorf(ref + " already exists", base::Code::kAlreadyExists);
    return done.error();
  }
  return {};
}

base::Error Revisions::removePullRequest(const layout::RepoRef& repo, uint64_t num) {
  const std::string ref = pullRequestRef(num);
  const NameForgetter forgetAfter{*this, repo, ref};
  return bucket_->remove(ctx(), keys_.pullRequestHead(repo, num));
}

// Moves a head from one known commit to another, or reports that it was no longer there. Unlike
// commit(), it does not try again, because the caller's decision rested on "from". Both the id and
// the etag of the read are used: the id tests what the caller expects, the etag that nothing
// changes before the write.
base::Error Revisions::advanceBranch(const layout::RepoRef& repo, std::string_view branch, const std::string& from,
                                     const std::string& to) {
  const NameForgetter forgetAfter{*this, repo, branch};
  auto head = readHead(repo, branch);
  if (!head) return head.error();
  if (!*head || (*head)->commit != from)
    return base::Wrap(errBranchMoved(), base::Errorf(std::string(branch) + " is no longer at " + from));
  store::WriteOptions move;
  move.precondition = store::Precondition::matches((*head)->etag);
  auto moved = bucket_->write(ctx(), headKey(repo, branch), to, move);
  if (moved) return {};
  // A lost answer to a write that landed looks like a refusal: the head
  // says which.
  auto now = readHead(repo, branch);
  // Also true when someone else moved the branch to the same commit, which is the result the
  // caller wanted.
  if (now && *now && (*now)->commit == to) return {};
  if (moved.error().code() == base::Code::kFailedPrecondition)
    return base::Wrap(errBranchMoved(), base::Errorf(std::string(branch) + " moved meanwhile"));
  return moved.error();
}

// Collects the names under three prefixes, reads heads and tags in parallel, and then adds the
// branches that exist only as records of earlier versions. One failed read fails the whole call,
// so a caller does not take a partial list for a complete one.
base::Result<Refs> Revisions::refs(const layout::RepoRef& repo) {
  auto namesUnder = [&](const std::string& prefix) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> names;
    auto listing = bucket_->list(ctx(), store::ListOptions{prefix, true, {}});
    for (;;) {
      auto entry = listing->next();
      if (!entry) return base::Fail(entry.error());
      if (!*entry) return names;
      if (auto name = layout::Keys::nameUnder(prefix, (*entry)->key)) names.push_back(std::move(*name));
    }
  };
  auto branchNames = namesUnder(keys_.branchHeadsPrefix(repo));
  if (!branchNames) return base::Fail(branchNames.error());
  auto tagNames = namesUnder(keys_.tagsPrefix(repo));
  if (!tagNames) return base::Fail(tagNames.error());
  auto prNames = namesUnder(keys_.pullRequestHeadsPrefix(repo));
  if (!prNames) return base::Fail(prNames.error());

  Refs out;
  std::vector<base::Error> errs(branchNames->size() + tagNames->size());
  out.branches.resize(branchNames->size());
  out.tags.resize(tagNames->size());
  base::parallelFor(errs.size(), kRefReadConcurrency, [&](size_t i) {
    if (i < branchNames->size()) {
      const std::string& name = (*branchNames)[i];
      auto head = readHead(repo, name);
      if (!head) errs[i] = head.error();
      else if (*head) out.branches[i] = Ref{name, (*head)->commit, {}};
      return;
    }
    // The indexes run over the branches first and then the tags: with 3 branches, index 3 is tag 0
    // and index 4 is tag 1.
    const size_t t = i - branchNames->size();
    auto tag = readTag(repo, (*tagNames)[t]);
    if (!tag) errs[i] = tag.error();
    else if (*tag) out.tags[t] = std::move(**tag);
  });
  for (const auto& err : errs)
    if (err) return base::Fail(err);
  // A ref deleted between the listing and its read leaves an empty slot, which is removed here.
  std::erase_if(out.branches, [](const Ref& r) { return r.commit.empty(); });
  std::erase_if(out.tags, [](const Ref& r) { return r.commit.empty(); });
  std::vector<uint64_t> prs;
  for (const auto& name : *prNames) {
    const std::string ref = "refs/pr/" + name;
    // Names that are not valid numbers are passed over. Sorting the numbers puts 2 before 10,
    // which sorting the texts would not.
    if (auto num = pullRequestNumber(ref)) prs.push_back(*num);
  }
  std::sort(prs.begin(), prs.end());
  for (uint64_t num : prs) {
    auto head = readHead(repo, pullRequestRef(num));
    if (!head) return base::Fail(head.error());
    if (*head) out.pullRequests.push_back(Ref{pullRequestRef(num), (*head)->commit, {}});
  }

  // Branches of earlier versions (records without a head object; their
  // twin copies under commit ids are no branches).
  std::string lookupType = repo.Type;
  auto legacyNames = legacy_.listRevisionNames(lookupType, repo.ID);
  if (legacyNames && legacyNames->empty() && repo.Type == "models") {
    lookupType = "datasets";
    legacyNames = legacy_.listRevisionNames(lookupType, repo.ID);
  }
  if (!legacyNames) return base::Fail(legacyNames.error());
  for (const auto& name : *legacyNames) {
    if (catalogue::isCommitID(name)) continue;
    // A branch with a head object has been listed already, and its head is newer than the old
    // record, so the record is skipped.
    if (std::any_of(out.branches.begin(), out.branches.end(), [&](const Ref& r) { return r.name == name; })) continue;
    auto legacy = legacySnapshot(repo, name, false);
    if (!legacy) return base::Fail(legacy.error());
    if (*legacy) out.branches.push_back(Ref{name, (*legacy)->commit->id, {}});
  }
  auto byName = [](const Ref& a, const Ref& b) { return a.name < b.name; };
  std::sort(out.branches.begin(), out.branches.end(), byName);
  std::sort(out.tags.begin(), out.tags.end(), byName);
  return out;
}

// Walks from a commit along first parents and returns up to "limit" of them. For the chain C, B, A
// and a limit of 2, the page holds C and B with A as "next"; passing A as "start" then gives A
// alone and an empty "next", which marks the end.
base::Result<HistoryPage> Revisions::history(const layout::RepoRef& repo, std::string_view revision,
                                             std::string_view start, size_t limit) {
  auto head = snapshot(repo, revision);
  if (!head) return base::Fail(head.error());
  std::shared_ptr<const Commit> at = head->commit;
  if (!start.empty() && !base::equalsIgnoreCase(start, at->id)) {
    if (!catalogue::isCommitID(start)) return base::Fail(base::Errorf("invalid cursor", base::Code::kInvalidArgument));
    auto from = commit(repo, base::toLower(start));
    if (!from) return base::Fail(notFoundOr(from.error()));
    at = std::move(*from);
  }
  HistoryPage page;
  while (at) {
    // Tested before adding, so "next" is set only when there really is another commit to show.
    if (page.commits.size() == limit) {
      page.next = at->id;
      break;
    }
    page.commits.push_back(at);
    if (at->parents.empty()) break;
    auto parent = commit(repo, at->parents.front());
    if (!parent) {
      // A parent lost to an interrupted deletion ends the history there.
      if (parent.error().code() == base::Code::kNotFound) break;
      return base::Fail(parent.error());
    }
    at = std::move(*parent);
  }
  return page;
}

// Clears what this server remembers of a repository, both by commit id and by name. The prefix
// ends in "@", so "org/a" does not clear "org/ab" as well.
void Revisions::forget(const layout::RepoRef& repo) {
  const std::string prefix = repo.Type + "/" + repo.ID + "@";
  commits_.eraseWithPrefix(prefix);
  files_.eraseWithPrefix(prefix);
  dirs_->forget(repo);
  names_.eraseWithPrefix(prefix);
}

std::vector<base::CacheStats> Revisions::cacheStats() const {
  return {commits_.stats("commits"), files_.stats("file_lists"), dirs_->stats(), names_.stats("revision_names")};
}

}  // namespace commits
