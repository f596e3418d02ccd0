/*
 * Removes stored objects of custom repositories that nothing reaches and that are older than a
 * grace period, by mark and sweep. run() takes its cut-off from the store's clock; collectRepo
 * then has a Walker follow heads, tags, young commits and keep records into sets of reached names,
 * and sweeps the listed keys against those sets in batches. Outside a dry run, a batch holds a
 * per-repository mark object that writers wait on, and reads new keep records before it removes.
 * Xorbs without references follow once the repositories are done. recount() uses the same walk to
 * rebuild usage figures.
 */
#include "collection/collector.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "cas/records.h"
#include "commits/keeper.h"
#include "commits/model.h"
#include "entities/json.h"
#include "metrics/metrics.h"

namespace collection {

// Returned by Collector::run to a second caller at once; it does not queue behind the run in
// progress.
BASE_DEFINE_ERROR(errCollectionRunning, "a collection is running", base::Code::kFailedPrecondition)

namespace {

// Stored records read whole: commits and keep records are small; a
// directory record holds one directory's entries.
constexpr size_t kMaxCommitBytes = size_t{1} << 20;
constexpr size_t kMaxDirBytes = size_t{64} << 20;
constexpr size_t kMaxKeepBytes = size_t{16} << 20;
// 1 GiB, far above the other limits, because one file list names the files of a whole commit. It
// bounds the streaming decoder in walkFileList, not a read into one buffer.
constexpr size_t kMaxFileListBytes = size_t{1} << 30;
constexpr size_t kMaxXetRecordBytes = size_t{16} << 20;
// Limits only the errors copied into the summary. Later ones still reach the log, and the run's
// outcome needs just one entry to count as "errors".
constexpr size_t kMaxErrors = 16;

// Keys can go between a listing and the read that follows, so most readers here take "not found"
// as nothing to do and pass other errors on, which ends the work on that repository.
bool isNotFound(const base::Error& e) { return e.code() == base::Code::kNotFound; }

// An absent field and one that is not a string both give "", so callers test for empty alone and a
// badly typed field counts as missing.
std::string member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The kinds of keys below a repository's prefix a collection removes, in
// the order they are swept: what names comes before what it names.
enum class Kind {
  kCommit,      // commits/ID.json
  kDir,         // dirs/XID.json
  kGitObject,   // git/objects/OID
  kFileList,    // trees/ID.json
  kBlob,        // git/blobs/OID
  kContent,     // objects/SHA256
  kXetFile,     // xet/files/XETHASH
  kXetSha256,   // xet/sha256/SHA256
  kClaim,       // xet/claims/SHA256/BY/XETHASH
  kShard,       // xet/shards/SHA256
  kXorb,        // xet/xorbs/XORBHASH (released through cas::Store)
  kKeep,        // kept/NAME.json (old ones only)
};

struct KindPrefix {
  Kind kind;
  std::string prefix;
  bool json;  // names end in ".json", which is not part of the name
};

// The order of this list is the order of removal: collectRepo finishes the batches of one entry
// before it starts the next. A new kind belongs before whatever its records name; Xet files, for
// example, stand before the xorbs their terms point to.
std::vector<KindPrefix> sweepOrder(const layout::Keys& k, const layout::RepoRef& r) {
  return {{Kind::kCommit, k.commitsPrefix(r), true},      {Kind::kDir, k.dirRecordsPrefix(r), true},
          {Kind::kGitObject, k.gitObjectsPrefix(r), false}, {Kind::kFileList, k.commitFilesPrefix(r), true},
          {Kind::kBlob, k.gitBlobsPrefix(r), false},       {Kind::kContent, k.contentPrefix(r), false},
          {Kind::kXetFile, k.xetFilesPrefix(r), false},    {Kind::kXetSha256, k.xetSha256Prefix(r), false},
          {Kind::kClaim, k.xetClaimsRoot(r), false},       {Kind::kShard, k.xetShardsPrefix(r), false},
          {Kind::kXorb, k.xetRepoXorbsPrefix(r), false},   {Kind::kKeep, k.keptPrefix(r), true}};
}

// The name below the kind's prefix, or nothing when the key does not fit, which makes callers
// ignore the key. With json set, "abc.json" gives "abc", while "abc" and a bare ".json" (5
// characters, so no name is left) give nothing.
std::optional<std::string> nameOf(const KindPrefix& kp, std::string_view key) {
  auto name = layout::Keys::nameUnder(kp.prefix, key);
  if (!name) return std::nullopt;
  if (kp.json) {
    if (!name->ends_with(".json") || name->size() == 5) return std::nullopt;
    name->resize(name->size() - 5);
  }
  return name;
}

// Every key a listing gives, until `visit` fails.
base::Error eachListed(store::Bucket& bucket, const base::Context& ctx, const std::string& prefix,
                       const std::function<base::Error(const store::Listed&)>& visit) {
  auto listing = bucket.list(ctx, store::ListOptions{prefix, true, {}});
  for (;;) {
    // Three outcomes are folded together here: a failed listing, the end of the listing (an empty
    // optional), and an entry. Only the end counts as success, so a listing that breaks off cannot
    // pass for a complete one.
    auto entry = listing->next();
    if (!entry) return entry.error();
    if (!*entry) return {};
    if (auto err = visit(**entry)) return err;
  }
}

// Removes a key for good: the object, or on a versioned bucket every
// version of it (so the bytes are given back).
base::Error removeForGood(store::Bucket& bucket, const base::Context& ctx, const std::string& key,
                          const std::string& versionId) {
  // An empty version id is taken as the sign of a bucket without versions, where a plain remove is
  // enough. Callers pass the versionId a stat just gave them.
  if (versionId.empty()) return bucket.remove(ctx, key);
  // The versions are gathered before the first is removed, so the listing is not read while its
  // own entries disappear. A failure half way leaves the remaining versions stored.
  std::vector<store::Version> versions;
  auto listing = bucket.listKeyVersions(ctx, key, 100);
  for (;;) {
    auto v = listing->next();
    if (!v) return v.error();
    if (!*v) break;
    versions.push_back(std::move(**v));
  }
  for (const auto& v : versions)
    if (auto err = bucket.removeVersion(ctx, v)) return err;
  return {};
}

metrics::Registry& reg() { return metrics::Registry::global(); }

}  // namespace

// --- the walk ---

Walker::Walker(store::Bucket& bucket, const layout::Keys& keys, layout::RepoRef repo, const base::Context& ctx)
    : bucket_(bucket), keys_(keys), repo_(std::move(repo)), ctx_(ctx) {}

// Marks a commit and its whole history. An explicit stack takes the place of recursion, so a long
// history cannot exhaust the call stack, and the set insert stops commits shared by several heads
// from being read twice. Ids are lower-cased here because the sweep looks them up in lower case.
base::Error Walker::commit(const std::string& start) {
  std::vector<std::string> todo{base::toLower(start)};
  while (!todo.empty()) {
    const std::string id = std::move(todo.back());
    todo.pop_back();
    if (!reach_.commits.insert(id).second) continue;
    // A commit of the git layout is also a git object of the same id.
    reach_.gitObjects.insert(id);
    auto blob = bucket_.read(ctx_, keys_.commit(repo_, id), kMaxCommitBytes);
    if (!blob) {
      // The id is already marked, so a file list stored under it is still kept, but neither that
      // list nor any parent can be followed from here.
      if (isNotFound(blob.error())) continue;
      return blob.error();
    }
    auto doc = entities::unmarshal(blob->bytes);
    // A commit that cannot be read might name anything, so the walk fails instead of going on with
    // too small a set, which would let the sweep remove what this commit holds.
    if (!doc || !doc->is_object())
      return base::Errorf("commit " + id + " of " + repo_.str() + " does not decode", base::Code::kInternal);
    if (auto parents = doc->find("parents"); parents != doc->end() && parents->is_array())
      for (const auto& p : *parents)
        if (p.is_string()) todo.push_back(base::toLower(p.get<std::string>()));
    const std::string tree = member(*doc, "tree");
    if (!tree.empty()) reach_.gitObjects.insert(tree);
    const std::string dir = member(*doc, "dir");
    // A commit of the git layout names its root directory; one of today's
    // layout (and of earlier versions) has its file list.
    base::Error err = dir.empty() ? walkFileList(id) : walkDir(dir);
    if (err) return err;
  }
  return {};
}

// Marks what a commit's file list names, both plain contents and Xet files. A missing list is not
// an error, and it may show at the open or only while decoding, so both places check for it.
base::Error Walker::walkFileList(const std::string& id) {
  auto stream = bucket_.open(ctx_, keys_.commitFiles(repo_, id));
  if (!stream) return isNotFound(stream.error()) ? base::Error() : stream.error();
  auto files = commits::decodeManifest(**stream, kMaxFileListBytes);
  if (!files) return isNotFound(files.error()) ? base::Error() : files.error();
  for (const auto& e : *files) {
    if (!e.sha256.empty()) reach_.contents.insert(base::toLower(e.sha256));
    if (!e.xet.empty())
      if (auto err = xetFile(base::toLower(e.xet))) return err;
  }
  return {};
}

// Marks a tree of directory records, again with a stack. An entry with a "dir" field is a
// subdirectory: its oid is a git object and its record is walked in turn. Other entries are files,
// whose oid is a blob and which may also name a content and a Xet file.
base::Error Walker::walkDir(const std::string& root) {
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    const std::string xid = std::move(todo.back());
    todo.pop_back();
    // Directories unchanged between commits are one record: read once.
    if (!reach_.dirs.insert(xid).second) continue;
    auto blob = bucket_.read(ctx_, keys_.directory(repo_, xid), kMaxDirBytes);
    if (!blob) {
      if (isNotFound(blob.error())) continue;
      return blob.error();
    }
    auto doc = entities::unmarshal(blob->bytes);
    // Fails for the same reason as an undecodable commit: the subdirectories and files below would
    // go unmarked.
    if (!doc || !doc->is_object())
      return base::Errorf("directory record " + xid + " of " + repo_.str() + " does not decode",
                          base::Code::kInternal);
    if (const std::string tree = member(*doc, "tree"); !tree.empty()) reach_.gitObjects.insert(tree);
    auto entries = doc->find("entries");
    if (entries == doc->end() || !entries->is_array()) continue;
    for (const auto& e : *entries) {
      if (!e.is_object()) continue;
      const std::string oid = member(e, "oid");
      if (const std::string sub = member(e, "dir"); !sub.empty()) {
        if (!oid.empty()) reach_.gitObjects.insert(oid);
        todo.push_back(sub);
        continue;
      }
      if (!oid.empty()) reach_.blobs.insert(oid);
      if (const std::string sha = member(e, "sha256"); !sha.empty()) reach_.contents.insert(base::toLower(sha));
      if (const std::string x = member(e, "xet"); !x.empty())
        if (auto err = xetFile(base::toLower(x))) return err;
    }
  }
  return {};
}

