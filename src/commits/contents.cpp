/*
 * Stores a repository's file contents under keys built from their sha256, and reads, copies and
 * links to them there. Bytes reach a content key in two ways: put writes it directly and gives the
 * store the expected hash, while the other uploads land under an incoming key with a random ending
 * and are copied over once their hash and length have been checked. A client that uploads by
 * itself calls startSingle and then placeUpload, or startMultipart and then completeMultipart;
 * both paths end in checkAndPlace. Both finishing calls can be repeated after a success, since
 * they look for content already in place. What abandoned uploads leave behind is removed by
 * sweepIncoming, by age.
 */
#include "commits/contents.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"

namespace commits {

// Callers get these wrapped around a detail text, so the kind of failure can still be told apart
// from the message.
BASE_DEFINE_ERROR(errContentMismatch, "content does not match its object ID", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errPartsMismatch, "uploaded parts do not match", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errNotUploaded, "nothing was uploaded for this object", base::Code::kNotFound)

namespace {

// Reads of a completed upload to hash it go this many bytes at a time.
constexpr size_t kHashChunk = 1 << 20;

// The body as the store reads it, remembering a failure to read it (the
// client went away or sent less than it announced).
class RememberingReader final : public base::Reader {
 public:
  explicit RememberingReader(base::Reader& body) : body_(body) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = body_.read(buf, n);
    // Kept apart from the store's own result, so that put can tell a body that failed from a store
    // that failed.
    if (!got) err_ = got.error();
    return got;
  }
  const base::Error& error() const { return err_; }

 private:
  // Borrowed, not owned: the body has to outlive this reader.
  base::Reader& body_;
  base::Error err_;
};

// The body as the store reads it, hashed and counted on the way.
class HashingReader final : public base::Reader {
 public:
  explicit HashingReader(base::Reader& body) : body_(body) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = body_.read(buf, n);
    if (!got) {
      err_ = got.error();
      return got;
    }
    // Only the bytes this read delivered are hashed, not the whole buffer; a short read leaves old
    // data behind them.
    hash_.update(std::string_view(buf, *got));
    total_ += static_cast<int64_t>(*got);
    return got;
  }
  const base::Error& error() const { return err_; }
  int64_t total() const { return total_; }
  // Ends the hash, so it is called once, after the last read.
  std::string hex() { return base::hexEncode(hash_.finish()); }

 private:
  base::Reader& body_;
  base::Sha256 hash_;
  int64_t total_ = 0;
  base::Error err_;
};

}  // namespace

Contents::Contents(std::shared_ptr<store::Bucket> bucket, layout::Keys keys)
    : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

// Writes the body straight to its content key. The expected hash goes along with the write, and a
// mismatch the store reports comes back as errContentMismatch.
base::Error Contents::put(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                          base::Reader& body, int64_t size) {
  RememberingReader source(body);
  store::WriteOptions opts;
  // One spelling for both the key and the expected hash: "AB12" and "ab12" must name the same
  // content.
  opts.contentSha256 = base::toLower(sha256);
  auto done = bucket_->put(ctx, keys_.content(repo, opts.contentSha256), source, size, opts);
  if (done) return {};
  // Asked before the store's error is looked at: when the body broke off, the store's failure only
  // follows from it, and the caller should hear of a bad request instead.
  if (source.error())
    return base::Errorf("cannot read the upload: " + source.error().text(), base::Code::kInvalidArgument);
  if (done.error().is(store::errContentHashMismatch())) return base::Wrap(errContentMismatch(), base::Errorf(sha256));
  return done.error();
}

// The key follows from the bytes, so storing the same bytes twice for a repository names one
// object, not two.
base::Result<std::string> Contents::putBytes(const base::Context& ctx, const layout::RepoRef& repo,
                                             std::string_view bytes) {
  const std::string sha = base::sha256Hex(bytes);
  base::StringReader reader{std::string(bytes)};
  if (auto err = put(ctx, repo, sha, reader, static_cast<int64_t>(bytes.size()))) return base::Fail(err);
  return sha;
}

// An entry that carries its own place (`at`, relative to the layout's prefix) is read from there;
// its sha256 then plays no part in the key.
std::string Contents::keyOf(const layout::RepoRef& repo, const Entry& entry) const {
  return entry.at.empty() ? keys_.content(repo, base::toLower(entry.sha256)) : keys_.withPrefix(entry.at);
}

base::Result<bool> Contents::copyFrom(const base::Context& ctx, const layout::RepoRef& from,
                                      const layout::RepoRef& to, const std::string& sha256) {
  const std::string sha = base::toLower(sha256);
  // Content is only ever written under its own hash, so the copy is too.
  auto done = bucket_->copy(ctx, keys_.content(from, sha), keys_.content(to, sha));
  if (!done) {
    // Absent content is an answer (false), not an error, so the caller can choose another way to
    // get it.
    if (done.error().code() == base::Code::kNotFound) return false;
    return base::Fail(done.error());
  }
  return true;
}

