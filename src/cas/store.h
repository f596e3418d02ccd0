// Xet storage in the bucket: xorbs stored once for every file, revision and
// repository that uses them, the files shards register per repository, the
// deduplication index, and the release of a repository's xorbs when it is
// deleted. The keys are layout::Keys' xet* keys.
//
// A xorb is stored when its chunk table (xet/tables/H) exists: the bytes
// (xet/xorbs/H) are written first, verified while they stream into the
// store, and the table after them; a deletion removes the table first. So
// a reader that finds the table finds the bytes.
//
// Which repositories use a xorb is kept as one empty object per repository
// (xet/refs/H/type/id), written when a repository uploads the xorb or
// registers a file that uses it, beside a per-repository marker
// (repos/type/id/xet/xorbs/H) that lets the deletion of the repository
// find its xorbs. A xorb goes when the last repository that uses it is
// deleted, under a deletion mark (xet/deleting/H) that writers wait out
// after writing their reference:
//   writer:   reference, wait while marked, then find the table (or store).
//   deletion: mark, list references; none: table, bytes; unmark.
// A writer whose reference the deletion's listing missed finds the mark and
// waits, then finds the xorb gone (an upload stores it again, a shard is
// refused); one whose reference it saw keeps the xorb. A mark older than
// kMarkStale is a deletion that died and counts as none.
//
// Thread-safe; the chunk tables it reads are cached (they never change).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/lru.h"
#include "cas/records.h"
#include "layout/keys.h"
#include "store/bucket.h"
#include "xet/hash.h"
#include "xet/reconstruction.h"
#include "xet/shard.h"

namespace cas {

// "xorb not stored" (kInvalidArgument): a shard names a xorb the bucket
// does not hold.
const base::Error& errXorbMissing();
// "xorb hash does not match its chunks" (kInvalidArgument).
const base::Error& errXorbHashMismatch();
// "a deletion of the xorb is under way" (kUnavailable): a writer waited
// longer than the options allow for a deletion to end.
const base::Error& errXorbBusy();

struct StoreOptions {
  // Chunk tables kept in memory, by their stored size (a 64 MiB xorb's is
  // about 45 KB: 64 MiB of tables covers some 90 GiB of xorbs).
  size_t tableCacheBytes = size_t{64} << 20;
  // Store calls of one request made at a time (references, table reads).
  size_t concurrency = 16;
  // Xorbs a deduplication answer lists at most: the one holding the chunk
  // and those after it in the file (32 xorbs: up to 2 GiB of the file).
  size_t dedupXorbs = 32;
  // How long a writer waits for a deletion of a xorb it uses to end, and
  // when a deletion mark is taken for one that died.
  std::chrono::milliseconds markWait = std::chrono::seconds(30);
  std::chrono::seconds markStale = std::chrono::minutes(5);
  // Files one shard may register: each costs a file record, a sha256
  // claim and a deduplication entry (three store writes). A commit carries
  // at most 25,000 operations, so a shard of more files serves no commit.
  size_t maxShardFiles = 25000;
};

// A shard's word that a registered file has some sha256: not believed
// until its bytes were read and found to have it (Store::markVerified).
struct Claim {
  xet::Hash file;
  bool mine = false;      // made by the account asking
  bool mismatch = false;  // its bytes were read and have another sha256
};

// How claims name the account that made them: a hash of its name (any
// text a token's name holds fits a key).
std::string claimant(std::string_view account);

// What a collection's release of a repository's xorb did.
struct XorbRelease {
  bool released = false;     // the repository's reference went
  bool xorbRemoved = false;  // and the xorb with it (no other user)
  int64_t bytes = 0;         // the xorb's size when removed
};

// What registering a shard did.
struct Registered {
  bool inserted = false;  // false: this repository had registered the same shard before
  std::vector<FileRecord> files;
};

class Store {
 public:
  Store(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, StoreOptions opts = {});

  const layout::Keys& keys() const { return keys_; }

  // --- xorbs ---

  // The serialized size of a stored xorb; nullopt when it is not stored.
  base::Result<std::optional<uint64_t>> xorbSize(const base::Context& ctx, const xet::Hash& hash);