// Marks the file but leaves its record unread until finish(), so that records are fetched in
// parallel instead of one by one. xetRead_ remembers what was queued, so a file named by many
// commits is read once, even over several finish() calls.
base::Error Walker::xetFile(const std::string& hash) {
  reach_.xetFiles.insert(hash);
  if (xetRead_.insert(hash).second) xetPending_.push_back(hash);
  return {};
}

// Has to follow the last xetFile() call before reach().xorbs is used, or the xorbs of queued files
// look unreachable. It may be called again, and then reads only files queued since. After an error
// the queue is already emptied, so the walk must be given up, not resumed.
base::Error Walker::finish() {
  // The Xet file records, read 16 at a time: their xorbs.
  std::vector<std::string> pending = std::move(xetPending_);
  xetPending_.clear();
  // One list per file, so the parallel readers write to separate elements and need no lock. The
  // shared set is filled below, once they have ended.
  std::vector<std::vector<std::string>> xorbs(pending.size());
  auto err = base::firstFailure(pending.size(), 16, [&](size_t i) -> base::Error {
    auto blob = bucket_.read(ctx_, keys_.xetFile(repo_, pending[i]), kMaxXetRecordBytes);
    if (!blob) return isNotFound(blob.error()) ? base::Error() : blob.error();
    auto rec = cas::decodeFile(blob->bytes);
    if (!rec)
      return base::Errorf("xet file " + pending[i] + " of " + repo_.str() + " does not decode", base::Code::kInternal);
    for (const auto& t : rec->terms) xorbs[i].push_back(t.xorb.hex());
    return {};
  });
  for (auto& list : xorbs)
    for (auto& x : list) reach_.xorbs.insert(std::move(x));
  return err;
}

// --- a run ---