// Gives an empty optional, not an error, when the content is absent or has another size than the
// caller expects.
base::Result<std::optional<std::string>> Contents::downloadURL(const base::Context& ctx, const layout::RepoRef& repo,
                                                               const std::string& sha256, int64_t size,
                                                               std::chrono::seconds validity) {
  const std::string key = keys_.content(repo, base::toLower(sha256));
  auto meta = bucket_->stat(ctx, key);
  if (!meta) {
    if (meta.error().code() == base::Code::kNotFound) return std::optional<std::string>();
    return base::Fail(meta.error());
  }
  // A negative size means the caller does not know it, and skips the comparison.
  if (size >= 0 && meta->size != size) return std::optional<std::string>();
  auto url = bucket_->presignGet(key, validity);
  // Recoded so that a failure to sign cannot pass for missing content or a bad request.
  if (!url) return base::Fail(base::WithCode(base::Code::kInternal, url.error()));
  return std::optional<std::string>(std::move(*url));
}

base::Result<std::string> Contents::read(const base::Context& ctx, const layout::RepoRef& repo, const Entry& entry,
                                         size_t maxBytes) const {
  // Refused from the recorded size without asking the store. The limit is passed to the read below
  // as well, for an entry whose recorded size is unknown or too small.
  if (entry.size > static_cast<int64_t>(maxBytes))
    return base::Fail(base::Errorf(entry.path + " holds more than " + std::to_string(maxBytes) + " bytes",
                                   base::Code::kTooLarge));
  auto got = bucket_->read(ctx, keyOf(repo, entry), maxBytes);
  if (!got) return base::Fail(got.error());
  return std::move(got->bytes);
}

base::Result<MultipartUpload> Contents::startMultipart(const layout::RepoRef& repo, const std::string& sha256,
                                                       int64_t size, int64_t partSize,
                                                       std::chrono::seconds validity) {
  if (partSize <= 0 || size <= 0)
    return base::Fail(base::Errorf("a multipart upload needs a size and a part size", base::Code::kInvalidArgument));
  // Rounded up, so the last part may be shorter: 10 bytes in parts of 4 give (10 + 3) / 4 = 3
  // parts, and 8 bytes give 11 / 4 = 2.
  const int64_t parts = (size + partSize - 1) / partSize;
  MultipartUpload up;
  // The random ending keeps two uploads of the same content at the same time from writing to one
  // key.
  up.key = keys_.incoming(repo, base::toLower(sha256), base::hexEncode(base::randomBytes(8)));
  auto id = bucket_->startMultipart(base::Context::SharedBackground(), up.key);
  if (!id) return base::Fail(id.error());
  up.uploadId = std::move(*id);
  up.partURLs.reserve(static_cast<size_t>(parts));
  // Part numbers start at 1 but the list at 0: the URL of part 1 is partURLs[0].
  for (int64_t i = 1; i <= parts; ++i) {
    auto url = bucket_->presignPart(up.key, up.uploadId, static_cast<int>(i), validity);
    // The caller never learns this upload's ID, so nobody else could finish or abort it now.
    if (!url) {
      (void)bucket_->abortMultipart(base::Context::SharedBackground(), up.key, up.uploadId);
      return base::Fail(url.error());
    }
    up.partURLs.push_back(std::move(*url));
  }
  return up;
}

// For a body whose hash is checked here and not by the store: it is hashed while it streams to an
// incoming key, because the result is known only after the last byte, and the content key must not
// hold unchecked bytes.
base::Error Contents::putStreamed(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                                  base::Reader& body, int64_t size) {
  const std::string sha = base::toLower(sha256);
  const std::string key = keys_.incoming(repo, sha, base::hexEncode(base::randomBytes(8)));
  HashingReader source(body);
  auto done = bucket_->put(ctx, key, source, size);
  if (!done) {
    if (source.error())
      return base::Errorf("cannot read the upload: " + source.error().text(), base::Code::kInvalidArgument);
    return done.error();
  }
  const std::string got = source.hex();
  if (got != sha || source.total() != size) {
    TLOG("upload of " + repo.str() + " content " + sha + " refused: the " + std::to_string(source.total()) +
         " bytes have sha256 " + got);
    (void)bucket_->remove(ctx, key);
    return base::Wrap(errContentMismatch(), base::Errorf("the uploaded bytes hash to " + got));
  }
  // The incoming object is removed whether or not the copy succeeded, so after a failed copy the
  // client has to send the body again.
  auto placed = bucket_->copy(ctx, key, keys_.content(repo, sha));
  (void)bucket_->remove(ctx, key);
  return placed ? base::Error() : placed.error();
}