  // Stores the xorb `hash` for `repo` from `size` bytes of `body`, checking
  // while they stream to the store that they are a well-formed xorb whose
  // hash is `hash`: a malformed xorb is kInvalidArgument, another hash
  // errXorbHashMismatch, and then nothing is stored (the store write is
  // abandoned before its last byte). True when stored now; false when it
  // was stored already: the body is then read and checked all the same, and
  // the repository keeps its reference only when it checks out (a
  // repository shows it holds a xorb by sending it, never by naming it).
  base::Result<bool> putXorb(const base::Context& ctx, const layout::RepoRef& repo, const xet::Hash& hash,
                             base::Reader& body, int64_t size);

  // A stored xorb's chunk table (cached); kNotFound when not stored.
  base::Result<std::shared_ptr<const XorbTable>> table(const base::Context& ctx, const xet::Hash& hash);

  // --- shards and files ---

  // Registers a shard uploaded for `repo`: checks it (lib/xet's parse),
  // that every xorb it names is stored, and each file against the chunks
  // of its xorbs (ranges, sizes, verification hashes, file hash); then
  // records the repository's use of those xorbs, each file and its sha256,
  // the shard itself, and the deduplication entries of the files' chunks.
  // Malformed shards and failed checks are kInvalidArgument (missing
  // xorbs errXorbMissing) and register nothing.
  base::Result<Registered> registerShard(const base::Context& ctx, const layout::RepoRef& repo,
                                         std::string_view bytes, std::string_view account);

  // The files shards of the repository claimed to have this sha256, with
  // those refuted marked: every claim `account` made first, then at most
  // kOtherClaims of other accounts, then the record of earlier versions
  // (which wrote claims there) while it is neither verified nor refuted.
  // So the claims of another writer, however many, never hide an
  // account's own from it.
  static constexpr size_t kOtherClaims = 16;
  base::Result<std::vector<Claim>> claims(const base::Context& ctx, const layout::RepoRef& repo,
                                          std::string_view sha256, std::string_view account);
  // The file's bytes were found to have this sha256: from now on the
  // repository holds the content (the sha256 record, verified).
  base::Error markVerified(const base::Context& ctx, const layout::RepoRef& repo, std::string_view sha256,
                           const FileRecord& file);
  // They were found to have another: every claim of the file to this
  // sha256 is refuted for good (a shard registering it again does not undo
  // it).
  base::Error markMismatch(const base::Context& ctx, const layout::RepoRef& repo, std::string_view sha256,
                           const xet::Hash& file);

  // A file the repository registered; nullopt when it has none of that hash.
  base::Result<std::optional<FileRecord>> file(const base::Context& ctx, const layout::RepoRef& repo,
                                               const xet::Hash& hash);
  // The file the repository's sha256 record names (verified or not: see
  // claims).
  base::Result<std::optional<FileRecord>> fileBySha256(const base::Context& ctx, const layout::RepoRef& repo,
                                                       std::string_view sha256);

  // Registers in `to` a file another repository registered (a copy between
  // repositories): `to`'s use of its xorbs, the file and its sha256, which
  // counts as checked when `verified` (the source's bytes were found to
  // have it) and as a claim otherwise. No xorb is read or written.
  base::Error shareFile(const base::Context& ctx, const layout::RepoRef& to, const FileRecord& file, bool verified);

  // The reconstruction plan of a file (the whole file without a range);
  // xet::errRangeNotSatisfiable for a range past its end.
  base::Result<xet::ReconstructionPlan> plan(const base::Context& ctx, const FileRecord& file,
                                             std::optional<xet::ByteRange> range);

  // --- deduplication ---

  // Whether a caller may learn of a xorb (that it is stored, its chunks):
  // a repository it may read uses it.
  using XorbVisible = std::function<base::Result<bool>(const xet::Hash& xorb)>;