Collector::Collector(Deps deps, Options opts) : d_(std::move(deps)), opts_(std::move(opts)) {}

// Asks the store for its time: writes an empty object under a fresh name, reads its modification
// date and removes it. Key ages come from the same clock, so a server whose own clock is wrong
// does not shift the cut-off.
base::Result<base::TimePoint> Collector::storeNow(const base::Context& ctx) {
  const std::string key = d_.keys.gcClock(base::uuidV4());
  if (auto w = d_.bucket->write(ctx, key, ""); !w) return base::Fail(w.error());
  // The result is checked only after the removal, so the probe object is cleaned up even when the
  // stat fails.
  auto meta = d_.bucket->stat(ctx, key);
  (void)removeForGood(*d_.bucket, ctx, key, meta ? meta->versionId : std::string());
  if (!meta) return base::Fail(meta.error());
  return meta->lastModified;
}

namespace {

// A key found unreachable and old: removed in a batch unless marked since.
struct Candidate {
  Kind kind;
  // The form compared with the reach sets: lower-cased, except for claims, which keep theirs. key
  // stays exactly as listed, since the store must be asked for that spelling.
  std::string name;
  std::string key;
  int64_t size = 0;
};

// Why the order: a writer that names an old commit (a branch at it) or an
// old directory record checks, after waiting out a batch, that it is still
// stored, not everything below it. Batches that removed a parent and left
// its child would let a writer find the child and name a history with a
// hole; removing what names before what is named, a commit or directory
// still stored always has everything below it (its batch keeps it with
// what it reaches once a writer's keep record names it). Within one batch
// the order does not matter: a writer checks only after the batch ended.
base::Error orderReferrersFirst(store::Bucket& bucket, const base::Context& ctx, size_t concurrency,
                                std::vector<Candidate>& garbage) {
  // With fewer than two candidates there is nothing to order, which also saves reading the record.
  if (garbage.size() < 2) return {};
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < garbage.size(); ++i) index.emplace(garbage[i].name, i);
  // What each names among the others.
  std::vector<std::vector<size_t>> names(garbage.size());
  // Reads each candidate again for the names it holds. Names outside the candidate list are
  // dropped, since they are not about to be removed, and so is a record naming itself, which could
  // otherwise never become ready. Each worker fills only names[i].
  auto err = base::firstFailure(garbage.size(), concurrency, [&](size_t i) -> base::Error {
    const Candidate& c = garbage[i];
    auto blob = bucket.read(ctx, c.key, c.kind == Kind::kCommit ? kMaxCommitBytes : kMaxDirBytes);
    if (!blob) return isNotFound(blob.error()) ? base::Error() : blob.error();
    auto doc = entities::unmarshal(blob->bytes);
    if (!doc || !doc->is_object()) return {};  // names nothing it can be read to name
    auto add = [&](const std::string& name) {
      if (auto it = index.find(base::toLower(name)); it != index.end() && it->second != i)
        names[i].push_back(it->second);
    };
    if (c.kind == Kind::kCommit) {
      if (auto parents = doc->find("parents"); parents != doc->end() && parents->is_array())
        for (const auto& p : *parents)
          if (p.is_string()) add(p.get<std::string>());
    } else if (auto entries = doc->find("entries"); entries != doc->end() && entries->is_array()) {
      for (const auto& e : *entries)
        if (e.is_object())
          if (const std::string sub = member(e, "dir"); !sub.empty()) add(sub);
    }
    return {};
  });
  if (err) return err;
  // Kahn's order over "names": first what nothing among them names.
  std::vector<size_t> namedBy(garbage.size(), 0);
  for (const auto& list : names)
    for (size_t j : list) ++namedBy[j];
  std::vector<size_t> order, ready;
  for (size_t i = 0; i < garbage.size(); ++i)
    if (namedBy[i] == 0) ready.push_back(i);
  // For a chain where c3 names c2 and c2 names c1, the counts are c3=0, c2=1, c1=1. c3 is placed
  // first, which brings c2 to 0, then c1, giving c3, c2, c1. In batches of two, c3 and c2 go first
  // and c1 later, so c2 is not left stored without its parent.
  while (!ready.empty()) {
    const size_t i = ready.back();
    ready.pop_back();
    order.push_back(i);
    for (size_t j : names[i])
      if (--namedBy[j] == 0) ready.push_back(j);
  }
  // A cycle (records that do not decode as they should) goes last.
  std::vector<char> placed(garbage.size(), 0);
  for (size_t i : order) placed[i] = 1;
  for (size_t i = 0; i < garbage.size(); ++i)
    if (!placed[i]) order.push_back(i);
  std::vector<Candidate> out;
  out.reserve(garbage.size());
  for (size_t i : order) out.push_back(std::move(garbage[i]));
  garbage = std::move(out);
  return {};
}

}  // namespace

