#include "cas/store.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "cas/tokens.h"

namespace cas {

// These stay recognisable through `is()` after `base::Wrap` has added the hash to the text;
// `putXorb`, `xorbSize` and `dedup` rely on that to tell a xorb that is absent from a store call
// that failed.
BASE_DEFINE_ERROR(errXorbMissing, "xorb not stored", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errXorbHashMismatch, "xorb hash does not match its chunks", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errXorbBusy, "a deletion of the xorb is under way", base::Code::kUnavailable)

namespace {

// The largest chunk table: header and 8,192 entries.
constexpr size_t kMaxTableBytes = 16 + xet::kMaxXorbChunks * 45;
// Deduplication records and file records are small; a file record of a
// file cut into 100,000 terms stays below this.
constexpr size_t kMaxRecordBytes = size_t{16} << 20;
// How often a writer looks whether a deletion mark went.
constexpr auto kMarkPoll = std::chrono::milliseconds(100);

// User metadata of the records (names as the store gives them back).
constexpr const char* kMetaSince = "since";
// The hash and size are also put in the metadata of the sha256 record, so a `stat` of it gives
// both without reading the file record.
constexpr const char* kMetaXetHash = "xet-hash";
constexpr const char* kMetaSize = "size";

bool isNotFound(const base::Error& err) { return err.code() == base::Code::kNotFound; }

// A chunk the deduplication index records: the first of each file, and
// those whose hash ends in a 64-bit number divisible by 1024 (about one in
// 1,024 chunks, one per 64 MiB), as clients choose the chunks they ask for.
bool indexed(const xet::Hash& chunk) { return chunk.word(3) % 1024 == 0; }

// Passes a xorb's bytes from the request body to the store while checking
// them; the last bytes are handed over only once the whole xorb checked
// out, so a bad xorb never becomes an object.
class CheckingReader final : public base::Reader {
 public:
  // Holds `body` by reference, so the body must outlive the reader. `size` is the exact length
  // expected, and `putXorb` has already made sure it is positive.
  CheckingReader(base::Reader& body, int64_t size, const xet::Hash& expected)
      : body_(body), remaining_(size), expected_(expected) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    // A failure is final: every later read repeats it, so a store that reads again after an error
    // cannot get the rest of a rejected xorb.
    if (failure_) return base::Fail(failure_);
    if (remaining_ == 0) return size_t{0};
    // Never asks the body for more than the announced size: with 10 bytes remaining and a
    // 4,096-byte buffer it asks for 10.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
    auto got = body_.read(buf, n);
    // A body that cannot be read counts as a bad request, whatever code the underlying reader
    // gave.
    if (!got) return fail(base::WithCode(base::Code::kInvalidArgument, got.error()));
    if (*got == 0) return fail(base::Invalid("the body ended " + std::to_string(remaining_) + " bytes early"));
    if (auto err = stream_.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), *got)))
      return fail(err);
    remaining_ -= static_cast<int64_t>(*got);
    // The check runs in the same call that fetched the final bytes, before they are returned. On a
    // mismatch the store gets an error instead of them and so has received fewer than `size`
    // bytes.
    if (remaining_ == 0) {
      auto info = stream_.finish();
      if (!info) return fail(info.error());
      if (info->hash != expected_)
        return fail(base::Wrap(errXorbHashMismatch(), base::Errorf("its chunks hash to " + info->hash.hex())));
      info_ = std::move(*info);
    }
    return got;
  }

  // Lets `putXorb` tell a rejected body from a failure of the store itself, as both surface as a
  // failed `put`.
  const base::Error& failure() const { return failure_; }
  // Filled only when the last byte has been read and the hash matched; before that it is a default
  // value.
  const xet::XorbInfo& info() const { return info_; }

 private:
  base::Result<size_t> fail(base::Error err) {
    failure_ = std::move(err);
    return base::Fail(failure_);
  }

  base::Reader& body_;
  int64_t remaining_;
  xet::Hash expected_;
  xet::XorbStream stream_;
  xet::XorbInfo info_;
  base::Error failure_;
};

}  // namespace

Store::Store(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, StoreOptions opts)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), opts_(opts), tables_(opts.tableCacheBytes) {}

// --- xorbs ---

base::Result<std::shared_ptr<const XorbTable>> Store::readTable(const base::Context& ctx, const xet::Hash& hash) {
  // Goes to the bucket even when the table is cached. The cache belongs to this object, so a
  // removal made through another one would not show in it. A successful read also refreshes the
  // cache.
  auto blob = bucket_->read(ctx, keys_.xetTable(hash.hex()), kMaxTableBytes);
  if (!blob) {
    // Only an absent table becomes `errXorbMissing`; other store errors pass unchanged, so a
    // failing bucket is not mistaken for a missing xorb.
    if (isNotFound(blob.error())) return base::Fail(base::Wrap(errXorbMissing(), base::Errorf("xorb " + hash.hex())));
    return base::Fail(blob.error());
  }
  auto table = decodeTable(blob->bytes);
  if (!table) return base::Fail(table.error());
  auto shared = std::make_shared<const XorbTable>(std::move(*table));
  // The cache is charged the encoded size, the unit in which `tableCacheBytes` is given.
  tables_.put(hash.hex(), shared, blob->bytes.size());
  return shared;
}

// A cache hit gives the right contents but does not prove that the xorb is still stored. Code that
// needs the proof calls `readTable` or looks at the table object first, as `dedup` does.
base::Result<std::shared_ptr<const XorbTable>> Store::table(const base::Context& ctx, const xet::Hash& hash) {
  if (auto hit = tables_.get(hash.hex())) return hit;
  return readTable(ctx, hash);
}