  // The answer to a deduplication query: a shard listing the stored xorbs
  // near the chunk that `visible` allows, their chunk hashes keyed with a
  // fresh key; nullopt when the chunk is not known or none is allowed.
  base::Result<std::optional<std::string>> dedup(const base::Context& ctx, const xet::Hash& chunk,
                                                 const XorbVisible& visible);

  // The repositories (type/id) that use a stored xorb; at most `limit`.
  base::Result<std::vector<layout::RepoRef>> xorbUsers(const base::Context& ctx, const xet::Hash& xorb,
                                                       size_t limit);
  // Whether `repo` uses the xorb (its reference is there).
  base::Result<bool> usesXorb(const base::Context& ctx, const layout::RepoRef& repo, const xet::Hash& xorb);

  // --- deletion ---

  // Ends the repository's use of its xorbs: for each, removes its
  // reference, removes the xorb when no other repository uses it, then its
  // marker. The first failure stops it; the markers left let a repeat
  // finish. The repository's own records go with its prefix afterwards.
  // The number of xorbs removed.
  base::Result<size_t> releaseRepository(const layout::RepoRef& repo);

  // --- collections ---

  // A collection found that none of the repository's files needs the xorb
  // any more: under the xorb's deletion mark, when the repository's
  // reference and marker are both older than `olderThan` (every writer
  // that uses the xorb writes them again), removes them, and the xorb when
  // no other repository uses it. Not released when a date is younger or
  // another deletion holds the mark. A dry run only looks at the dates.
  base::Result<XorbRelease> releaseUnused(const base::Context& ctx, const layout::RepoRef& repo,
                                          const xet::Hash& xorb, base::TimePoint olderThan, bool dryRun);
  // Removes a xorb no repository refers to, under its mark as a deletion
  // does; its size when removed, nullopt when kept (a reference appeared,
  // or another deletion holds it).
  base::Result<std::optional<int64_t>> removeUnreferenced(const base::Context& ctx, const xet::Hash& xorb);

 private:
  // Writes the repository's reference to each xorb (missing ones only),
  // then waits until none is being deleted. The keys it created go to
  // `created` (to undo them when the caller fails).
  base::Error reference(const base::Context& ctx, const layout::RepoRef& repo, const std::vector<xet::Hash>& xorbs,
                        std::vector<std::string>& created);
  void unreference(const std::vector<std::string>& created);
  // `waited` (when given) is set when a mark was seen.
  base::Error waitUnmarked(const base::Context& ctx, const xet::Hash& xorb, bool* waited = nullptr);
  // Whether a deletion mark is there and alive.
  base::Result<bool> marked(const base::Context& ctx, const xet::Hash& xorb);
  // The table from the store (not the cache); kNotFound when not stored.
  base::Result<std::shared_ptr<const XorbTable>> readTable(const base::Context& ctx, const xet::Hash& hash);
  // Removes a xorb no repository uses any more; false when one does.
  base::Result<bool> collect(const xet::Hash& xorb);
  // The xorb's deletion mark, written: false when another live deletion
  // holds it. collectMarked: the rest of collect, under the mark (removed).
  base::Result<bool> takeMark(const base::Context& ctx, const xet::Hash& xorb);
  base::Result<bool> collectMarked(const base::Context& ctx, const xet::Hash& xorb);
  base::Error removeAllVersions(const std::string& key);
  // Deduplication entries of a registered file's chunks: which chunks get
  // one (the file's first, and those clients ask about) and the xorbs each
  // names; `tables` are those of the file's terms.
  std::vector<std::pair<xet::Hash, std::vector<xet::Hash>>> indexedChunks(
      const FileRecord& file, const std::vector<std::shared_ptr<const XorbTable>>& tables) const;
  // The chunks the repository's registered files indexed (best effort: a
  // record or table that cannot be read is skipped).
  std::vector<xet::Hash> indexedChunksOf(const base::Context& ctx, const layout::RepoRef& repo);
  // Removes the deduplication entries among `chunks` that name no stored
  // xorb any more (best effort, logged).
  void dropDedupEntries(const base::Context& ctx, const std::vector<xet::Hash>& chunks);

  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  StoreOptions opts_;
  base::LruCache<XorbTable> tables_;
};

}  // namespace cas