// Collects one repository and adds to the run's shared summary. The mark phase must complete
// without error before anything is swept, because the sweep trusts the reach sets to be whole; an
// early return there leaves the repository untouched.
base::Error Collector::collectRepo(const base::Context& ctx, const layout::RepoRef& repo, base::TimePoint cutoff,
                                   bool dryRun, Summary& sum) {
  store::Bucket& bucket = *d_.bucket;
  const layout::Keys& keys = d_.keys;
  Walker walk(bucket, keys, repo, ctx);
  std::unordered_set<std::string> keepsSeen;

  // What keep records younger than the cut-off name, not read before.
  auto readKeeps = [&]() -> base::Error {
    std::vector<std::string> fresh;
    auto err = eachListed(bucket, ctx, keys.keptPrefix(repo), [&](const store::Listed& l) -> base::Error {
      if (l.lastModified >= cutoff && keepsSeen.insert(l.key).second) fresh.push_back(l.key);
      return {};
    });
    if (err) return err;
    // The keys were gathered first, and their records are read only once the listing has ended.
    for (const auto& key : fresh) {
      auto blob = bucket.read(ctx, key, kMaxKeepBytes);
      if (!blob) {
        if (isNotFound(blob.error())) continue;
        return blob.error();
      }
      auto rec = commits::decodeKeep(blob->bytes);
      if (!rec) {
        TLOG("collection: " + key + " skipped: " + rec.error().text());
        continue;
      }
      for (const auto& c : rec->commits)
        if (auto e = walk.commit(c)) return e;
      for (const auto& d : rec->dirs)
        if (auto e = walk.dir(d)) return e;
      for (const auto& s : rec->contents) {
        walk.content(s);
        // Its Xet record names the file the content was registered as.
        auto x = bucket.read(ctx, keys.xetSha256(repo, s), 1024);
        if (x) {
          if (auto e = walk.xetFile(base::toLower(base::trimSpace(x->bytes)))) return e;
        } else if (!isNotFound(x.error())) {
          return x.error();
        }
      }
    }
    return walk.finish();
  };

  // --- mark ---
  for (const auto& prefix : {keys.branchHeadsPrefix(repo), keys.pullRequestHeadsPrefix(repo)}) {
    std::vector<std::string> heads;
    if (auto err = eachListed(bucket, ctx, prefix, [&](const store::Listed& l) -> base::Error {
          heads.push_back(l.key);
          return {};
        }))
      return err;
    for (const auto& key : heads) {
      auto blob = bucket.read(ctx, key, 1024);
      if (!blob) {
        if (isNotFound(blob.error())) continue;
        return blob.error();
      }
      if (auto err = walk.commit(std::string(base::trimSpace(blob->bytes)))) return err;
    }
  }
  {
    std::vector<std::string> tags;
    if (auto err = eachListed(bucket, ctx, keys.tagsPrefix(repo), [&](const store::Listed& l) -> base::Error {
          tags.push_back(l.key);
          return {};
        }))
      return err;
    for (const auto& key : tags) {
      auto blob = bucket.read(ctx, key, 64 * 1024);
      if (!blob) {
        if (isNotFound(blob.error())) continue;
        return blob.error();
      }
      auto doc = entities::unmarshal(blob->bytes);
      // An unreadable tag stops this repository: its commit is unknown, and sweeping on could
      // remove it.
      if (!doc || !doc->is_object()) return base::Errorf("tag " + key + " does not decode", base::Code::kInternal);
      if (auto err = walk.commit(member(*doc, "commit"))) return err;
    }
  }
  // Commits younger than the cut-off: being written (their head moves
  // after them), or just landed.
  {
    std::vector<std::string> young;
    const KindPrefix commitsKind{Kind::kCommit, keys.commitsPrefix(repo), true};
    if (auto err = eachListed(bucket, ctx, commitsKind.prefix, [&](const store::Listed& l) -> base::Error {
          // A young commit is used as a starting point, not merely spared, so old parents and old
          // contents it names are marked as well. Without that, reusing old content in a new
          // commit would not protect the content until its head moved.
          if (l.lastModified >= cutoff)
            if (auto id = nameOf(commitsKind, l.key)) young.push_back(*id);
          return {};
        }))
      return err;
    for (const auto& id : young)
      if (auto err = walk.commit(id)) return err;
  }
  if (auto err = readKeeps()) return err;
  // The Xet records of reached content name their files; young records,
  // claims and files are a registration whose commit is still to come.
  {
    // Runs after heads, tags and keep records, because the test below asks whether a content is
    // already reached. Run earlier, it would pass over the old Xet records of contents marked
    // later.
    std::vector<std::pair<std::string, std::string>> shaRecords;  // sha, key
    const KindPrefix shaKind{Kind::kXetSha256, keys.xetSha256Prefix(repo), false};
    if (auto err = eachListed(bucket, ctx, shaKind.prefix, [&](const store::Listed& l) -> base::Error {
          auto sha = nameOf(shaKind, l.key);
          if (sha && (l.lastModified >= cutoff || walk.reach().contents.contains(*sha)))
            shaRecords.emplace_back(*sha, l.key);
          return {};
        }))
      return err;
    for (const auto& [sha, key] : shaRecords) {
      auto blob = bucket.read(ctx, key, 1024);
      if (!blob) {
        if (isNotFound(blob.error())) continue;
        return blob.error();
      }
      // Matters for the young records: their content may not be named by any commit yet, and the
      // content and the record itself are both judged by this set.
      walk.content(sha);
      if (auto err = walk.xetFile(base::toLower(base::trimSpace(blob->bytes)))) return err;
    }
    std::vector<std::string> files;
    const KindPrefix claimKind{Kind::kClaim, keys.xetClaimsRoot(repo), false};
    if (auto err = eachListed(bucket, ctx, claimKind.prefix, [&](const store::Listed& l) -> base::Error {
          auto name = nameOf(claimKind, l.key);
          if (!name) return {};
          // A claim's name has the form SHA256/BY/XETHASH, so "aa/bb/cc" gives the content "aa"
          // from before the first slash and the file "cc" from after the last.
          const std::string sha = name->substr(0, name->find('/'));
          if (l.lastModified >= cutoff || walk.reach().contents.contains(sha))
            files.push_back(name->substr(name->rfind('/') + 1));
          return {};
        }))
      return err;
    const KindPrefix fileKind{Kind::kXetFile, keys.xetFilesPrefix(repo), false};
    if (auto err = eachListed(bucket, ctx, fileKind.prefix, [&](const store::Listed& l) -> base::Error {
          if (l.lastModified >= cutoff)
            if (auto name = nameOf(fileKind, l.key)) files.push_back(*name);
          return {};
        }))
      return err;
    for (const auto& f : files)
      if (auto err = walk.xetFile(base::toLower(f))) return err;
  }
  // Reads the Xet files queued since readKeeps ran. The xorb test of the sweep is incomplete
  // without this call.
  if (auto err = walk.finish()) return err;

  // --- sweep ---
  auto marked = [&](const Candidate& c) -> bool {
    const Reach& r = walk.reach();
    switch (c.kind) {
      case Kind::kCommit:
      case Kind::kFileList: return r.commits.contains(c.name);
      case Kind::kDir: return r.dirs.contains(c.name);
      case Kind::kGitObject: return r.gitObjects.contains(c.name);
      case Kind::kBlob: return r.blobs.contains(c.name);
      case Kind::kContent:
      case Kind::kXetSha256: return r.contents.contains(c.name);
      case Kind::kXetFile: return r.xetFiles.contains(c.name);
      case Kind::kClaim: return r.contents.contains(c.name.substr(0, c.name.find('/')));
      case Kind::kShard:
        // A shard as uploaded only makes registering it again a no-op;
        // nothing reads it otherwise. Once old it goes, so that registering
        // it again writes its files' records anew (some may be gone).
        return false;
      case Kind::kXorb: return r.xorbs.contains(c.name);
      case Kind::kKeep: return false;
    }
    return false;
  };

  // Set when the mark belongs to another server or this one was too slow. Later batches and kinds
  // are then passed over, since this server may no longer remove anything here.
  bool stopped = false;
  std::vector<std::string> uncountable;  // contents whose object or Xet record went
  // Removes one batch in a fixed order: take the mark, read new keep records, check each key
  // again, remove, drop the mark. Reading keeps before taking the mark would miss a writer that
  // slipped in between. The batch is emptied on success so the caller can fill it again.
  auto sweepBatch = [&](std::vector<Candidate>& batch) -> base::Error {
    if (batch.empty() || stopped) return {};
    // A dry run writes no mark and does not repeat the date checks. Xorbs are still put to
    // releaseUnused with its dry-run flag, because whether a reference can be released is decided
    // there.
    if (dryRun) {
      for (const auto& c : batch) {
        if (c.kind == Kind::kXorb) {
          auto rel = d_.xet->releaseUnused(ctx, repo, *xet::Hash::parse(c.name), cutoff, true);
          if (!rel) return rel.error();
          if (!rel->released) {
            ++sum.kept.objects;
            continue;
          }
          ++sum.xorbsReleased;
        }
        ++sum.removed.objects;
        sum.removed.bytes += c.size;
      }
      batch.clear();
      return {};
    }
    // The repository's mark: writers that name what exists wait for it.
    const std::string mark = keys.collecting(repo);
    store::WriteOptions once;
    // The write succeeds only if no mark exists, so of two servers starting together one gets the
    // mark and the other sees kFailedPrecondition.
    once.precondition = store::Precondition::absent();
    // Taken before the write, so the age computed from it later is, if anything, too long and the
    // time check below errs towards giving up early.
    const auto markedAt = std::chrono::system_clock::now();
    once.metadata[commits::kCollectingSince] = std::to_string(unixSeconds(markedAt));
    auto made = bucket.write(ctx, mark, "", once);
    if (!made) {
      if (made.error().code() != base::Code::kFailedPrecondition) return made.error();
      auto meta = bucket.stat(ctx, mark);
      long long since = 0;
      if (meta)
        if (auto it = meta->metadata.find(commits::kCollectingSince); it != meta->metadata.end())
          since = std::atoll(it->second.c_str());
      // When the mark cannot be read it is treated as held, the cautious choice. Otherwise its
      // recorded start decides; since stays 0 if the mark carries no time. Stepping aside is not
      // an error: the batch counts as kept and the repository as skipped.
      if (!meta || commits::markAlive(since)) {
        // Another server collects this repository now.
        stopped = true;
        ++sum.skipped;
        for (const auto& c : batch) {
          ++sum.kept.objects;
          sum.kept.bytes += c.size;
        }
        batch.clear();
        return {};
      }
      // A mark no longer alive was left by a run that did not finish. It is overwritten without
      // the precondition, which would fail again, and with this run's start time.
      store::WriteOptions over;
      over.metadata = once.metadata;
      if (auto again = bucket.write(ctx, mark, "", over); !again) return again.error();
    }
    // Declared only once the mark is ours, so the early return above leaves another server's mark
    // in place. From here on the destructor drops the mark on each way out, after the parallel
    // removals have ended.
    struct Unmark {
      store::Bucket& b;
      const base::Context& ctx;
      std::string key;
      ~Unmark() {
        auto meta = b.stat(ctx, key);
        if (auto err = removeForGood(b, ctx, key, meta ? meta->versionId : std::string()))
          TLOG("collection: mark " + key + " left (stale in " + std::to_string(commits::kCollectingStale.count()) +
               " s): " + err.text());
      }
    } unmark{bucket, ctx, mark};
    // What writers said since the walk began.
    if (auto err = readKeeps()) return err;
    // Each key's date again: one written since (content uploaded again, a
    // xorb reference used) stays.
    std::vector<std::string> versions(batch.size());
    // char instead of bool: std::vector<bool> packs its elements into shared bytes, and parallel
    // workers writing neighbouring elements would race.
    std::vector<char> remove(batch.size(), 0);
    std::vector<base::Error> errs(batch.size());
    base::parallelFor(batch.size(), opts_.concurrency, [&](size_t i) {
      const Candidate& c = batch[i];
      // Xorbs skip the date check here because releaseUnused is given the cut-off itself. The
      // workers only read the walker's sets, which no longer change once readKeeps has returned.
      if (marked(c) || c.kind == Kind::kXorb) {
        remove[i] = c.kind == Kind::kXorb && !marked(c);
        return;
      }
      auto meta = bucket.stat(ctx, c.key);
      if (!meta) {
        // A key that has gone meanwhile is no error; it is simply not selected for removal.
        if (!isNotFound(meta.error())) errs[i] = meta.error();
        return;
      }
      if (meta->lastModified >= cutoff) return;
      versions[i] = meta->versionId;
      remove[i] = 1;
    });
    // One failed check gives up the batch while nothing of it has been removed.
    for (auto& e : errs)
      if (e) return e;
    // Called with the mark held and the checks done, just before the first removal. Time spent in
    // it counts towards the limit checked next.
    if (opts_.beforeRemovals) {
      std::vector<std::string> batchKeys;
      for (const auto& c : batch) batchKeys.push_back(c.key);
      opts_.beforeRemovals(repo, batchKeys);
    }
    // Half the stale time is the limit for the preparation, which leaves the other half for the
    // removals. With a stale time of 600 s, for example, a batch that needed more than 300 s to
    // get here removes nothing.
    if (std::chrono::system_clock::now() - markedAt > commits::kCollectingStale / 2) {
      // Writers may soon take the mark for a dead one.
      stopped = true;
      return base::Errorf("collection of " + repo.str() + " too slow for its mark; left for the next run",
                          base::Code::kDeadlineExceeded);
    }
    // Separate from remove, which is only the intention: a removal may fail, and releaseUnused may
    // decline. The summary and the usage figures follow what really went.
    std::vector<char> removed(batch.size(), 0);
    std::vector<int64_t> freed(batch.size(), 0);
    base::parallelFor(batch.size(), opts_.concurrency, [&](size_t i) {
      if (!remove[i]) return;
      const Candidate& c = batch[i];
      if (c.kind == Kind::kXorb) {
        auto hash = xet::Hash::parse(c.name);
        auto rel = d_.xet->releaseUnused(ctx, repo, *hash, cutoff, false);
        if (!rel) return void(errs[i] = rel.error());
        if (!rel->released) return;
        removed[i] = 1;
        // freed doubles as a flag that the xorb itself went, not just this repository's reference.
        // If its size is reported as 0, -1 is stored to keep the flag set; the tally below then
        // adds one object and max(0, -1) = 0 bytes.
        if (rel->xorbRemoved) freed[i] = rel->bytes ? rel->bytes : -1;
        return;
      }
      if (auto err = removeForGood(bucket, ctx, c.key, versions[i])) return void(errs[i] = err);
      removed[i] = 1;
    });
    // Tallied on one thread after the workers ended, and before their errors are returned, so a
    // batch that failed in part still reports what it removed.
    for (size_t i = 0; i < batch.size(); ++i) {
      const Candidate& c = batch[i];
      if (removed[i]) {
        ++sum.removed.objects;
        sum.removed.bytes += c.size;
        if (c.kind == Kind::kXorb) {
          ++sum.xorbsReleased;
          if (freed[i]) {
            ++sum.xorbsRemoved.objects;
            sum.xorbsRemoved.bytes += std::max<int64_t>(0, freed[i]);
          }
        }
        // A content can be held as an object, as a Xet record or both, so losing one does not yet
        // mean it is gone. The names are gathered here and settled after the sweep.
        if (c.kind == Kind::kContent || c.kind == Kind::kXetSha256) uncountable.push_back(c.name);
        reg().counter("tessary_gc_removed_objects_total", "Objects collections removed.").add();
        reg().counter("tessary_gc_removed_bytes_total", "Bytes collections removed.").add(static_cast<uint64_t>(c.size));
      } else {
        ++sum.kept.objects;
        sum.kept.bytes += c.size;
      }
    }
    batch.clear();
    for (auto& e : errs)
      if (e) return e;
    return {};
  };

  // However the sweep ends, this server forgets what it cached of
  // removed commits.
  struct Forget {
    const Deps& d;
    const layout::RepoRef& repo;
    const Summary& sum;
    // The summary runs over all repositories, so only a rise above the count at entry shows that
    // this one lost something.
    const int64_t before;
    ~Forget() {
      if (d.removedFrom && sum.removed.objects > before) d.removedFrom(repo);
    }
  } forget{d_, repo, sum, sum.removed.objects};
  std::vector<Candidate> batch;
  for (const auto& kp : sweepOrder(keys, repo)) {
    if (stopped) break;
    // Without a Xet store, references cannot be released, so they are left out of the sweep and of
    // the tallies.
    if (kp.kind == Kind::kXorb && !d_.xet) continue;
    // Each kind's batches end before the next kind's begin, so a commit
    // is removed before anything it names.
    if (auto err = sweepBatch(batch)) return err;
    // Commits name their parents, directory records their subdirectories:
    // those are removed in an order where whatever names one goes before
    // it (see orderReferrersFirst), so they are gathered first.
    const bool ordered = kp.kind == Kind::kCommit || kp.kind == Kind::kDir;
    std::vector<Candidate> gathered;
    auto err = eachListed(bucket, ctx, kp.prefix, [&](const store::Listed& l) -> base::Error {
      // Returning success lets the listing run out quietly; an error here would be reported as a
      // failure of the repository.
      if (stopped) return {};
      auto name = nameOf(kp, l.key);
      if (!name) return {};
      // Names that are not xorb hashes are ignored altogether, which is why sweepBatch may use the
      // parsed hash without checking it.
      if (kp.kind == Kind::kXorb && !xet::Hash::parse(*name)) return {};
      ++sum.found.objects;
      sum.found.bytes += l.size;
      Candidate c{kp.kind, kp.kind == Kind::kClaim ? *name : base::toLower(*name), l.key, l.size};
      // A first filter on the listing's own dates, which costs no further request. Keys that pass
      // are only candidates; sweepBatch checks most of them again under the mark.
      if (l.lastModified >= cutoff || marked(c)) {
        ++sum.kept.objects;
        sum.kept.bytes += l.size;
        return {};
      }
      if (ordered) {
        gathered.push_back(std::move(c));
        return {};
      }
      batch.push_back(std::move(c));
      if (batch.size() >= opts_.batch) return sweepBatch(batch);
      return {};
    });
    if (err) return err;
    if (!ordered) continue;
    // Commits and directories need the whole list before the order is known, so these two kinds
    // are held in memory, while the others go out batch by batch during the listing.
    if (auto e = orderReferrersFirst(bucket, ctx, opts_.concurrency, gathered)) return e;
    for (auto& c : gathered) {
      batch.push_back(std::move(c));
      if (batch.size() >= opts_.batch)
        if (auto e = sweepBatch(batch)) return e;
    }
  }
  // Sweeps the last, partly filled batch.
  if (auto err = sweepBatch(batch)) return err;

  // Usage: content no longer held at all is taken off the record.
  if (d_.accounting && !uncountable.empty()) {
    // A content that lost both its object and its Xet record stands in the list twice. Sorting and
    // removing duplicates makes sure it is taken off the usage once.
    std::sort(uncountable.begin(), uncountable.end());
    uncountable.erase(std::unique(uncountable.begin(), uncountable.end()), uncountable.end());
    for (const auto& sha : uncountable) {
      auto object = bucket.stat(ctx, keys.content(repo, sha));
      auto record = bucket.stat(ctx, keys.xetSha256(repo, sha));
      // Uncounts only when both lookups clearly say "not found". If one of them failed for another
      // reason the content may still be held, so its usage stays as it is.
      if (object || record || !isNotFound(object.error()) || !isNotFound(record.error())) continue;
      if (auto err = d_.accounting->uncount(repo, sha))
        TLOG("collection: usage of " + repo.str() + " not updated for " + sha + ": " + err.text());
    }
  }
  return {};
}

