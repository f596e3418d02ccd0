/*
 * Keeps an object store in memory: keys map to bytes, an MD5 etag, a modification time and
 * metadata, and multipart uploads sit in a table of their own until they are completed. Store
 * operations with a context first pass through fault(), which counts the call and lets a test hook
 * fail it before any state changes. Whole-object writes, from write(), put() and
 * completeMultipart(), meet in store(), which checks hash and precondition and can report failure
 * after the data is already kept. One mutex, mu_, guards objects, uploads, counters and hooks.
 * Listings and streams handed out own copies, so later changes to the bucket don't reach them.
 */
#include "support/memory_bucket.h"

#include <algorithm>
#include <deque>

#include "base/crypto.h"
#include "base/strings.h"

namespace testsupport {

namespace {

// The kNotFound code marks a missing object and also an unknown upload id, so callers can't tell
// the two apart by code.
base::Error notFound(const std::string& key) { return base::Errorf("NoSuchKey: " + key, base::Code::kNotFound); }

// Lowercase or not, the hex form comes from one place, so etags compare as plain strings; they
// carry no quotes, which is why etags given by callers are unquoted before a comparison.
std::string etagOf(std::string_view bytes) { return base::hexEncode(base::md5(bytes)); }

// Serves a listing gathered beforehand. list() has no error in its return type, so a failed call
// is carried in err_ and surfaces at the first next().
class VectorListing final : public store::Listing {
 public:
  explicit VectorListing(std::deque<store::Listed> items, base::Error err = {})
      : items_(std::move(items)), err_(std::move(err)) {}
  base::Result<std::optional<store::Listed>> next() override {
    // Checked before the items, and err_ is never cleared, so a failed listing keeps failing on
    // each call instead of looking like an empty one.
    if (err_) return base::Fail(err_);
    // An empty optional means the end; further calls keep answering the same.
    if (items_.empty()) return std::optional<store::Listed>();
    store::Listed l = std::move(items_.front());
    items_.pop_front();
    return std::optional<store::Listed>(std::move(l));
  }

 private:
  std::deque<store::Listed> items_;
  base::Error err_;
};

// The counterpart of VectorListing for versions, with the same rules: the error wins over items,
// and an empty optional ends the listing.
class VectorVersions final : public store::VersionListing {
 public:
  explicit VectorVersions(std::deque<store::Version> items, base::Error err = {})
      : items_(std::move(items)), err_(std::move(err)) {}
  base::Result<std::optional<store::Version>> next() override {
    if (err_) return base::Fail(err_);
    if (items_.empty()) return std::optional<store::Version>();
    store::Version v = std::move(items_.front());
    items_.pop_front();
    return std::optional<store::Version>(std::move(v));
  }

 private:
  std::deque<store::Version> items_;
  base::Error err_;
};

// Owns the bytes it reads from, so a stream stays readable after its object is overwritten or
// removed.
class BytesStream final : public base::ReadCloser {
 public:
  explicit BytesStream(std::string bytes) : reader_(std::move(bytes)) {}
  base::Result<size_t> read(char* buf, size_t n) override { return reader_.read(buf, n); }
  void close() override {}

 private:
  base::StringReader reader_;
};

}  // namespace

void MemoryBucket::setFaults(FaultHook hook) {
  std::lock_guard lock(mu_);
  faults_ = std::move(hook);
}

// This hook is asked after a write has taken effect, whereas the one from setFaults() is asked
// before anything happens.
void MemoryBucket::setLostAnswers(FaultHook hook) {
  std::lock_guard lock(mu_);
  lostAnswers_ = std::move(hook);
}

// Counts the call under op, then asks the hook whether it should fail; an error that tests true
// means the caller must return without touching the bucket. Failed calls are therefore counted
// too.
base::Error MemoryBucket::fault(std::string_view op, const std::string& key) {
  FaultHook hook;
  {
    std::lock_guard lock(mu_);
    ++calls_[std::string(op)];
    // The hook is copied and then run without mu_, so it may call back into the bucket, for
    // example to change an object just before the operation proceeds.
    hook = faults_;
  }
  return hook ? hook(op, key) : base::Error();
}

bool MemoryBucket::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return objects_.contains(key);
}

// A missing key and an empty object both give an empty string; has() tells them apart.
std::string MemoryBucket::bytes(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? std::string() : it->second.bytes;
}

std::vector<std::string> MemoryBucket::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, o] : objects_) out.push_back(k);
  return out;
}

// Goes round fault(), preconditions and the lost-answer hook, so it is not counted and can't be
// made to fail. It replaces an existing object and leaves its metadata empty.
void MemoryBucket::putRaw(const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  const std::string etag = etagOf(bytes);
  objects_[key] = Object{std::move(bytes), etag, std::chrono::system_clock::now(), {}};
}