// Reads past the cache. Absent is an empty optional and a store failure is an error;
// `dropDedupEntries` needs the two kept apart, since it may delete only on the first.
base::Result<std::optional<uint64_t>> Store::xorbSize(const base::Context& ctx, const xet::Hash& hash) {
  auto t = readTable(ctx, hash);
  if (!t) {
    if (t.error().is(errXorbMissing())) return std::optional<uint64_t>();
    return base::Fail(t.error());
  }
  return std::optional<uint64_t>((*t)->serializedSize);
}

base::Result<bool> Store::putXorb(const base::Context& ctx, const layout::RepoRef& repo, const xet::Hash& hash,
                                  base::Reader& body, int64_t size) {
  if (size <= 0) return base::Fail(base::Invalid("empty xorb"));
  if (static_cast<uint64_t>(size) > xet::kMaxXorbSize)
    return base::Fail(base::Errorf("a xorb holds at most " + std::to_string(xet::kMaxXorbSize) + " bytes",
                                   base::Code::kTooLarge));
  std::vector<std::string> created;
  if (auto err = reference(ctx, repo, {hash}, created)) return base::Fail(err);
  auto existing = readTable(ctx, hash);
  if (existing) {
    // Stored already: the body must still be the xorb before the
    // reference stays, or naming a hash would keep another repository's
    // xorb alive past its deletion.
    CheckingReader checked(body, size, hash);
    std::vector<char> sink(256 * 1024);
    for (;;) {
      auto got = checked.read(sink.data(), sink.size());
      if (!got) {
        unreference(created);
        return base::Fail(checked.failure() ? checked.failure() : got.error());
      }
      if (*got == 0) break;
    }
    return false;
  }
  if (!existing.error().is(errXorbMissing())) {
    unreference(created);
    return base::Fail(existing.error());
  }

  CheckingReader checked(body, size, hash);
  store::WriteOptions opts;
  opts.singleRequest = true;
  opts.contentType = "application/octet-stream";
  auto put = bucket_->put(ctx, keys_.xetXorb(hash.hex()), checked, size, opts);
  if (!put) {
    unreference(created);
    if (checked.failure()) return base::Fail(checked.failure());
    return base::Fail(put.error());
  }
  XorbTable table;
  table.chunks = checked.info().chunks;
  table.serializedSize = checked.info().serializedSize;
  const std::string encoded = encodeTable(table);
  // The bytes stay without their table when this fails: not stored, and
  // removed with the repository (its reference is kept) or overwritten by
  // the next upload of the xorb.
  if (auto done = bucket_->write(ctx, keys_.xetTable(hash.hex()), encoded); !done) return base::Fail(done.error());
  tables_.put(hash.hex(), std::make_shared<const XorbTable>(std::move(table)), encoded.size());
  return true;
}

// --- references and deletion marks ---

base::Error Store::reference(const base::Context& ctx, const layout::RepoRef& repo,
                             const std::vector<xet::Hash>& xorbs, std::vector<std::string>& created) {
  std::vector<std::string> keys;
  keys.reserve(xorbs.size() * 2);
  for (const auto& x : xorbs) {
    keys.push_back(keys_.xetRef(x.hex(), repo));
    keys.push_back(keys_.xetRepoXorb(repo, x.hex()));
  }
  std::vector<char> made(keys.size(), 0);
  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  // A reference that exists is written again: its new date tells a
  // collection deciding whether the repository still uses the xorb
  // (releaseUnused, which looks at both keys' dates) that it does.
  auto write = [&](size_t i) -> base::Error {
    auto done = bucket_->write(ctx, keys[i], "", once);
    if (done) made[i] = 1;
    else if (done.error().code() != base::Code::kFailedPrecondition) return done.error();
    else if (i % 2 == 0)
      if (auto again = bucket_->write(ctx, keys[i], ""); !again) return again.error();
    return {};
  };
  auto err = base::firstFailure(keys.size(), opts_.concurrency, write);
  for (size_t i = 0; i < keys.size(); ++i)
    if (made[i]) created.push_back(keys[i]);
  if (err) {
    unreference(created);
    created.clear();
    return err;
  }
  // Written before the marks are looked at: a deletion that marks a xorb
  // after this point sees the reference and keeps it. One that marked it
  // before may have removed this repository's reference after the write
  // above (a collection releasing it): after waiting, the references are
  // looked at again and written once more when gone.
  for (int round = 0;; ++round) {
    std::vector<char> waited(xorbs.size(), 0);
    err = base::firstFailure(xorbs.size(), opts_.concurrency, [&](size_t i) {
      bool w = false;
      auto e = waitUnmarked(ctx, xorbs[i], &w);
      waited[i] = w;
      return e;
    });
    if (err) break;
    std::vector<size_t> again;
    for (size_t i = 0; i < xorbs.size(); ++i)
      if (waited[i]) again.push_back(i);
    if (again.empty()) break;
    if (round >= 3) {
      err = base::Wrap(errXorbBusy(), base::Errorf("xorb " + xorbs[again[0]].hex() + " kept being collected"));
      break;
    }
    std::atomic<bool> rewrote{false};
    err = base::firstFailure(again.size() * 2, opts_.concurrency, [&](size_t j) -> base::Error {
      const std::string& key = keys[again[j / 2] * 2 + j % 2];
      auto meta = bucket_->stat(ctx, key);
      if (meta) return {};
      if (meta.error().code() != base::Code::kNotFound) return meta.error();
      rewrote = true;
      auto w = bucket_->write(ctx, key, "");
      return w ? base::Error() : w.error();
    });
    if (err || !rewrote) break;
  }
  if (err) {
    unreference(created);
    created.clear();
  }
  return err;
}