// Removes old xorbs that no repository refers to. It relies on both listings coming in the same
// hash order: for xorbs a, b, d and references to b and c, a meets b and is an orphan, b matches
// and stays, and d runs past c to the end and is an orphan.
base::Error Collector::collectOrphanXorbs(const base::Context& ctx, base::TimePoint cutoff, bool dryRun,
                                          Summary& sum) {
  // Two listings in key order, walked side by side: xorbs and the
  // references of every repository (xet/refs/H/type/id), so nothing but
  // the current xorb is held.
  const std::string xorbsRoot = d_.keys.xetXorbsRoot();
  const std::string refsRoot = d_.keys.xetRefsRoot();
  auto refs = d_.bucket->list(ctx, store::ListOptions{refsRoot, true, {}});
  std::optional<std::string> refHash;  // of the reference read last
  bool refsDone = false;
  auto advanceRefs = [&](const std::string& upTo) -> base::Error {
    // Reads on until the current reference is at or beyond the xorb asked for, and does not go
    // back, so it must be called with rising names. Several references to one hash are passed over
    // one after another.
    while (!refsDone && (!refHash || *refHash < upTo)) {
      auto r = refs->next();
      if (!r) return r.error();
      if (!*r) {
        refsDone = true;
        // Cleared so that the last reference read is not compared with xorbs that come after the
        // end of the list.
        refHash.reset();
        break;
      }
      auto name = layout::Keys::nameUnder(refsRoot, (*r)->key);
      if (name) refHash = name->substr(0, name->find('/'));
    }
    return {};
  };
  return eachListed(*d_.bucket, ctx, xorbsRoot, [&](const store::Listed& l) -> base::Error {
    auto name = layout::Keys::nameUnder(xorbsRoot, l.key);
    if (!name) return {};
    auto hash = xet::Hash::parse(*name);
    if (!hash) return {};
    if (auto err = advanceRefs(*name)) return err;
    if ((refHash && *refHash == *name) || l.lastModified >= cutoff) return {};
    if (dryRun) {
      ++sum.xorbsRemoved.objects;
      sum.xorbsRemoved.bytes += l.size;
      return {};
    }
    auto gone = d_.xet->removeUnreferenced(ctx, *hash);
    if (!gone) return gone.error();
    // An empty result means nothing was removed, so it is not counted.
    if (*gone) {
      ++sum.xorbsRemoved.objects;
      sum.xorbsRemoved.bytes += **gone;
      reg().counter("tessary_gc_removed_objects_total", "Objects collections removed.").add();
      reg().counter("tessary_gc_removed_bytes_total", "Bytes collections removed.").add(static_cast<uint64_t>(**gone));
    }
    return {};
  });
}