base::Result<SingleUpload> Contents::startSingle(const layout::RepoRef& repo, const std::string& sha256,
                                                 int64_t size, std::chrono::seconds validity) {
  // Zero is allowed here, unlike in startMultipart, where an empty object would give no parts at
  // all.
  if (size < 0) return base::Fail(base::Errorf("an upload needs a size", base::Code::kInvalidArgument));
  SingleUpload up;
  up.key = keys_.incoming(repo, base::toLower(sha256), base::hexEncode(base::randomBytes(8)));
  auto url = bucket_->presignPut(up.key, size, base::toLower(sha256), validity);
  if (!url) return base::Fail(url.error());
  up.url = std::move(*url);
  // Made from the same lower-case hash as the URL; the client sends these headers with its upload.
  up.headers = store::Bucket::presignedPutHeaders(base::toLower(sha256));
  return up;
}

base::Error Contents::placeUpload(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                                  int64_t size, const std::string& key) {
  const std::string sha = base::toLower(sha256);
  // Only a key startSingle could have made for this content.
  const std::string own = keys_.incoming(repo, sha, "");
  // The key comes from the client. With P for the expected beginning, P followed by "a1" passes,
  // while P alone, P followed by "a/b" and another repository's or content's key are refused.
  if (!key.starts_with(own) || key.size() == own.size() || key.find('/', own.size()) != std::string::npos)
    return base::Errorf("the key " + key + " is not an upload of " + sha + " to " + repo.str(),
                        base::Code::kInvalidArgument);
  auto placed = bucket_->stat(ctx, keys_.content(repo, sha));
  // Already in place, for instance when the client repeats the call: the new upload is dropped
  // unread.
  if (placed && placed->size == size) {
    (void)bucket_->remove(ctx, key);
    return {};
  }
  // Not found, or found with another size, goes on to the upload; any other failure leaves the
  // state unknown and ends here.
  if (!placed && placed.error().code() != base::Code::kNotFound) return placed.error();
  auto arrived = bucket_->stat(ctx, key);
  if (!arrived) {
    if (arrived.error().code() == base::Code::kNotFound) return base::Wrap(errNotUploaded(), base::Errorf(sha));
    return arrived.error();
  }
  // A length other than the announced one is refused before a byte is read.
  if (arrived->size != size) {
    TLOG("upload of " + repo.str() + " content " + sha + " refused: " + std::to_string(arrived->size) +
         " bytes arrived, " + std::to_string(size) + " announced");
    (void)bucket_->remove(ctx, key);
    return base::Wrap(errContentMismatch(), base::Errorf(std::to_string(arrived->size) + " bytes arrived, the object has " +
                                                         std::to_string(size)));
  }
  return checkAndPlace(ctx, repo, sha, size, key);
}

// Reads the whole object back in chunks, so memory stays at one buffer whatever its size, and
// copies it to its content key only when both hash and length agree.
base::Error Contents::checkAndPlace(const base::Context& ctx, const layout::RepoRef& repo, const std::string& sha256,
                                    int64_t size, const std::string& key) {
  auto stream = bucket_->open(ctx, key);
  if (!stream) return stream.error();
  base::Sha256 hash;
  std::string buf(kHashChunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n) return n.error();
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  (*stream)->close();
  const std::string got = base::hexEncode(hash.finish());
  // Only an object below this repository's incoming prefix is removed afterwards; one at any other
  // key stays, whatever the outcome.
  const bool incoming = key.starts_with(keys_.incomingPrefix(repo));
  if (got != base::toLower(sha256) || total != size) {
    TLOG("upload of " + repo.str() + " content " + sha256 + " refused: the " + std::to_string(total) +
         " bytes have sha256 " + got);
    if (incoming) (void)bucket_->remove(ctx, key);
    return base::Wrap(errContentMismatch(), base::Errorf("the uploaded bytes hash to " + got));
  }
  // Copied first, removed second: if the copy fails, the upload is still there and a repeated call
  // can check it again.
  auto placed = bucket_->copy(ctx, key, keys_.content(repo, base::toLower(sha256)));
  if (!placed) return placed.error();
  if (incoming) (void)bucket_->remove(ctx, key);
  return {};
}