// Returns no error, since its callers are already reporting one. A reference left behind keeps its
// xorb from being collected until the repository is released, and is logged. The removals run on
// the background context, so a cancelled request still cleans up after itself.
void Store::unreference(const std::vector<std::string>& created) {
  base::parallelFor(created.size(), opts_.concurrency, [&](size_t i) {
    if (auto err = removeAllVersions(created[i])) TLOG("xet: reference " + created[i] + " left: " + err.text());
  });
}

base::Result<bool> Store::marked(const base::Context& ctx, const xet::Hash& xorb) {
  auto meta = bucket_->stat(ctx, keys_.xetDeleting(xorb.hex()));
  if (!meta) {
    if (isNotFound(meta.error())) return false;
    return base::Fail(meta.error());
  }
  // A mark without a readable time keeps 0 here, which makes its age the whole Unix time; it then
  // counts as dead and cannot block writers for good.
  long long since = 0;
  if (auto it = meta->metadata.find(kMetaSince); it != meta->metadata.end()) since = std::atoll(it->second.c_str());
  const long long now = unixSeconds(std::chrono::system_clock::now());
  // The bound is exclusive: with the default of 300 seconds a mark aged 299 is alive and one aged
  // 300 is not.
  return now - since < opts_.markStale.count();
}

base::Error Store::waitUnmarked(const base::Context& ctx, const xet::Hash& xorb, bool* waited) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.markWait;
  for (;;) {
    auto m = marked(ctx, xorb);
    if (!m) return m.error();
    if (!*m) return {};
    if (waited) *waited = true;
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Wrap(errXorbBusy(), base::Errorf("xorb " + xorb.hex()));
    if (!ctx.sleepFor(kMarkPoll)) return ctx.err();
  }
}

// Succeeds when the key has no versions, which lets an interrupted deletion be repeated from the
// start. Versions are gathered first and removed afterwards, so the listing is not read while its
// entries vanish.
base::Error Store::removeAllVersions(const std::string& key) {
  const auto& ctx = base::Context::SharedBackground();
  std::vector<store::Version> exact;
  auto listing = bucket_->listVersions(ctx, key);
  for (;;) {
    auto entry = listing->next();
    if (!entry) return entry.error();
    // Versions of longer keys follow those of the key itself.
    if (!*entry || (*entry)->key != key) break;
    exact.push_back(std::move(**entry));
  }
  for (const auto& v : exact)
    if (auto err = bucket_->removeVersion(ctx, v)) return err;
  return {};
}

base::Result<bool> Store::takeMark(const base::Context& ctx, const xet::Hash& xorb) {
  const std::string mark = keys_.xetDeleting(xorb.hex());
  store::WriteOptions opts;
  opts.precondition = store::Precondition::absent();
  opts.metadata[kMetaSince] = std::to_string(unixSeconds(std::chrono::system_clock::now()));
  auto made = bucket_->write(ctx, mark, "", opts);
  if (!made) {
    if (made.error().code() != base::Code::kFailedPrecondition) return base::Fail(made.error());
    // Another deletion holds the xorb, or one died holding it.
    auto live = marked(ctx, xorb);
    if (!live) return base::Fail(live.error());
    if (*live) return false;
    opts.precondition = store::Precondition::none();
    if (auto again = bucket_->write(ctx, mark, "", opts); !again) return base::Fail(again.error());
  }
  return true;
}

base::Result<bool> Store::collect(const xet::Hash& xorb) {
  const auto& ctx = base::Context::SharedBackground();
  auto took = takeMark(ctx, xorb);
  if (!took) return base::Fail(took.error());
  if (!*took) return false;
  return collectMarked(ctx, xorb);
}

base::Result<bool> Store::collectMarked(const base::Context& ctx, const xet::Hash& xorb) {
  const std::string hex = xorb.hex();
  const std::string mark = keys_.xetDeleting(hex);
  auto refs = bucket_->list(ctx, store::ListOptions{keys_.xetRefsPrefix(hex), true, {}});
  auto first = refs->next();
  if (!first) return base::Fail(first.error());
  if (*first) {
    if (auto err = removeAllVersions(mark)) return base::Fail(err);
    return false;
  }
  // The table first: from here on the xorb is not stored.
  if (auto err = removeAllVersions(keys_.xetTable(hex))) return base::Fail(err);
  tables_.erase(hex);
  if (auto err = removeAllVersions(keys_.xetXorb(hex))) return base::Fail(err);
  if (auto err = removeAllVersions(mark)) return base::Fail(err);
  return true;
}