// Moves modification times into the past so that age-dependent code can be tested without waiting.
// Start times of pending uploads are not shifted.
void MemoryBucket::age(std::chrono::seconds by) {
  std::lock_guard lock(mu_);
  for (auto& [key, obj] : objects_) obj.modified -= by;
}

// Looks up with find() so that asking about an operation never called gives 0 without adding an
// entry.
size_t MemoryBucket::calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// The common end of write(), put() and completeMultipart(). It locks mu_ itself, so callers must
// not hold it.
base::Result<store::Written> MemoryBucket::store(const std::string& key, std::string bytes,
                                                 const store::WriteOptions& opts) {
  // The hash is checked before the lock and before any change, so a mismatch leaves the old object
  // in place. The expected value is lowercased first, so uppercase hex is accepted.
  if (!opts.contentSha256.empty() && base::sha256Hex(bytes) != base::toLower(opts.contentSha256))
    return base::Fail(store::errContentHashMismatch());
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  // Check and write happen under the same lock: of two threads writing one key with kAbsent, one
  // succeeds and the other sees the new object and fails.
  switch (opts.precondition.kind) {
    case store::Precondition::Kind::kNone:
      break;
    case store::Precondition::Kind::kAbsent:
      if (it != objects_.end())
        return base::Fail(base::Errorf("PreconditionFailed: " + key, base::Code::kFailedPrecondition));
      break;
    case store::Precondition::Kind::kMatches:
      // A missing object fails as well, since there is no etag to match.
      if (it == objects_.end() || it->second.etag != store::unquoteETag(opts.precondition.etag))
        return base::Fail(base::Errorf("PreconditionFailed: " + key, base::Code::kFailedPrecondition));
      break;
  }
  // Must be computed before the bytes are moved into the object.
  const std::string etag = etagOf(bytes);
  objects_[key] = Object{std::move(bytes), etag, std::chrono::system_clock::now(), opts.metadata};
  // The object is already stored here, so an error imitates a write whose answer got lost: the
  // caller sees a failure, yet a retry with kAbsent fails its precondition. The operation name is
  // "write" for put() and completeMultipart() too. The hook runs with mu_ held, so it must not
  // call bucket methods that lock.
  if (lostAnswers_)
    if (auto err = lostAnswers_("write", key)) return base::Fail(err);
  return store::Written{etag, ""};
}