// Completes from the parts the store lists, after comparing them with the announced size and, when
// given, the client's own list. The joined object then goes through checkAndPlace, since part
// sizes and ETags do not prove the sha256.
base::Error Contents::completeMultipart(const base::Context& ctx, const layout::RepoRef& repo,
                                        const std::string& sha256, int64_t size, const std::string& key,
                                        const std::string& uploadId,
                                        const std::optional<std::map<int, std::string>>& claimedParts) {
  auto parts = bucket_->listParts(ctx, key, uploadId);
  if (!parts) {
    if (parts.error().code() != base::Code::kNotFound) return parts.error();
    // The upload is gone: completed by an earlier attempt (or aborted).
    auto placed = bucket_->stat(ctx, keys_.content(repo, base::toLower(sha256)));
    // An earlier attempt got all the way through; its answer may have been lost.
    if (placed && placed->size == size) return {};
    // An earlier attempt joined the parts but did not place the result, so the work resumes at the
    // check.
    auto completed = bucket_->stat(ctx, key);
    if (completed) return checkAndPlace(ctx, repo, sha256, size, key);
    return base::Wrap(errPartsMismatch(), base::Errorf("the upload " + uploadId + " is gone and nothing was stored"));
  }
  // Never complete from a partial list: the parts are 1..n without a gap,
  // hold the announced size, and are the parts the client listed.
  int64_t total = 0;
  // Relies on the list being in ascending order: parts 1, 2, 4 fail at i = 2, where 3 is expected,
  // and the message names part 3.
  for (size_t i = 0; i < parts->size(); ++i) {
    if ((*parts)[i].number != static_cast<int>(i + 1))
      return base::Wrap(errPartsMismatch(), base::Errorf("missing part number " + std::to_string(i + 1)));
    total += (*parts)[i].size;
  }
  if (parts->empty()) return base::Wrap(errPartsMismatch(), base::Errorf("no parts were uploaded"));
  if (total != size)
    return base::Wrap(errPartsMismatch(), base::Errorf("the parts hold " + std::to_string(total) +
                                                       " bytes, the object has " + std::to_string(size)));
  if (claimedParts) {
    // Equal counts, plus every stored number found in the claim, mean that neither side has a part
    // the other lacks.
    bool same = claimedParts->size() == parts->size();
    for (size_t i = 0; same && i < parts->size(); ++i) {
      auto it = claimedParts->find((*parts)[i].number);
      // Clients may send the ETag in quotes, so they are taken off before comparing.
      same = it != claimedParts->end() && store::unquoteETag(it->second) == (*parts)[i].etag;
    }
    if (!same)
      return base::Wrap(errPartsMismatch(), base::Errorf("the store holds " + std::to_string(parts->size()) +
                                                         " parts that differ from the " +
                                                         std::to_string(claimedParts->size()) +
                                                         " parts of the request"));
  }
  auto done = bucket_->completeMultipart(ctx, key, uploadId, *parts);
  if (!done) return done.error();
  return checkAndPlace(ctx, repo, sha256, size, key);
}

// Removes leftovers in two passes, since unfinished multipart uploads are not objects and a
// listing does not show them. Returns how many uploads and objects went.
base::Result<size_t> Contents::sweepIncoming(const base::Context& ctx, std::chrono::seconds age) {
  const std::string root = keys_.incomingRoot();
  // With an age of one hour at 12:00 the cutoff is 11:00: an upload from 11:30 stays, one from
  // 11:00 or earlier goes. The age has to exceed the time a client may take, or running uploads
  // are cut off.
  const auto cutoff = std::chrono::system_clock::now() - age;
  auto incoming = [&](const std::string& key) { return key.starts_with(root); };
  size_t cleaned = 0;
  auto pending = bucket_->pendingUploads(ctx, root);
  if (!pending) return base::Fail(pending.error());
  for (const auto& u : *pending) {
    // The prefix is checked again on each key, so nothing outside the incoming root is aborted
    // even if the store returns more than was asked for.
    if (!incoming(u.key) || u.initiated > cutoff) continue;
    if (auto err = bucket_->abortMultipart(ctx, u.key, u.uploadId)) {
      TLOG("sweep: cannot abort the upload " + u.uploadId + " of " + u.key + ": " + err.text());
      // One upload that cannot be aborted does not stop the sweep; it is not counted, and a later
      // sweep meets it again.
      continue;
    }
    ++cleaned;
  }
  auto listing = bucket_->list(ctx, store::ListOptions{root, true, {}});
  for (;;) {
    auto entry = listing->next();
    // A listing that fails ends the sweep with an error; what was removed up to then stays
    // removed.
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    if (!incoming((*entry)->key) || (*entry)->lastModified > cutoff) continue;
    if (auto err = bucket_->remove(ctx, (*entry)->key)) {
      TLOG("sweep: cannot remove " + (*entry)->key + ": " + err.text());
      continue;
    }
    ++cleaned;
  }
  return cleaned;
}

}  // namespace commits