std::vector<xet::Hash> Store::indexedChunksOf(const base::Context& ctx, const layout::RepoRef& repo) {
  // An empty file name yields the prefix under which the repository's file records lie.
  const std::string prefix = keys_.xetFile(repo, "");
  std::vector<std::string> names;
  auto listing = bucket_->list(ctx, store::ListOptions{prefix, true, {}});
  for (;;) {
    auto entry = listing->next();
    // A listing error ends the loop like the end of the list: the names found so far are still
    // used.
    if (!entry || !*entry) break;
    if (auto name = layout::Keys::nameUnder(prefix, (*entry)->key)) names.push_back(*name);
  }
  std::mutex mu;
  std::unordered_set<xet::Hash, xet::HashHasher> out;
  base::parallelFor(names.size(), opts_.concurrency, [&](size_t i) {
    auto hash = xet::Hash::parse(names[i]);
    if (!hash) return;
    auto f = file(ctx, repo, *hash);
    if (!f || !*f) return;
    std::vector<std::shared_ptr<const XorbTable>> tables;
    for (const auto& t : (*f)->terms) {
      auto table = this->table(ctx, t.xorb);
      // Leaves out the whole file, because `indexedChunks` needs one table per term at the same
      // index.
      if (!table) return;
      tables.push_back(*table);
    }
    auto entries = indexedChunks(**f, tables);
    std::lock_guard lock(mu);
    // Only the chunk hashes are kept; the set merges chunks that several files indexed.
    // `dropDedupEntries` reads the stored entry itself for the xorbs.
    for (auto& [chunk, near] : entries) out.insert(chunk);
  });
  return std::vector<xet::Hash>(out.begin(), out.end());
}

void Store::dropDedupEntries(const base::Context& ctx, const std::vector<xet::Hash>& chunks) {
  std::atomic<size_t> dropped{0};
  base::parallelFor(chunks.size(), opts_.concurrency, [&](size_t i) {
    const std::string key = keys_.xetChunk(chunks[i].hex());
    auto blob = bucket_->read(ctx, key, kMaxRecordBytes);
    if (!blob) return;
    auto near = decodeDedup(blob->bytes);
    if (!near) return;
    for (const auto& x : *near) {
      auto size = xorbSize(ctx, x);
      // `*size` asks whether the optional holds a value, not whether the size is above zero. An
      // entry goes only when every xorb it names is known to be absent.
      if (!size || *size) return;  // one still stored (or unknown): the entry stays
    }
    // An error here means the entry may still exist, so it is not counted as dropped.
    if (removeAllVersions(key)) return;
    ++dropped;
  });
  if (dropped.load() > 0) TLOG("xet: " + std::to_string(dropped.load()) + " deduplication entries of removed xorbs dropped");
}