// Runs one collection. Failures in single repositories are noted and the run goes on; only a held
// lock, an unreadable store clock or a cancelled context makes it return an error in place of a
// summary.
base::Result<Summary> Collector::run(const base::Context& ctx, bool dryRun) {
  std::unique_lock turn(running_, std::try_to_lock);
  if (!turn.owns_lock()) return base::Fail(errCollectionRunning());
  Summary sum;
  sum.dryRun = dryRun;
  sum.graceSeconds = opts_.grace.count();
  sum.started = base::formatRFC3339(std::chrono::system_clock::now());
  auto& running = reg().gauge("tessary_gc_running", "1 while a collection runs on this server.");
  auto& done = reg().gauge("tessary_gc_repositories_done", "Repositories the running (or last) collection went through.");
  auto& removedGauge = reg().gauge("tessary_gc_last_removed_objects", "Objects the last collection removed (would remove, for a dry run).");
  auto& keptGauge = reg().gauge("tessary_gc_last_kept_objects", "Objects the last collection kept.");
  running.set(1);
  done.set(0);
  // Sets the gauge back to 0 on the early error returns too, so it does not show a run that has
  // ended.
  struct Stop {
    metrics::Gauge& g;
    ~Stop() { g.set(0); }
  } stop{running};
  auto note = [&](const std::string& what, const base::Error& err) {
    TLOG("collection: " + what + ": " + err.text());
    if (sum.errors.size() < kMaxErrors) sum.errors.push_back(what + ": " + err.text());
  };

  auto now = storeNow(ctx);
  if (!now) return base::Fail(now.error());
  // One cut-off serves the whole run. A key written while the run is under way is therefore
  // younger than it, however long the run takes, as long as the grace period is not negative.
  const base::TimePoint cutoff = *now - opts_.grace;
  TLOG(std::string("collection") + (dryRun ? " (dry run)" : "") + " started: keys older than " +
       base::formatRFC3339(cutoff) + " that nothing reaches");

  // The custom repositories, from their records, one at a time.
  const std::string recordsRoot = d_.keys.repoRecordsPrefix();
  std::vector<layout::RepoRef> page;
  // Collects the gathered repositories and empties the page. It stops between repositories when
  // the context is cancelled, and the callers check for that afterwards.
  auto flush = [&]() {
    for (const auto& repo : page) {
      if (ctx.done()) return;
      ++sum.repositories;
      if (auto err = collectRepo(ctx, repo, cutoff, dryRun, sum)) {
        ++sum.skipped;
        note(repo.str(), err);
      }
      done.add(1);
    }
    page.clear();
  };
  auto err = eachListed(*d_.bucket, ctx, recordsRoot, [&](const store::Listed& l) -> base::Error {
    if (auto repo = d_.keys.repoRecordRepo(l.key)) page.push_back(*repo);
    // Flushing inside the listing keeps at most 1000 repositories in memory. With 2500 records, it
    // runs at 1000 and 2000, and the last 500 are flushed after the listing.
    if (page.size() >= 1000) flush();
    return ctx.err();
  });
  if (!err) flush();
  if (err) note("repository records", err);
  if (ctx.done()) return base::Fail(ctx.err());
  // Comes after the repositories, so a xorb whose last reference was released above can be found
  // unreferenced in the same run.
  if (d_.xet)
    if (auto e = collectOrphanXorbs(ctx, cutoff, dryRun, sum)) note("xorbs", e);
  // Left out of a dry run, because sweepIncoming is not given a dry-run flag and would remove
  // uploads.
  if (d_.contents && !dryRun) {
    auto cleaned = d_.contents->sweepIncoming(ctx, opts_.uploadAge);
    if (!cleaned) note("incoming uploads", cleaned.error());
    else sum.uploadsRemoved = static_cast<int64_t>(*cleaned);
  }
  sum.finished = base::formatRFC3339(std::chrono::system_clock::now());
  removedGauge.set(sum.removed.objects + sum.xorbsRemoved.objects);
  keptGauge.set(sum.kept.objects);
  reg().counter("tessary_gc_runs_total", "Collections run, by outcome.",
                {{"result", sum.errors.empty() ? "ok" : "errors"}})
      .add();
  TLOG(std::string("collection") + (dryRun ? " (dry run)" : "") + " done: " + std::to_string(sum.repositories) +
       " repositories (" + std::to_string(sum.skipped) + " left alone), " + std::to_string(sum.found.objects) +
       " objects found, " + std::to_string(sum.kept.objects) + " kept, " + std::to_string(sum.removed.objects) +
       " removed (" + std::to_string(sum.removed.bytes) + " bytes), " + std::to_string(sum.xorbsRemoved.objects) +
       " xorbs removed (" + std::to_string(sum.xorbsRemoved.bytes) + " bytes), " +
       std::to_string(sum.uploadsRemoved) + " uploads removed");
  return sum;
}

