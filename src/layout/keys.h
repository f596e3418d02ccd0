// The key layout of the bucket: every object the system reads, writes,
// lists or removes has a key built here. Pure string building over the store
// prefix, so the layout is testable without a store.
//
// Repositories (custom ones, written through this server):
//   metadata/repos/type/id.json             a repository's record (it makes the type and id
//                                           custom); a model and a dataset of one id each
//                                           have their own
//   repos/type/id/refs/heads/branch         a branch head: the 40-hex commit id, replaced
//                                           by compare-and-swap
//   repos/type/id/refs/tags/tag             a tag: {"commit","message","date"}
//   repos/type/id/commits/commit.json       a commit: parents, author, title, message,
//                                           date (immutable)
//   repos/type/id/trees/commit.json         the commit's files: path, sha256, size,
//                                           where the bytes are (immutable)
//   repos/type/id/objects/sha256            file content by its SHA-256 (only ever
//                                           written with content that has that hash)
//   repos/type/id/git/objects/oid           a git commit or tree object, its canonical
//                                           encoding ("tree 45\0..."), by its git id
//   repos/type/id/git/blobs/oid             a blob a git tree names: {"sha256","size","lfs"};
//                                           the bytes are the content (objects/sha256), or
//                                           for LFS files the pointer made of sha256 and size
//   repos/type/id/dirs/xid.json             one directory of a commit as the API describes it:
//                                           the git tree's entries with sizes, sha256, Xet
//                                           hashes, last commits and the records of its
//                                           directories (content addressed by its SHA-256)
//   incoming/type/id/sha256/nonce           a multipart upload before its content is checked
//   repos/type/id/xet/files/xethash         a file registered through Xet: its terms,
//                                           sha256 and size (JSON)
//   repos/type/id/xet/sha256/sha256         which Xet file holds this content (body and
//                                           metadata xet-hash, size; "verified" once its
//                                           bytes were found to have the sha256): what
//                                           commits and the LFS batch accept
//   repos/type/id/xet/claims/sha256/by/xethash  a shard uploaded by account `by` (a hash
//                                           of its name) said the file has this sha256
//                                           (empty; metadata "mismatch" once refuted)
//   repos/type/id/xet/xorbs/xorbhash        the repository uses this xorb (empty)
//   repos/type/id/xet/shards/sha256         a shard as the client uploaded it
//
// Pull requests and discussions of a custom repository (below its prefix, so
// they are deleted and moved with it):
//   repos/type/id/refs/pr/N                 the head of pull request N: the 40-hex commit
//                                           id, moved by compare-and-swap like a branch head
//   repos/type/id/discussions/N.json        discussion or pull request N: its fields and
//                                           events (JSON), replaced by compare-and-swap;
//                                           written first with "absent", which is how a
//                                           number is taken
//
// Xet storage, shared by every repository (content addressed):
//   xet/xorbs/xorbhash                      a xorb, its bytes as uploaded (verified)
//   xet/tables/xorbhash                     its chunk table: written after the xorb, so a
//                                           xorb counts as stored once its table exists
//   xet/refs/xorbhash/type/id               repository type/id uses the xorb (empty)
//   xet/deleting/xorbhash                   a deletion of the xorb is under way
//   xet/chunks/chunkhash                    deduplication: the xorbs near a chunk
//
// Mirrored repositories (held by the upstream hub):
//   type/id/commit/path                     a copied file, under the upstream commit
//   metadata/type/id/revision.json          a resource info record (the upstream's description)
//   metadata/type/id/.mirror-heads/branch   the commit a mirrored branch last resolved to
//
// Mirror state (what the server keeps about its mirrored copies):
//   metadata/type/id/.mirror-access         "gated", "private" or "public": what the upstream
//                                           said of the repository when last asked
//   metadata/type/id/.mirror-pins/commit    the commit is pinned (prefetched): never evicted
//   mirror/jobs/jobid.json                  a prefetch job: what it copies and how far it got
//   mirror/used/type/id/commit              a revision the mirror copied files of; its body the
//                                           time (Unix seconds) it was last downloaded
//
// Written by earlier versions, still read (buckets keep working):
//   type/id/revision/path                   a file of a revision
//   metadata/upload/type/id/revision.json   an upload record (a revision's file list)
//   metadata/type/id.json                   a repository metadata object
//   metadata/repo/id.json                   a repository record: of the type it names, or of
//                                           both types when it names none
//
// The listing index (kept by this version; rebuilt from the records when missing):
//   metadata/index/type/NN.json             the list summaries of the repositories whose id
//                                           hashes to shard NN (two hex digits), replaced by
//                                           compare-and-swap
//   metadata/index/type/complete.json       the shards hold every record of the type
//   metadata/info/datasets/id.json          a dataset info object
//
//   config/...                              the token list and signing keys
//   config/.write-probe/id                  start-up's probe of the store's conditional writes (removed after)
//
// Storage accounting and the audit trail:
//   audit/YYYY-MM-DD/time-nonce.jsonl       a batch of audit lines one server wrote (one JSON
//                                           object a line; create-only, so servers never
//                                           overwrite each other's lines)
//   repos/type/id/usage.json                the bytes a repository holds ({"bytes","objects"}),
//                                           replaced by compare-and-swap
//   repos/type/id/counted/sha256            content counted in usage.json (empty, create-only:
//                                           the one writer that creates it adds the size)
//   repos/type/id/purged/sha256             content removed for good (empty; its time as
//                                           the object's date)
//   quotas/owner.json                       an owner's storage limit ({"bytes"})
//
// Collections (garbage collection of what no ref reaches):
//   repos/type/id/kept/time-nonce.json      a writer is about to name these contents and
//                                           commits ({"contents":[...],"commits":[...]});
//                                           a collection keeps them while the record is
//                                           younger than its grace period
//   repos/type/id/collecting                a collection is removing objects of the
//                                           repository (empty; metadata "since")
//   gc/clock/nonce                          written and removed at a collection's start:
//                                           the store's clock, read from its date
//
// The git layout of commits (written by versions that store commits as git
// objects; read by collections):
//   repos/type/id/dirs/xid.json             one directory of one commit (content addressed)
//   repos/type/id/git/objects/oid           a git commit or tree object
//   repos/type/id/git/blobs/oid             a blob a tree names ({"sha256","size","lfs"})
//
// Repository ids, revisions and paths are inserted verbatim (an owner/name
// id gives two segments); callers validate them before (catalogue). The
// new layout keeps everything of a repository below one prefix that ends in
// "/" after the name, so no repository's prefix holds another's keys.
// A Keys value is immutable and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace layout {