base::Result<size_t> Store::releaseRepository(const layout::RepoRef& repo) {
  const auto& ctx = base::Context::SharedBackground();
  // The deduplication entries its files wrote, found while their records
  // and the tables are there; dropped below once their xorbs are gone.
  const std::vector<xet::Hash> indexedChunks = indexedChunksOf(ctx, repo);
  const std::string prefix = keys_.xetRepoXorbsPrefix(repo);
  std::vector<xet::Hash> xorbs;
  auto listing = bucket_->list(ctx, store::ListOptions{prefix, true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    auto name = layout::Keys::nameUnder(prefix, (*entry)->key);
    if (!name) continue;
    auto hash = xet::Hash::parse(*name);
    // A key that names no xorb is the repository's own and goes with it.
    if (hash) xorbs.push_back(*hash);
  }
  std::atomic<size_t> removed{0};
  auto err = base::firstFailure(xorbs.size(), opts_.concurrency, [&](size_t i) -> base::Error {
    const std::string hex = xorbs[i].hex();
    if (auto e = removeAllVersions(keys_.xetRef(hex, repo))) return e;
    auto gone = collect(xorbs[i]);
    if (!gone) return gone.error();
    if (*gone) ++removed;
    // Last: a repeat after a failure above finds the xorb again.
    return removeAllVersions(keys_.xetRepoXorb(repo, hex));
  });
  if (err) return base::Fail(err);
  if (!xorbs.empty())
    TLOG("xet: " + repo.str() + " released " + std::to_string(xorbs.size()) + " xorbs, " +
         std::to_string(removed.load()) + " no longer used by any repository and removed");
  // Also after a repeat whose first run removed the xorbs.
  dropDedupEntries(ctx, indexedChunks);
  return removed.load();
}

// --- collections ---

base::Result<XorbRelease> Store::releaseUnused(const base::Context& ctx, const layout::RepoRef& repo,
                                               const xet::Hash& xorb, base::TimePoint olderThan, bool dryRun) {
  XorbRelease out;
  const std::string hex = xorb.hex();
  const std::string ref = keys_.xetRef(hex, repo);
  const std::string marker = keys_.xetRepoXorb(repo, hex);
  // Written again by every writer that uses the xorb (reference): a date
  // after the cut-off is a use the collection's walk did not see.
  auto young = [&]() -> base::Result<bool> {
    for (const auto& key : {ref, marker}) {
      auto meta = bucket_->stat(ctx, key);
      if (!meta) {
        if (isNotFound(meta.error())) continue;
        return base::Fail(meta.error());
      }
      if (meta->lastModified >= olderThan) return true;
    }
    return false;
  };
  if (dryRun) {
    auto y = young();
    if (!y) return base::Fail(y.error());
    out.released = !*y;
    return out;
  }
  auto took = takeMark(ctx, xorb);
  if (!took) return base::Fail(took.error());
  if (!*took) return out;
  // Under the mark: a writer that references the xorb from here on waits
  // for it and then finds its reference gone and writes it again; one that
  // wrote before has given the reference a new date, seen here.
  auto y = young();
  if (!y || *y) {
    (void)removeAllVersions(keys_.xetDeleting(hex));
    if (!y) return base::Fail(y.error());
    return out;
  }
  if (auto err = removeAllVersions(ref)) {
    (void)removeAllVersions(keys_.xetDeleting(hex));
    return base::Fail(err);
  }
  if (auto err = removeAllVersions(marker)) {
    (void)removeAllVersions(keys_.xetDeleting(hex));
    return base::Fail(err);
  }
  out.released = true;
  auto size = bucket_->stat(ctx, keys_.xetXorb(hex));
  auto gone = collectMarked(ctx, xorb);
  if (!gone) return base::Fail(gone.error());
  out.xorbRemoved = *gone;
  if (*gone && size) out.bytes = size->size;
  return out;
}

base::Result<std::optional<int64_t>> Store::removeUnreferenced(const base::Context& ctx, const xet::Hash& xorb) {
  auto size = bucket_->stat(ctx, keys_.xetXorb(xorb.hex()));
  auto gone = collect(xorb);
  if (!gone) return base::Fail(gone.error());
  if (!*gone) return std::optional<int64_t>();
  return std::optional<int64_t>(size ? size->size : 0);
}

// --- shards and files ---

std::string claimant(std::string_view account) { return base::sha256Hex(account).substr(0, 32); }

base::Result<Registered> Store::registerShard(const base::Context& ctx, const layout::RepoRef& repo,
                                              std::string_view bytes, std::string_view account) {
  const std::string by = claimant(account);
  // Bounds what the files may name (chunks, xorbs) before any is looked at.
  auto shard = xet::parseShard(xet::asBytes(bytes));
  if (!shard) return base::Fail(shard.error());
  if (shard->footer && !shard->footer->chunkHashKey.isZero())
    return base::Fail(base::Invalid("an uploaded shard carries plain chunk hashes, not keyed ones"));
  if (shard->files.size() > opts_.maxShardFiles)
    return base::Fail(base::Invalid("a shard registers at most " + std::to_string(opts_.maxShardFiles) +
                                    " files, not " + std::to_string(shard->files.size())));
  // Every xorb the shard names, in order of first mention.
  std::vector<xet::Hash> xorbs;
  std::unordered_set<xet::Hash, xet::HashHasher> seen;
  for (const auto& f : shard->files) {
    if (!f.terms.empty() && f.verification.size() != f.terms.size())
      return base::Fail(base::Invalid("file " + f.hash.hex() + " carries no verification hashes"));
    for (const auto& t : f.terms)
      if (seen.insert(t.xorb).second) xorbs.push_back(t.xorb);
  }
  for (const auto& x : shard->xorbs)
    if (seen.insert(x.hash).second) xorbs.push_back(x.hash);

  Registered out;
  for (const auto& f : shard->files) {
    FileRecord rec;
    rec.hash = f.hash;
    if (f.sha256) rec.sha256 = xet::sha256Hex(*f.sha256);
    rec.size = f.size();
    for (const auto& t : f.terms) rec.terms.push_back(xet::FileTerm{t.xorb, t.size, t.chunkStart, t.chunkEnd, 0});
    out.files.push_back(std::move(rec));
  }
  // The same shard registered before by this repository: checked then, and
  // its records, references and entries are there (the shard object is
  // written after them, and goes only with the repository). One stat.
  const std::string shardKey = keys_.xetShard(repo, base::sha256Hex(bytes));
  if (auto before = bucket_->stat(ctx, shardKey); before) {
    out.inserted = false;
    return out;
  } else if (!isNotFound(before.error())) {
    return base::Fail(before.error());
  }

  std::vector<std::string> created;
  if (auto err = reference(ctx, repo, xorbs, created)) return base::Fail(err);
  auto undo = [&](base::Error err) {
    unreference(created);
    return base::Fail(std::move(err));
  };

  // The tables from the store: what proves a xorb is stored. Their chunks
  // count against the shard's budget as they arrive, so a shard of a few
  // terms cannot make this hold the tables of thousands of large xorbs.
  const uint64_t budget = xet::shardChunkBudget(bytes.size()) + xet::kMaxXorbChunks;
  std::atomic<uint64_t> loaded{0};
  const base::Error overBudget =
      base::Invalid("the xorbs the shard names hold more than " + std::to_string(budget) +
                    " chunks, more than a shard of " + std::to_string(bytes.size()) + " bytes may name");
  std::vector<std::shared_ptr<const XorbTable>> tables(xorbs.size());
  if (auto err = base::firstFailure(xorbs.size(), opts_.concurrency, [&](size_t i) -> base::Error {
        if (loaded.load() > budget) return overBudget;
        auto t = readTable(ctx, xorbs[i]);
        if (!t) return t.error();
        if (loaded.fetch_add((*t)->chunks.size()) + (*t)->chunks.size() > budget) return overBudget;
        tables[i] = std::move(*t);
        return {};
      }))
    return undo(err);
  std::unordered_map<xet::Hash, const XorbTable*, xet::HashHasher> byHash;
  for (size_t i = 0; i < xorbs.size(); ++i) byHash.emplace(xorbs[i], tables[i].get());

  for (const auto& x : shard->xorbs) {
    const XorbTable& t = *byHash.at(x.hash);
    if (t.chunks.size() != x.chunks.size() || t.merkleChunks() != x.merkleChunks())
      return undo(base::Invalid("xorb " + x.hash.hex() + ": the shard lists other chunks than the stored xorb holds"));
  }
  const xet::XorbChunksLookup lookup =
      [&](const xet::Hash& h) -> base::Result<std::optional<std::span<const xet::XorbChunk>>> {
    auto it = byHash.find(h);
    if (it == byHash.end()) return std::nullopt;
    return std::optional<std::span<const xet::XorbChunk>>(it->second->chunks);
  };
  for (const auto& f : shard->files)
    if (auto err = xet::verifyFile(f, lookup, true)) return undo(err);

  // A file registered by several files of the shard is written once.
  std::vector<const FileRecord*> unique;
  {
    std::unordered_set<xet::Hash, xet::HashHasher> files;
    for (const auto& f : out.files)
      if (files.insert(f.hash).second) unique.push_back(&f);
  }
  // The files, then their sha256 claims. A claim is written once: one
  // refuted (its bytes had another sha256) stays refuted. Nothing counts
  // as holding the content until its bytes were checked (markVerified).
  if (auto err = base::firstFailure(unique.size(), opts_.concurrency, [&](size_t i) -> base::Error {
        const FileRecord& f = *unique[i];
        store::WriteOptions opts;
        opts.contentType = "application/json";
        auto done = bucket_->write(ctx, keys_.xetFile(repo, f.hash.hex()), encodeFile(f), opts);
        if (!done) return done.error();
        if (f.sha256.empty()) return {};
        store::WriteOptions once;
        once.precondition = store::Precondition::absent();
        auto claimed = bucket_->write(ctx, keys_.xetClaim(repo, f.sha256, by, f.hash.hex()), "", once);
        if (!claimed && claimed.error().code() != base::Code::kFailedPrecondition) return claimed.error();
        return {};
      }))
    return base::Fail(err);

  store::WriteOptions once;
  once.precondition = store::Precondition::absent();
  once.contentType = "application/octet-stream";
  auto kept = bucket_->write(ctx, shardKey, bytes, once);
  if (!kept && kept.error().code() != base::Code::kFailedPrecondition) return base::Fail(kept.error());
  out.inserted = static_cast<bool>(kept);

  // Deduplication is an optimisation: a failure here costs later uploads
  // some sharing, never this one. One entry per chunk for the whole shard.
  std::vector<std::pair<xet::Hash, std::vector<xet::Hash>>> entries;
  {
    std::unordered_set<xet::Hash, xet::HashHasher> indexedHere;
    for (const FileRecord* f : unique) {
      std::vector<std::shared_ptr<const XorbTable>> termTables;
      for (const auto& t : f->terms) termTables.push_back(tables[static_cast<size_t>(
          std::find(xorbs.begin(), xorbs.end(), t.xorb) - xorbs.begin())]);
      for (auto& e : indexedChunks(*f, termTables))
        if (indexedHere.insert(e.first).second) entries.push_back(std::move(e));
    }
  }
  if (auto err = base::firstFailure(entries.size(), opts_.concurrency, [&](size_t i) -> base::Error {
        auto w = bucket_->write(ctx, keys_.xetChunk(entries[i].first.hex()), encodeDedup(entries[i].second));
        return w ? base::Error() : w.error();
      }))
    TLOG("xet: deduplication entries of a shard of " + repo.str() + " not written: " + err.text());
  return out;
}

base::Result<std::vector<Claim>> Store::claims(const base::Context& ctx, const layout::RepoRef& repo,
                                               std::string_view sha256, std::string_view account) {
  const std::string sha = base::toLower(sha256);
  const std::string prefix = keys_.xetClaimsPrefix(repo, sha);
  const std::string mine = claimant(account) + "/";
  // The keys below `under`, at most `limit` (skipping those below `skip`).
  auto keysBelow = [&](const std::string& under, const std::string& skip,
                       size_t limit) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto listing = bucket_->list(ctx, store::ListOptions{under, true, {}});
    while (out.size() < limit) {
      auto entry = listing->next();
      if (!entry) return base::Fail(entry.error());
      if (!*entry) break;
      if (!skip.empty() && (*entry)->key.starts_with(skip)) continue;
      out.push_back((*entry)->key);
    }
    return out;
  };
  auto own = keysBelow(prefix + mine, "", SIZE_MAX);
  if (!own) return base::Fail(own.error());
  auto others = keysBelow(prefix, prefix + mine, kOtherClaims);
  if (!others) return base::Fail(others.error());
  std::vector<std::pair<std::string, bool>> keys;
  for (auto& k : *own) keys.emplace_back(std::move(k), true);
  for (auto& k : *others) keys.emplace_back(std::move(k), false);

  std::vector<std::optional<Claim>> found(keys.size());
  if (auto err = base::firstFailure(keys.size(), opts_.concurrency, [&](size_t i) -> base::Error {
        const std::string& key = keys[i].first;
        auto hash = xet::Hash::parse(key.substr(key.rfind('/') + 1));
        if (!hash) return {};
        auto meta = bucket_->stat(ctx, key);
        if (!meta) return isNotFound(meta.error()) ? base::Error() : meta.error();
        found[i] = Claim{*hash, keys[i].second, meta->metadata.contains("mismatch")};
        return {};
      }))
    return base::Fail(err);
  std::vector<Claim> out;
  for (auto& c : found)
    if (c) out.push_back(*c);
  // Earlier versions wrote the claim as the sha256 record itself.
  auto legacy = bucket_->stat(ctx, keys_.xetSha256(repo, sha));
  if (legacy) {
    const auto& m = legacy->metadata;
    auto named = m.find(kMetaXetHash);
    if (named != m.end() && !m.contains("verified") && !m.contains("mismatch"))
      if (auto hash = xet::Hash::parse(named->second);
          hash && std::none_of(out.begin(), out.end(), [&](const Claim& c) { return c.file == *hash; }))
        out.push_back(Claim{*hash, false, false});
  } else if (!isNotFound(legacy.error())) {
    return base::Fail(legacy.error());
  }
  return out;
}