// Rebuilds the usage of one repository or of all from what is stored. Say the contents a (10
// bytes) and b (5) are held and markers exist for a and c: c's marker goes, b's is written, and
// usage becomes 15 bytes in 2 objects. An error ends the whole recount, though repositories
// already finished keep their new figures.
base::Result<std::vector<Collector::Recount>> Collector::recount(const base::Context& ctx,
                                                                  std::optional<layout::RepoRef> only) {
  if (!d_.accounting) return base::Fail(base::Errorf("usage is not kept", base::Code::kUnimplemented));
  std::vector<layout::RepoRef> repos;
  if (only) {
    repos.push_back(*only);
  } else {
    const std::string recordsRoot = d_.keys.repoRecordsPrefix();
    if (auto err = eachListed(*d_.bucket, ctx, recordsRoot, [&](const store::Listed& l) -> base::Error {
          if (auto repo = d_.keys.repoRecordRepo(l.key)) repos.push_back(*repo);
          return {};
        }))
      return base::Fail(err);
  }
  std::vector<Recount> out;
  for (const auto& repo : repos) {
    Recount rc{repo, {}, {}};
    auto before = d_.accounting->usage(repo);
    if (!before) return base::Fail(before.error());
    rc.before = *before;
    // Every stored commit names what it names, reachable or not: usage
    // counts what the bucket holds for the repository until a collection.
    Walker walk(*d_.bucket, d_.keys, repo, ctx);
    const KindPrefix commitsKind{Kind::kCommit, d_.keys.commitsPrefix(repo), true};
    std::vector<std::string> ids;
    if (auto err = eachListed(*d_.bucket, ctx, commitsKind.prefix, [&](const store::Listed& l) -> base::Error {
          if (auto id = nameOf(commitsKind, l.key)) ids.push_back(*id);
          return {};
        }))
      return base::Fail(err);
    // walk.finish() is not needed here: it only adds xorbs, and usage is counted from contents.
    for (const auto& id : ids)
      if (auto err = walk.commit(id)) return base::Fail(err);
    // Size by content hash, so a content is counted once however many commits name it.
    std::map<std::string, int64_t> held;
    const KindPrefix contentKind{Kind::kContent, d_.keys.contentPrefix(repo), false};
    if (auto err = eachListed(*d_.bucket, ctx, contentKind.prefix, [&](const store::Listed& l) -> base::Error {
          auto sha = nameOf(contentKind, l.key);
          if (sha && walk.reach().contents.contains(base::toLower(*sha))) held[base::toLower(*sha)] = l.size;
          return {};
        }))
      return base::Fail(err);
    // Contents without an object of their own may still be held through a Xet record, whose
    // metadata gives the size. One with neither, or with no size recorded, stays out of held and
    // loses its marker below.
    for (const auto& sha : walk.reach().contents) {
      if (held.contains(sha)) continue;
      auto meta = d_.bucket->stat(ctx, d_.keys.xetSha256(repo, sha));
      if (!meta) {
        if (isNotFound(meta.error())) continue;
        return base::Fail(meta.error());
      }
      if (auto it = meta->metadata.find("size"); it != meta->metadata.end())
        held[sha] = std::strtoll(it->second.c_str(), nullptr, 10);
    }
    // The markers: those of content no longer held go, missing ones come.
    std::unordered_set<std::string> marked;
    const std::string countedRoot = d_.keys.countedPrefix(repo);
    std::vector<std::string> stale;
    if (auto err = eachListed(*d_.bucket, ctx, countedRoot, [&](const store::Listed& l) -> base::Error {
          auto sha = layout::Keys::nameUnder(countedRoot, l.key);
          if (!sha) return {};
          if (held.contains(*sha)) marked.insert(*sha);
          else stale.push_back(l.key);
          return {};
        }))
      return base::Fail(err);
    for (const auto& key : stale)
      if (auto err = d_.bucket->remove(ctx, key)) return base::Fail(err);
    for (const auto& [sha, size] : held) {
      rc.after.bytes += size;
      ++rc.after.objects;
      if (marked.contains(sha)) continue;
      store::WriteOptions opts;
      opts.metadata["size"] = std::to_string(size);
      // Markers are brought in line before setUsage stores the total, so a failure here returns
      // with the old total still in place.
      if (auto w = d_.bucket->write(ctx, d_.keys.counted(repo, sha), base::uuidV4(), opts); !w)
        return base::Fail(w.error());
    }
    if (auto err = d_.accounting->setUsage(repo, rc.after)) return base::Fail(err);
    TLOG("usage of " + repo.str() + " recounted: " + std::to_string(rc.before.bytes) + " -> " +
         std::to_string(rc.after.bytes) + " bytes");
    out.push_back(std::move(rc));
  }
  return out;
}

// The ordered JSON type keeps the fields in the order written here. The dump is on one line,
// leaves non-ASCII text unescaped and replaces invalid UTF-8 instead of throwing, which matters
// because error texts can carry odd bytes from keys.
std::string summaryJSON(const Summary& s) {
  auto tally = [](const Tally& t) { return nlohmann::ordered_json{{"objects", t.objects}, {"bytes", t.bytes}}; };
  nlohmann::ordered_json j;
  j["dry_run"] = s.dryRun;
  j["started"] = s.started;
  j["finished"] = s.finished;
  j["grace_seconds"] = s.graceSeconds;
  j["repositories"] = s.repositories;
  j["skipped"] = s.skipped;
  j["found"] = tally(s.found);
  j["kept"] = tally(s.kept);
  j["removed"] = tally(s.removed);
  j["xorbs"] = {{"released", s.xorbsReleased}, {"removed", tally(s.xorbsRemoved)}};
  j["uploads_removed"] = s.uploadsRemoved;
  j["errors"] = s.errors;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace collection