// A repository as keys name it: "models" or "datasets", and the canonical
// id (owner/name, or one segment for some mirrored repositories).
struct RepoRef {
  std::string Type;
  std::string ID;

  // "type/id", for logs and messages.
  std::string str() const { return Type + "/" + ID; }
  bool operator==(const RepoRef&) const = default;
};

// The owner of a repository id ("team" of "team/model"); "" for an id of
// one segment, which no namespace holds.
inline std::string_view ownerOf(std::string_view id) {
  auto slash = id.find('/');
  return slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
}

class Keys {
 public:
  Keys() = default;
  // The store prefix is used verbatim: nothing is trimmed, so a prefix that
  // ends in "/" gives a doubled slash.
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }

  // The bucket key of a key relative to the store prefix.
  std::string withPrefix(std::string_view key) const;

  // --- custom repositories ---
  std::string repoRecord(const RepoRef& repo) const;  // metadata/repos/type/id.json
  // metadata/repos/type/id, repoRecord without ".json" (the level whose
  // parents a deletion prunes).
  std::string repoRecordLevel(const RepoRef& repo) const;
  std::string repoRecordsPrefix() const;  // metadata/repos/
  // The repository of a key under repoRecordsPrefix: type ("models" or
  // "datasets") and an id of one or two segments; nullopt for other keys.
  std::optional<RepoRef> repoRecordRepo(std::string_view key) const;
  // The listing index: shard `n` of a type (metadata/index/type/NN.json)
  // and the object that says the shards are complete.
  std::string indexShard(std::string_view type, unsigned n) const;
  std::string indexComplete(std::string_view type) const;
  // The key start-up probes conditional writes with (config/.write-probe/ID).
  std::string writeProbe(std::string_view id) const;

  std::string repoPrefix(const RepoRef& repo) const;  // repos/type/id/
  std::string branchHead(const RepoRef& repo, std::string_view branch) const;
  std::string branchHeadsPrefix(const RepoRef& repo) const;  // repos/type/id/refs/heads/
  std::string tag(const RepoRef& repo, std::string_view tag) const;
  std::string tagsPrefix(const RepoRef& repo) const;  // repos/type/id/refs/tags/
  std::string commit(const RepoRef& repo, std::string_view commitID) const;
  std::string commitFiles(const RepoRef& repo, std::string_view commitID) const;
  std::string gitObject(const RepoRef& repo, std::string_view oid) const;
  std::string gitBlob(const RepoRef& repo, std::string_view oid) const;
  std::string directory(const RepoRef& repo, std::string_view xid) const;
  std::string content(const RepoRef& repo, std::string_view sha256) const;
  std::string incoming(const RepoRef& repo, std::string_view sha256, std::string_view nonce) const;
  std::string incomingPrefix(const RepoRef& repo) const;  // incoming/type/id/
  std::string incomingRoot() const;                         // incoming/
  // --- pull requests and discussions ---
  std::string pullRequestHead(const RepoRef& repo, uint64_t num) const;
  std::string pullRequestHeadsPrefix(const RepoRef& repo) const;  // repos/type/id/refs/pr/
  std::string discussion(const RepoRef& repo, uint64_t num) const;
  std::string discussionsPrefix(const RepoRef& repo) const;  // repos/type/id/discussions/
  // The number of a key under discussionsPrefix(repo) ("7" of ".../7.json");
  // nullopt for other keys.
  std::optional<uint64_t> discussionNumber(const RepoRef& repo, std::string_view key) const;

  // The name of a key under a prefix ending in "/" (the rest of the key),
  // nullopt when the key is not under it or the rest is empty.
  static std::optional<std::string> nameUnder(std::string_view prefix, std::string_view key);

  // --- Xet storage ---
  // Hashes are the 64-digit string form of xet::Hash.
  std::string xetFile(const RepoRef& repo, std::string_view xetHash) const;
  std::string xetSha256(const RepoRef& repo, std::string_view sha256) const;
  std::string xetClaim(const RepoRef& repo, std::string_view sha256, std::string_view by,
                       std::string_view xetHash) const;
  std::string xetClaimsPrefix(const RepoRef& repo, std::string_view sha256) const;  // .../xet/claims/sha256/
  std::string xetRepoXorb(const RepoRef& repo, std::string_view xorbHash) const;
  std::string xetRepoXorbsPrefix(const RepoRef& repo) const;  // repos/type/id/xet/xorbs/
  std::string xetShard(const RepoRef& repo, std::string_view sha256) const;
  std::string xetXorb(std::string_view xorbHash) const;
  std::string xetTable(std::string_view xorbHash) const;
  std::string xetRef(std::string_view xorbHash, const RepoRef& repo) const;
  std::string xetRefsPrefix(std::string_view xorbHash) const;  // xet/refs/xorbhash/
  std::string xetDeleting(std::string_view xorbHash) const;
  std::string xetChunk(std::string_view chunkHash) const;
  std::string xetRoot() const;  // xet/

  // --- mirrored repositories, and files of earlier versions ---
  // type/id/revision/path.
  std::string file(const RepoRef& repo, std::string_view revision, std::string_view path) const;
  // metadata/type/id/revision.json; an empty revision is "main".
  std::string resourceInfo(const RepoRef& repo, std::string_view revision) const;
  // metadata/type/id/.mirror-heads/branch: the upstream commit a branch of a
  // mirrored repository last resolved to (40 hex digits as the whole body),
  // for serving while the upstream hub is unreachable. It lies under the
  // repository's record prefix, so deleting the repository removes it, and
  // carries no ".json" suffix, so listings of records skip it.
  std::string mirrorHead(const RepoRef& repo, std::string_view branch) const;

  // --- mirror state ---
  // Under the repository's record prefix like mirrorHead (a deletion removes
  // them; no ".json" suffix, so listings of records skip them).
  std::string mirrorAccess(const RepoRef& repo) const;                     // metadata/type/id/.mirror-access
  std::string mirrorPin(const RepoRef& repo, std::string_view commit) const;  // .../.mirror-pins/commit
  std::string mirrorPinsPrefix(const RepoRef& repo) const;                 // metadata/type/id/.mirror-pins/
  // mirror/jobs/jobid.json, and the prefix of every job.
  std::string mirrorJob(std::string_view jobID) const;
  std::string mirrorJobsPrefix() const;  // mirror/jobs/
  // Back from a key under mirrorJobsPrefix() to the job's id; nullopt for
  // other keys.
  std::optional<std::string> mirrorJobID(std::string_view key) const;
  // mirror/used/type/id/commit, and the prefix of every such key.
  std::string mirrorUsed(const RepoRef& repo, std::string_view commit) const;
  std::string mirrorUsedPrefix() const;  // mirror/used/
  // Back from a key under mirrorUsedPrefix() to the repository and commit;
  // nullopt for other keys (a type other than models or datasets, an id
  // of no or more than two segments).
  std::optional<std::pair<RepoRef, std::string>> mirrorUsedRevision(std::string_view key) const;

  // --- written by earlier versions ---
  // metadata/upload/type/id/revision.json.
  std::string uploadRecord(const RepoRef& repo, std::string_view revision) const;
  std::string repoMetadata(const RepoRef& repo) const;   // metadata/type/id.json
  std::string datasetInfo(std::string_view id) const;    // metadata/info/datasets/id.json
  // The repository record of earlier versions, one per id whatever its type
  // (metadata/repo/id.json), its level and prefix, and the id of a key
  // under legacyRepoRecordsPrefix (nullopt for other keys).
  std::string legacyRepoRecord(std::string_view id) const;
  std::string legacyRepoRecordLevel(std::string_view id) const;
  std::string legacyRepoRecordsPrefix() const;  // metadata/repo/
  std::optional<std::string> legacyRepoRecordID(std::string_view key) const;

  // The prefixes of one repository, each ending in "/".
  std::string filesPrefix(const RepoRef& repo) const;          // type/id/
  std::string resourceInfoPrefix(const RepoRef& repo) const;   // metadata/type/id/
  std::string uploadRecordPrefix(const RepoRef& repo) const;   // metadata/upload/type/id/
  std::string mirrorHeadsPrefix(const RepoRef& repo) const;    // metadata/type/id/.mirror-heads/
  // metadata/type/ (the catalogue listing walks below it).
  std::string resourceTypePrefix(std::string_view type) const;

  // Back from a key under uploadRecordPrefix(repo) or
  // resourceInfoPrefix(repo) to the revision it records: the rest of the key
  // without ".json". nullopt for other keys and empty names.
  std::optional<std::string> uploadRecordRevision(const RepoRef& repo, std::string_view key) const;
  std::optional<std::string> resourceInfoRevision(const RepoRef& repo, std::string_view key) const;

  // --- storage accounting and the audit trail ---
  // audit/DAY/ (DAY is YYYY-MM-DD) and audit/DAY/NAME.jsonl.
  std::string auditDayPrefix(std::string_view day) const;
  std::string auditBatch(std::string_view day, std::string_view name) const;
  std::string usageRecord(const RepoRef& repo) const;  // repos/type/id/usage.json
  std::string counted(const RepoRef& repo, std::string_view sha256) const;
  std::string purged(const RepoRef& repo, std::string_view sha256) const;
  std::string purgedPrefix(const RepoRef& repo) const;  // repos/type/id/purged/
  std::string quota(std::string_view owner) const;      // quotas/owner.json
  // repos/type/owner/: one level below it, an owner's repositories.
  std::string ownerReposPrefix(std::string_view type, std::string_view owner) const;

  // --- the prefixes a collection walks, and its own keys ---
  std::string commitsPrefix(const RepoRef& repo) const;      // repos/type/id/commits/
  std::string commitFilesPrefix(const RepoRef& repo) const;  // repos/type/id/trees/
  std::string contentPrefix(const RepoRef& repo) const;      // repos/type/id/objects/
  std::string countedPrefix(const RepoRef& repo) const;      // repos/type/id/counted/
  std::string xetFilesPrefix(const RepoRef& repo) const;     // repos/type/id/xet/files/
  std::string xetSha256Prefix(const RepoRef& repo) const;    // repos/type/id/xet/sha256/
  std::string xetClaimsRoot(const RepoRef& repo) const;      // repos/type/id/xet/claims/
  std::string xetShardsPrefix(const RepoRef& repo) const;    // repos/type/id/xet/shards/
  std::string xetXorbsRoot() const;                          // xet/xorbs/
  std::string xetRefsRoot() const;                           // xet/refs/
  std::string dirRecordsPrefix(const RepoRef& repo) const;                 // repos/type/id/dirs/
  std::string gitObjectsPrefix(const RepoRef& repo) const;                 // repos/type/id/git/objects/
  std::string gitBlobsPrefix(const RepoRef& repo) const;                   // repos/type/id/git/blobs/
  std::string keptRecord(const RepoRef& repo, std::string_view name) const;  // repos/type/id/kept/name.json
  std::string keptPrefix(const RepoRef& repo) const;                         // repos/type/id/kept/
  std::string collecting(const RepoRef& repo) const;                         // repos/type/id/collecting
  std::string gcClock(std::string_view nonce) const;                         // gc/clock/nonce

 private:
  std::string prefix_;
};

}  // namespace layout