base::Error Store::markVerified(const base::Context& ctx, const layout::RepoRef& repo, std::string_view sha256,
                                const FileRecord& file) {
  store::WriteOptions opts;
  opts.metadata[kMetaXetHash] = file.hash.hex();
  opts.metadata[kMetaSize] = std::to_string(file.size);
  opts.metadata["verified"] = "1";
  auto done = bucket_->write(ctx, keys_.xetSha256(repo, base::toLower(sha256)), file.hash.hex(), opts);
  return done ? base::Error() : done.error();
}

base::Error Store::markMismatch(const base::Context& ctx, const layout::RepoRef& repo, std::string_view sha256,
                                const xet::Hash& file) {
  const std::string sha = base::toLower(sha256);
  const std::string prefix = keys_.xetClaimsPrefix(repo, sha);
  const std::string suffix = "/" + file.hex();
  std::vector<std::string> keys;
  auto listing = bucket_->list(ctx, store::ListOptions{prefix, true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return entry.error();
    if (!*entry) break;
    if ((*entry)->key.ends_with(suffix)) keys.push_back((*entry)->key);
  }
  store::WriteOptions opts;
  opts.metadata["mismatch"] = "1";
  if (auto err = base::firstFailure(keys.size(), opts_.concurrency, [&](size_t i) -> base::Error {
        auto done = bucket_->write(ctx, keys[i], "", opts);
        return done ? base::Error() : done.error();
      }))
    return err;
  // The record of an earlier version that names the file, likewise.
  auto legacy = bucket_->stat(ctx, keys_.xetSha256(repo, sha));
  if (!legacy) return isNotFound(legacy.error()) ? base::Error() : legacy.error();
  auto named = legacy->metadata.find(kMetaXetHash);
  if (named == legacy->metadata.end() || named->second != file.hex() || legacy->metadata.contains("verified"))
    return {};
  store::WriteOptions mark;
  mark.metadata = legacy->metadata;
  mark.metadata["mismatch"] = "1";
  auto marked = bucket_->write(ctx, keys_.xetSha256(repo, sha), file.hex(), mark);
  return marked ? base::Error() : marked.error();
}

// `tables[i]` must be the table of `file.terms[i]`. The result depends only on the file, its
// tables and `dedupXorbs`, so `indexedChunksOf` can work out at deletion which entries a
// registration wrote.
std::vector<std::pair<xet::Hash, std::vector<xet::Hash>>> Store::indexedChunks(
    const FileRecord& file, const std::vector<std::shared_ptr<const XorbTable>>& tables) const {
  // For each indexed chunk: the xorbs of its term and the terms after it.
  std::vector<std::pair<xet::Hash, std::vector<xet::Hash>>> entries;
  std::unordered_set<xet::Hash, xet::HashHasher> done;
  for (size_t i = 0; i < file.terms.size(); ++i) {
    const xet::FileTerm& t = file.terms[i];
    for (uint32_t c = t.chunkStart; c < t.chunkEnd; ++c) {
      const xet::Hash& chunk = tables[i]->chunks[c].hash;
      const bool first = i == 0 && c == t.chunkStart;
      // The file's first chunk is taken whatever its hash; others need a last word divisible by
      // 1024, so 2048 qualifies and 2049 does not. A chunk that occurs again keeps the entry of
      // its first place.
      if ((!first && !indexed(chunk)) || !done.insert(chunk).second) continue;
      std::vector<xet::Hash> near;
      // Starts at the chunk's own term and skips repeats. For terms in xorbs A, B, A, C and a
      // limit of 3, a chunk of the first term gets A, B, C and one of the third gets A, C.
      for (size_t j = i; j < file.terms.size() && near.size() < opts_.dedupXorbs; ++j)
        if (std::find(near.begin(), near.end(), file.terms[j].xorb) == near.end()) near.push_back(file.terms[j].xorb);
      entries.emplace_back(chunk, std::move(near));
    }
  }
  return entries;
}

base::Result<std::optional<FileRecord>> Store::file(const base::Context& ctx, const layout::RepoRef& repo,
                                                    const xet::Hash& hash) {
  auto blob = bucket_->read(ctx, keys_.xetFile(repo, hash.hex()), kMaxRecordBytes);
  if (!blob) {
    // A file that is not registered is an empty optional; a record that cannot be decoded is an
    // error, so damage does not pass for absence.
    if (isNotFound(blob.error())) return std::optional<FileRecord>();
    return base::Fail(blob.error());
  }
  auto f = decodeFile(blob->bytes);
  if (!f) return base::Fail(f.error());
  return std::optional<FileRecord>(std::move(*f));
}

base::Result<std::optional<FileRecord>> Store::fileBySha256(const base::Context& ctx, const layout::RepoRef& repo,
                                                            std::string_view sha256) {
  // The sha256 is lowered to match the lower-case hex of the stored key. The record holds only a
  // hash, so 1,024 bytes are ample.
  auto blob = bucket_->read(ctx, keys_.xetSha256(repo, base::toLower(sha256)), 1024);
  if (!blob) {
    if (isNotFound(blob.error())) return std::optional<FileRecord>();
    return base::Fail(blob.error());
  }
  auto hash = xet::Hash::parse(base::trimSpace(blob->bytes));
  if (!hash) return base::Fail(base::Errorf("damaged xet record of " + std::string(sha256), base::Code::kInternal));
  // Still empty when the sha256 record exists but the file record it names does not.
  return file(ctx, repo, *hash);
}

base::Error Store::shareFile(const base::Context& ctx, const layout::RepoRef& to, const FileRecord& file,
                             bool verified) {
  std::vector<xet::Hash> xorbs;
  std::unordered_set<xet::Hash, xet::HashHasher> seen;
  for (const auto& t : file.terms)
    if (seen.insert(t.xorb).second) xorbs.push_back(t.xorb);
  std::vector<std::string> created;
  if (auto err = reference(ctx, to, xorbs, created)) return err;
  store::WriteOptions json;
  json.contentType = "application/json";
  auto done = bucket_->write(ctx, keys_.xetFile(to, file.hash.hex()), encodeFile(file), json);
  if (done && !file.sha256.empty()) {
    store::WriteOptions opts;
    opts.metadata[kMetaXetHash] = file.hash.hex();
    opts.metadata[kMetaSize] = std::to_string(file.size);
    if (verified) opts.metadata["verified"] = "1";
    done = bucket_->write(ctx, keys_.xetSha256(to, file.sha256), file.hash.hex(), opts);
  }
  if (!done) {
    unreference(created);
    return done.error();
  }
  return {};
}

base::Result<xet::ReconstructionPlan> Store::plan(const base::Context& ctx, const FileRecord& file,
                                                  std::optional<xet::ByteRange> range) {
  return xet::planReconstruction(file.terms, range,
                                 [&](const xet::Hash& x) -> base::Result<std::vector<xet::XorbChunk>> {
                                   // The cached table will do here: a plan needs the chunk layout,
                                   // which does not change for a given hash.
                                   auto t = table(ctx, x);
                                   if (!t) return base::Fail(t.error());
                                   return (*t)->chunks;
                                 });
}

// --- deduplication ---

base::Result<std::vector<layout::RepoRef>> Store::xorbUsers(const base::Context& ctx, const xet::Hash& xorb,
                                                            size_t limit) {
  const std::string prefix = keys_.xetRefsPrefix(xorb.hex());
  std::vector<layout::RepoRef> out;
  auto listing = bucket_->list(ctx, store::ListOptions{prefix, true, {}});
  while (out.size() < limit) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    auto name = layout::Keys::nameUnder(prefix, (*entry)->key);
    if (!name) continue;
    const size_t slash = name->find('/');
    if (slash == std::string::npos) continue;
    out.push_back(layout::RepoRef{name->substr(0, slash), name->substr(slash + 1)});
  }
  return out;
}