base::Result<store::Blob> MemoryBucket::read(const base::Context&, const std::string& key, size_t limit) {
  if (auto err = fault("read", key)) return base::Fail(err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return base::Fail(notFound(key));
  // An object of exactly limit bytes is still returned; one byte more is an error, not a truncated
  // answer.
  if (it->second.bytes.size() > limit) return base::Fail(base::Wrap(base::errTooLarge(), base::Errorf(key)));
  return store::Blob{it->second.bytes, it->second.etag, it->second.modified, it->second.metadata, {}};
}

base::Result<store::Written> MemoryBucket::write(const base::Context&, const std::string& key, std::string_view bytes,
                                                 const store::WriteOptions& opts) {
  if (auto err = fault("write", key)) return base::Fail(err);
  return store(key, std::string(bytes), opts);
}

base::Result<store::ObjectMeta> MemoryBucket::stat(const base::Context&, const std::string& key) {
  if (auto err = fault("stat", key)) return base::Fail(err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return base::Fail(notFound(key));
  return store::ObjectMeta{key, static_cast<int64_t>(it->second.bytes.size()), it->second.etag, it->second.modified,
                           it->second.metadata, {}};
}

base::Result<std::unique_ptr<base::ReadCloser>> MemoryBucket::open(const base::Context&, const std::string& key,
                                                                   int64_t offset) {
  if (auto err = fault("open", key)) return base::Fail(err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return base::Fail(notFound(key));
  // The offset is clamped to the object: for 10 bytes, offset 4 leaves 6, while offset 25 becomes
  // 10 and gives an empty stream rather than an error. A negative offset reads from the start.
  const size_t from = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), it->second.bytes.size());
  return std::unique_ptr<base::ReadCloser>(std::make_unique<BytesStream>(it->second.bytes.substr(from)));
}

base::Result<store::Written> MemoryBucket::put(const base::Context&, const std::string& key, base::Reader& body,
                                               int64_t size, const store::WriteOptions& opts) {
  if (auto err = fault("put", key)) return base::Fail(err);
  // The body is drained before store() takes the lock, so a slow reader doesn't block other users
  // of the bucket.
  auto bytes = base::readAll(body);
  if (!bytes) return base::Fail(bytes.error());
  // A negative size skips the length check. A body that is too short or too long is refused before
  // anything is stored.
  if (size >= 0 && static_cast<int64_t>(bytes->size()) != size)
    return base::Fail(base::Errorf("IncompleteBody: " + key, base::Code::kInvalidArgument));
  return store(key, std::move(*bytes), opts);
}

// Faults and counts go by the source key. Bytes, etag and metadata carry over, and an existing
// target is replaced without a precondition; the lost-answer hook is not asked.
base::Result<store::Written> MemoryBucket::copy(const base::Context&, const std::string& from, const std::string& to) {
  if (auto err = fault("copy", from)) return base::Fail(err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return base::Fail(notFound(from));
  Object copy = it->second;
  // Changed on the local copy, so the source keeps its own time, unless from and to are the same
  // key.
  copy.modified = std::chrono::system_clock::now();
  objects_[to] = copy;
  return store::Written{copy.etag, ""};
}

base::Error MemoryBucket::remove(const base::Context&, const std::string& key) {
  if (auto err = fault("remove", key)) return err;
  std::lock_guard lock(mu_);
  // Removing an absent key succeeds, so repeating a remove is harmless.
  objects_.erase(key);
  return {};
}

std::unique_ptr<store::Listing> MemoryBucket::list(const base::Context&, const store::ListOptions& opts) {
  if (auto err = fault("list", opts.prefix)) return std::make_unique<VectorListing>(std::deque<store::Listed>{}, err);
  std::lock_guard lock(mu_);
  std::deque<store::Listed> out;
  std::string lastPrefix;
  // Keys are sorted, so those sharing the prefix are adjacent: start at the first possible one and
  // stop at the first that no longer matches.
  for (auto it = objects_.lower_bound(opts.prefix); it != objects_.end() && it->first.starts_with(opts.prefix); ++it) {
    // Compared with the full key, before folding: after "a/b/1", a remaining "a/b/2" still yields
    // the entry "a/b/".
    if (!opts.startAfter.empty() && it->first <= opts.startAfter) continue;
    if (!opts.recursive) {
      // Folds deeper keys into one entry. With prefix "a/" and keys "a/b/1", "a/b/2", "a/c", the
      // search from position 2 finds the slash at 3, so "a/b/" is listed once and "a/c" as an
      // object.
      const size_t slash = it->first.find('/', opts.prefix.size());
      if (slash != std::string::npos) {
        std::string common = it->first.substr(0, slash + 1);
        // Remembering just the last prefix is enough to avoid duplicates, because keys with the
        // same common prefix follow one another.
        if (common != lastPrefix) out.push_back(store::Listed{common, 0, "", {}});
        lastPrefix = std::move(common);
        continue;
      }
    }
    out.push_back(store::Listed{it->first, static_cast<int64_t>(it->second.bytes.size()), it->second.etag,
                                it->second.modified});
  }
  return std::make_unique<VectorListing>(std::move(out));
}

// The bucket keeps one state per key, so each matching key appears once, with the fixed version id
// "null".
std::unique_ptr<store::VersionListing> MemoryBucket::listVersions(const base::Context&, const std::string& prefix) {
  if (auto err = fault("listVersions", prefix))
    return std::make_unique<VectorVersions>(std::deque<store::Version>{}, err);
  std::lock_guard lock(mu_);
  std::deque<store::Version> out;
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(store::Version{it->first, "null", false, it->second.etag});
  return std::make_unique<VectorVersions>(std::move(out));
}

// The version id is not looked at; the key's object goes, and the call is counted and faulted as
// "remove".
base::Error MemoryBucket::removeVersion(const base::Context& ctx, const store::Version& version) {
  return remove(ctx, version.key);
}

// Carries on past failures and returns them beside their versions. The result itself is a success
// even then, so callers have to look at the list; empty means all were removed.
base::Result<std::vector<std::pair<store::Version, base::Error>>> MemoryBucket::removeVersions(
    const base::Context& ctx, const std::vector<store::Version>& versions) {
  std::vector<std::pair<store::Version, base::Error>> failed;
  for (const auto& v : versions)
    if (auto err = remove(ctx, v.key)) failed.emplace_back(v, err);
  return failed;
}

base::Result<std::string> MemoryBucket::presignGet(const std::string& key, std::chrono::seconds validity) {
  return "memory://" + key + "?expires=" + std::to_string(validity.count());
}

base::Result<std::string> MemoryBucket::presignGetRange(const std::string& key, uint64_t first, uint64_t last,
                                                        std::chrono::seconds validity) {
  return "memory://" + key + "?range=" + std::to_string(first) + "-" + std::to_string(last) +
         "&expires=" + std::to_string(validity.count());
}

base::Result<std::string> MemoryBucket::presignPart(const std::string& key, const std::string& uploadId, int part,
                                                    std::chrono::seconds validity) {
  return "memory://" + key + "?uploadId=" + uploadId + "&partNumber=" + std::to_string(part) +
         "&expires=" + std::to_string(validity.count());
}

base::Result<std::string> MemoryBucket::presignPut(const std::string& key, int64_t size, const std::string& sha256,
                                                   std::chrono::seconds validity) {
  return "memory://" + key + "?length=" + std::to_string(size) + "&sha256=" + sha256 +
         "&expires=" + std::to_string(validity.count());
}

// The write options are not kept; completeMultipart() later stores the object with default ones.
// Nothing appears under the key until then.
base::Result<std::string> MemoryBucket::startMultipart(const base::Context&, const std::string& key,
                                                       const store::WriteOptions&) {
  if (auto err = fault("startMultipart", key)) return base::Fail(err);
  std::lock_guard lock(mu_);
  // The counter only goes up, so an id is not handed out again after its upload is completed or
  // aborted.
  const std::string id = "upload-" + std::to_string(++nextUpload_);
  uploads_[id] = Upload{key, {}, std::chrono::system_clock::now()};
  return id;
}

// Takes no context and skips fault(), so parts are neither counted nor failed by the hook. Sending
// the same part number again replaces the earlier bytes.
base::Result<std::string> MemoryBucket::putPart(const std::string& key, const std::string& uploadId, int part,
                                                std::string bytes) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(uploadId);
  // The id alone is not enough: it must belong to an upload started for this very key.
  if (it == uploads_.end() || it->second.key != key) return base::Fail(notFound(key));
  const std::string etag = etagOf(bytes);
  it->second.parts[part] = std::move(bytes);
  return etag;
}

base::Result<std::vector<store::Part>> MemoryBucket::listParts(const base::Context&, const std::string& key,
                                                               const std::string& uploadId) {
  if (auto err = fault("listParts", key)) return base::Fail(err);
  std::lock_guard lock(mu_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end() || it->second.key != key) return base::Fail(notFound(key));
  std::vector<store::Part> parts;
  // Etags are recomputed from the bytes, so they equal what putPart() returned for the part's
  // latest content.
  for (const auto& [n, bytes] : it->second.parts)
    parts.push_back(store::Part{n, etagOf(bytes), static_cast<int64_t>(bytes.size())});
  return parts;
}

// Joins the parts in the order the caller lists them, not by number: with 1 = "ab" and 2 = "cd",
// the list 2, 1 gives "cdab". Uploaded parts that are not listed are dropped.
base::Result<store::Written> MemoryBucket::completeMultipart(const base::Context&, const std::string& key,
                                                             const std::string& uploadId,
                                                             const std::vector<store::Part>& parts) {
  if (auto err = fault("completeMultipart", key)) return base::Fail(err);
  std::string whole;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.key != key) return base::Fail(notFound(key));
    for (const auto& p : parts) {
      auto part = it->second.parts.find(p.number);
      // Returning here leaves the upload and its parts in place, so the caller can try again with
      // a corrected list.
      if (part == it->second.parts.end() || etagOf(part->second) != store::unquoteETag(p.etag))
        return base::Fail(base::Errorf("InvalidPart", base::Code::kInvalidArgument));
      whole += part->second;
    }
    // The upload is gone before store() runs. If the lost-answer hook then reports an error, the
    // object exists, and a second attempt with this id gets not-found.
    uploads_.erase(it);
  }
  // Called after the block above has released mu_, which store() takes again. The etag is the MD5
  // of the joined bytes, as for a plain write.
  return store(key, std::move(whole), {});
}

// An unknown id is no error, so aborting twice works. The key is used only for the fault hook.
base::Error MemoryBucket::abortMultipart(const base::Context&, const std::string& key, const std::string& uploadId) {
  if (auto err = fault("abortMultipart", key)) return err;
  std::lock_guard lock(mu_);
  uploads_.erase(uploadId);
  return {};
}

base::Result<std::vector<store::PendingUpload>> MemoryBucket::pendingUploads(const base::Context&,
                                                                             const std::string& prefix) {
  if (auto err = fault("pendingUploads", prefix)) return base::Fail(err);
  std::lock_guard lock(mu_);
  std::vector<store::PendingUpload> out;
  // Completed and aborted uploads have been erased from the table, so whatever is found here is
  // still open.
  for (const auto& [id, u] : uploads_)
    if (u.key.starts_with(prefix)) out.push_back(store::PendingUpload{u.key, id, u.started});
  return out;
}

}  // namespace testsupport