base::Result<bool> Store::usesXorb(const base::Context& ctx, const layout::RepoRef& repo, const xet::Hash& xorb) {
  auto meta = bucket_->stat(ctx, keys_.xetRef(xorb.hex(), repo));
  if (meta) return true;
  if (isNotFound(meta.error())) return false;
  return base::Fail(meta.error());
}

base::Result<std::optional<std::string>> Store::dedup(const base::Context& ctx, const xet::Hash& chunk,
                                                      const XorbVisible& visible) {
  auto blob = bucket_->read(ctx, keys_.xetChunk(chunk.hex()), kMaxRecordBytes);
  if (!blob) {
    if (isNotFound(blob.error())) return std::optional<std::string>();
    return base::Fail(blob.error());
  }
  auto near = decodeDedup(blob->bytes);
  if (!near) return base::Fail(near.error());
  if (near->size() > opts_.dedupXorbs) near->resize(opts_.dedupXorbs);
  // Only xorbs still stored: a client builds on what the answer names.
  std::vector<std::shared_ptr<const XorbTable>> tables(near->size());
  if (auto err = base::firstFailure(near->size(), opts_.concurrency, [&](size_t i) -> base::Error {
        auto meta = bucket_->stat(ctx, keys_.xetTable((*near)[i].hex()));
        if (!meta) return isNotFound(meta.error()) ? base::Error() : meta.error();
        // Only xorbs of repositories the caller may read: the answer
        // tells that a file holds the chunk, and its sizes.
        auto allowed = visible((*near)[i]);
        if (!allowed) return allowed.error();
        if (!*allowed) return {};
        auto t = table(ctx, (*near)[i]);
        if (t) tables[i] = std::move(*t);
        else if (!t.error().is(errXorbMissing())) return t.error();
        return {};
      }))
    return base::Fail(err);

  // The chunk hashes are keyed with a key of this answer: a client finds
  // the chunks it has (it keys its own hashes) and learns nothing of the
  // others.
  const std::string random = base::randomBytes(32);
  if (random.size() != 32) return base::Fail(base::Errorf("no random key", base::Code::kInternal));
  xet::Hash key = xet::Hash::fromBytes(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(random.data()), 32));
  xet::Shard answer;
  for (size_t i = 0; i < near->size(); ++i) {
    if (!tables[i]) continue;
    xet::ShardXorb x = tables[i]->shardXorb((*near)[i]);
    for (auto& c : x.chunks) c.hash = xet::keyedHash(key, c.hash);
    answer.xorbs.push_back(std::move(x));
  }
  if (answer.xorbs.empty()) return std::optional<std::string>();
  const auto now = unixSeconds(std::chrono::system_clock::now());
  answer.footer = xet::ShardFooter{key, static_cast<uint64_t>(now), static_cast<uint64_t>(now + 24 * 3600)};
  return std::optional<std::string>(xet::serializeShard(answer));
}

}  // namespace cas
