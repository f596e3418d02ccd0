/*
 * Turns the calls of the Bucket interface into requests of an S3 client, and the answers back into
 * the store's own types. Settings flow from readConfig into openS3Bucket, which builds the client
 * and an S3Bucket that keeps it with a copy of the settings. Keys go to the store as the caller
 * gave them: cfg_.prefix is not added here. A failed request is usually passed through storeError,
 * so callers get a usable code and a showable cause. ETags lose their quotes on the way out, so
 * they can be compared and handed back as preconditions. Presigned links get the public host after
 * signing.
 */
#include "store/s3_bucket.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "env/env.h"
#include "s3/client.h"

namespace store {

// A store failure as the rooms above see it: its code (a transport failure
// is kUnavailable), and a public cause that names no address, bucket or
// key.
base::Error storeError(const base::Error& err) {
  // An empty error means success and stays empty, which lets remove and abortMultipart pass their
  // result straight in. An error that already has a public cause is kept, so translating twice
  // does not replace the first, more exact cause.
  if (!err || err.as<base::PublicCause>()) return err;
  std::string cause = "store request failed";
  base::Error out = err;
  // Timeouts are tested before transport errors: a timeout that is also a TransportError should
  // read as a slow store, not an unreachable one.
  if (err.is(base::errDeadlineExceeded()) || httpc::isTimeoutError(err)) {
    cause = "store did not answer in time";
    // Only the two vague codes are raised to kUnavailable. A code that already says something,
    // such as kNotFound, is kept because callers branch on it.
    if (err.code() == base::Code::kUnknown || err.code() == base::Code::kInternal)
      out = base::WithCode(base::Code::kUnavailable, err);
  } else if (err.as<httpc::TransportError>()) {
    cause = "store unreachable";
    if (err.code() == base::Code::kUnknown || err.code() == base::Code::kInternal)
      out = base::WithCode(base::Code::kUnavailable, err);
  } else if (const s3::ErrorResponse* rec = s3::findErrorResponse(err)) {
    // An answer with status 503 and code SlowDown gives "store answered 503 SlowDown"; without a
    // code it ends after the number. The record's other text is left out of the cause, and the
    // error keeps its code.
    cause = "store answered " + std::to_string(rec->StatusCode) + (rec->Code.empty() ? "" : " " + rec->Code);
  }
  return base::withPublicCause(out, std::move(cause));
}

namespace {

// An unset variable and one set to nothing both come back as an empty string, so readConfig can
// test for either with empty().
std::string plainLookup(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Gives the translated error as std::unexpected, which converts to a Result of whatever type the
// calling method returns.
std::unexpected<base::Error> fail(const base::Error& err) { return base::Fail(storeError(err)); }

// A store answer's ETag without its quotes.
std::string bare(std::string etag) { return unquoteETag(etag); }

// Shared by put and startMultipart, so both kinds of upload carry the same metadata, content type
// and precondition.
s3::PutObjectOptions putOptions(const WriteOptions& opts) {
  s3::PutObjectOptions o;
  o.UserMetadata = opts.metadata;
  o.ContentType = opts.contentType;
  o.ContentSHA256 = opts.contentSha256;
  o.DisableMultipart = opts.singleRequest;
  o.PartSize = opts.partSize;
  switch (opts.precondition.kind) {
    case Precondition::Kind::kNone:
      break;
    case Precondition::Kind::kAbsent:
      // Becomes If-None-Match with a star: the store refuses the write when the key already holds
      // an object, so two writers cannot both create it.
      o.IfNoneMatchAny = true;
      break;
    case Precondition::Kind::kMatches:
      // The write goes through only while the object still has this ETag. Quotes are removed
      // first, so callers may pass either form.
      o.IfMatch = bare(opts.precondition.etag);
      break;
  }
  return o;
}

ObjectMeta metaOf(const s3::ObjectInfo& info) {
  ObjectMeta m;
  m.key = info.Key;
  m.size = info.Size;
  m.etag = bare(info.ETag);
  m.lastModified = info.LastModified;
  m.versionId = info.VersionID;
  // HTTP header names ignore case, so the store may hand back user metadata in another case than
  // it was written in. Lowering the names gives callers one spelling to look up; of two names that
  // differ only in case, the one visited last stays.
  for (const auto& [k, v] : info.UserMetadata) m.metadata[base::toLower(k)] = v;
  return m;
}

// Adapts the client's lister to Listing. Each next() has three outcomes: an entry, an empty
// optional at the end of the listing, or an error.
class S3Listing final : public Listing {
 public:
  explicit S3Listing(std::unique_ptr<s3::ObjectLister> lister) : lister_(std::move(lister)) {}
  base::Result<std::optional<Listed>> next() override {
    auto o = lister_->next();
    if (!o) return std::optional<Listed>();
    // The lister reports a failure inside an item, so Err must be looked at before the other
    // fields are used; otherwise a broken listing would show up as an entry.
    if (o->Err) return fail(o->Err);
    return std::optional<Listed>(Listed{o->Key, o->Size, bare(o->ETag), o->LastModified});
  }

 private:
  std::unique_ptr<s3::ObjectLister> lister_;
};

// The same adapter for listings with versions. Delete markers come through as entries of their
// own, told apart by the flag taken from IsDeleteMarker.
class S3VersionListing final : public VersionListing {
 public:
  explicit S3VersionListing(std::unique_ptr<s3::ObjectLister> lister) : lister_(std::move(lister)) {}
  base::Result<std::optional<Version>> next() override {
    auto o = lister_->next();
    if (!o) return std::optional<Version>();
    if (o->Err) return fail(o->Err);
    return std::optional<Version>(Version{o->Key, o->VersionID, o->IsDeleteMarker, bare(o->ETag)});
  }

 private:
  std::unique_ptr<s3::ObjectLister> lister_;
};

// A reader over a store object that closes it when dropped.
class S3Stream final : public base::ReadCloser {
 public:
  explicit S3Stream(std::unique_ptr<s3::Object> obj) : obj_(std::move(obj)) {}
  // Dropping the stream is enough to release the store object, so a caller may stop reading
  // halfway.
  ~S3Stream() override { obj_->close(); }
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = obj_->read(buf, n);
    if (!got) return fail(got.error());
    return got;
  }
  void close() override { obj_->close(); }

 private:
  std::unique_ptr<s3::Object> obj_;
};

class S3Bucket final : public Bucket {
 public:
  // The settings are copied, so later changes to the caller's Config do not reach this bucket. The
  // client is shared by all its calls.
  S3Bucket(std::shared_ptr<s3::Client> client, Config cfg) : client_(std::move(client)), cfg_(std::move(cfg)) {}

  base::Result<Blob> read(const base::Context& ctx, const std::string& key, size_t limit) override {
    return readObject(ctx, key, {}, limit);
  }

  base::Result<Blob> readVersion(const base::Context& ctx, const std::string& key, const std::string& versionId,
                                 size_t limit) override {
    return readObject(ctx, key, versionId, limit);
  }

  base::Result<ObjectMeta> statVersion(const base::Context& ctx, const std::string& key,
                                       const std::string& versionId) override {
    s3::GetObjectOptions o;
    o.VersionID = versionId;
    auto info = client_->StatObject(ctx, cfg_.bucket, key, o);
    if (!info) return fail(info.error());
    return metaOf(*info);
  }

  std::unique_ptr<VersionListing> listKeyVersions(const base::Context& ctx, const std::string& key,
                                                  int pageKeys) override {
    // The store lists by prefix, not by exact key: asking for "a/b" also brings the versions of
    // "a/bc". That is why the listing is passed through onlyKey together with the key.
    s3::ListObjectsOptions o;
    o.Prefix = key;
    o.Recursive = true;
    o.WithVersions = true;
    // The caller picks the page size here, whereas list and listVersions take it from
    // cfg_.listPageKeys.
    o.MaxKeys = pageKeys;
    return onlyKey(std::make_unique<S3VersionListing>(client_->ListObjects(ctx, cfg_.bucket, o)), key);
  }

  base::Result<Written> write(const base::Context& ctx, const std::string& key, std::string_view bytes,
                              const WriteOptions& opts) override {
    // The reader is a view of the caller's bytes, not meant to outlive this call; put is finished
    // with it before it returns.
    auto reader = base::StringReader::View(bytes);
    return put(ctx, key, *reader, static_cast<int64_t>(bytes.size()), opts);
  }

  base::Result<ObjectMeta> stat(const base::Context& ctx, const std::string& key) override {
    auto info = client_->StatObject(ctx, cfg_.bucket, key, {});
    if (!info) return fail(info.error());
    return metaOf(*info);
  }

  base::Result<std::unique_ptr<base::ReadCloser>> open(const base::Context& ctx, const std::string& key,
                                                       int64_t offset) override {
    auto obj = client_->GetObject(ctx, cfg_.bucket, key, {});
    if (!obj) return fail(obj.error());
    // An offset of zero or less reads from the start without a seek. A failed seek is returned
    // here, so the caller does not get a stream at the wrong position.
    if (offset > 0)
      if (auto err = (*obj)->seek(offset)) return fail(err);
    return std::unique_ptr<base::ReadCloser>(std::make_unique<S3Stream>(std::move(*obj)));
  }

  base::Result<Written> put(const base::Context& ctx, const std::string& key, base::Reader& body, int64_t size,
                            const WriteOptions& opts) override {
    auto done = client_->PutObject(ctx, cfg_.bucket, key, body, size, putOptions(opts));
    if (!done) {
      const s3::ErrorResponse* er = s3::findErrorResponse(done.error());
      // When the caller gave a hash and the store says the body does not match it, the error
      // becomes errContentHashMismatch, so callers can tell bad content from a failing store.
      // Without a hash from the caller, the same answers are ordinary store failures.
      if (!opts.contentSha256.empty() && er && (er->Code == "XAmzContentSHA256Mismatch" || er->Code == "BadDigest"))
        return base::Fail(base::Wrap(errContentHashMismatch(), done.error()));
      return fail(done.error());
    }
    return Written{bare(done->ETag), done->VersionID};
  }

  base::Result<Written> copy(const base::Context& ctx, const std::string& from, const std::string& to) override {
    auto done = client_->CopyObject(ctx, cfg_.bucket, from, to, {});
    if (!done) return fail(done.error());
    return Written{bare(done->ETag), done->VersionID};
  }

  base::Error remove(const base::Context& ctx, const std::string& key) override {
    auto err = client_->RemoveObject(ctx, cfg_.bucket, key, {});
    // A key that is already gone counts as removed, so a removal can be repeated after an unclear
    // failure.
    if (err && err.code() == base::Code::kNotFound) return {};
    return storeError(err);
  }

  std::unique_ptr<Listing> list(const base::Context& ctx, const ListOptions& opts) override {
    s3::ListObjectsOptions o;
    o.Prefix = opts.prefix;
    o.Recursive = opts.recursive;
    o.StartAfter = opts.startAfter;
    o.MaxKeys = cfg_.listPageKeys;
    return std::make_unique<S3Listing>(client_->ListObjects(ctx, cfg_.bucket, o));
  }

  std::unique_ptr<VersionListing> listVersions(const base::Context& ctx, const std::string& prefix) override {
    s3::ListObjectsOptions o;
    o.Prefix = prefix;
    o.Recursive = true;
    o.WithVersions = true;
    o.MaxKeys = cfg_.listPageKeys;
    return std::make_unique<S3VersionListing>(client_->ListObjects(ctx, cfg_.bucket, o));
  }

  base::Error removeVersion(const base::Context& ctx, const Version& version) override {
    s3::RemoveObjectOptions o;
    // Naming the version removes that version itself. On a versioned bucket, a removal without
    // one, as in remove, adds a delete marker instead.
    o.VersionID = version.versionId;
    auto err = client_->RemoveObject(ctx, cfg_.bucket, version.key, o);
    if (err && err.code() == base::Code::kNotFound) return {};
    return storeError(err);
  }

  // The result holds only what could not be removed: an empty vector means every version is gone.
  // The outer error is for a request that failed as a whole.
  base::Result<std::vector<std::pair<Version, base::Error>>> removeVersions(
      const base::Context& ctx, const std::vector<Version>& versions) override {
    std::vector<s3::ObjectToRemove> objects;
    objects.reserve(versions.size());
    for (const auto& v : versions) objects.push_back({v.key, v.versionId});
    auto failed = client_->RemoveObjects(ctx, cfg_.bucket, objects);
    if (!failed) return fail(failed.error());
    std::vector<std::pair<Version, base::Error>> out;
    for (auto& f : *failed) {
      // As in removeVersion, a version that no longer exists is not a failure.
      if (f.Err.code() == base::Code::kNotFound) continue;
      // Only the key and version id are filled in; the delete marker flag and ETag are
      // placeholders, so match these entries to the input by the first two.
      out.emplace_back(Version{f.Key, f.VersionID, false, {}}, f.Err);
    }
    return out;
  }

  base::Result<std::string> presignGet(const std::string& key, std::chrono::seconds validity) override {
    // The presign methods take no context, so signing uses the shared background one and is not
    // cancelled with a request.
    auto url = client_->PresignedGetObject(base::Context::SharedBackground(), cfg_.bucket, key, validity, {});
    if (!url) return fail(url.error());
    return withPublicHost(*url, cfg_.publicHost);
  }

  base::Result<std::string> presignGetRange(const std::string& key, uint64_t first, uint64_t last,
                                            std::chrono::seconds validity) override {
    base::Headers signedRange;
    // Both ends are included, as HTTP ranges are: first 0 and last 99 ask for 100 bytes. The
    // header goes into the signing call, so the link's user has to send the same Range.
    signedRange.set("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    auto url = client_->Presign(base::Context::SharedBackground(), "GET", cfg_.bucket, key, validity, {}, signedRange);
    if (!url) return fail(url.error());
    return withPublicHost(*url, cfg_.publicHost);
  }

  base::Result<std::string> presignPart(const std::string& key, const std::string& uploadId, int part,
                                        std::chrono::seconds validity) override {
    // The part number and upload id are in the signed query, so each part of an upload needs a
    // link of its own.
    s3::QueryValues q{{"partNumber", {std::to_string(part)}}, {"uploadId", {uploadId}}};
    auto url = client_->Presign(base::Context::SharedBackground(), "PUT", cfg_.bucket, key, validity, q, {});
    if (!url) return fail(url.error());
    return withPublicHost(*url, cfg_.publicHost);
  }

  base::Result<std::string> presignPut(const std::string& key, int64_t size, const std::string& sha256,
                                       std::chrono::seconds validity) override {
    // Size and hash headers are fixed when signing, so the link serves an upload of just this
    // length and content, and the uploader must send the same values.
    base::Headers fixed;
    fixed.set("Content-Length", std::to_string(size));
    for (const auto& [name, value] : presignedPutHeaders(sha256)) fixed.set(name, value);
    auto url = client_->Presign(base::Context::SharedBackground(), "PUT", cfg_.bucket, key, validity, {}, fixed);
    if (!url) return fail(url.error());
    return withPublicHost(*url, cfg_.publicHost);
  }

  base::Result<std::string> startMultipart(const base::Context& ctx, const std::string& key,
                                           const WriteOptions& opts) override {
    auto id = client_->NewMultipartUpload(ctx, cfg_.bucket, key, putOptions(opts));
    if (!id) return fail(id.error());
    return id;
  }

  base::Result<std::vector<Part>> listParts(const base::Context& ctx, const std::string& key,
                                            const std::string& uploadId) override {
    std::vector<Part> parts;
    // Each page starts after the marker. With parts 1 to 2500 and full pages of 1000, the requests
    // carry markers 0, 1000 and 2000, and the third answer is not truncated. A marker that fails
    // to grow ends in an error instead of an endless loop.
    for (int marker = 0;;) {
      auto page = client_->ListObjectParts(ctx, cfg_.bucket, key, uploadId, marker, 1000);
      if (!page) return fail(page.error());
      for (const auto& p : page->ObjectParts) parts.push_back(Part{p.PartNumber, bare(p.ETag), p.Size});
      if (!page->IsTruncated) break;
      // The part number limit bounds the pages of an honest store.
      if (page->NextPartNumberMarker <= marker || parts.size() > 10000)
        return base::Fail(base::Errorf("the part listing of " + key + " does not advance"));
      marker = page->NextPartNumberMarker;
    }
    // Ascending part numbers are the order S3 expects when an upload is completed, so this list
    // can go to completeMultipart as it is.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
    return parts;
  }

  base::Result<Written> completeMultipart(const base::Context& ctx, const std::string& key,
                                          const std::string& uploadId, const std::vector<Part>& parts) override {
    std::vector<s3::CompletePart> done;
    done.reserve(parts.size());
    // The parts are sent in the caller's order and are not sorted here.
    for (const auto& p : parts) {
      s3::CompletePart c;
      c.PartNumber = p.number;
      c.ETag = p.etag;
      done.push_back(std::move(c));
    }
    auto info = client_->CompleteMultipartUpload(ctx, cfg_.bucket, key, uploadId, std::move(done), {});
    if (!info) return fail(info.error());
    return Written{bare(info->ETag), info->VersionID};
  }

  base::Error abortMultipart(const base::Context& ctx, const std::string& key, const std::string& uploadId) override {
    auto err = client_->AbortMultipartUpload(ctx, cfg_.bucket, key, uploadId);
    // An upload that was already aborted or completed is no longer found, and aborting it again
    // counts as done.
    if (err && err.code() == base::Code::kNotFound) return {};
    return storeError(err);
  }

  base::Result<std::vector<PendingUpload>> pendingUploads(const base::Context& ctx,
                                                          const std::string& prefix) override {
    auto uploads = client_->ListMultipartUploads(ctx, cfg_.bucket, prefix);
    if (!uploads) return fail(uploads.error());
    std::vector<PendingUpload> out;
    out.reserve(uploads->size());
    for (auto& u : *uploads) out.push_back(PendingUpload{std::move(u.Key), std::move(u.UploadID), u.Initiated});
    return out;
  }

 private:
  // Common path of read and readVersion. It asks for the object's size before taking any bytes,
  // and closes the object on each way out once it is open.
  base::Result<Blob> readObject(const base::Context& ctx, const std::string& key, const std::string& versionId,
                                size_t limit) {
    s3::GetObjectOptions o;
    o.VersionID = versionId;
    auto obj = client_->GetObject(ctx, cfg_.bucket, key, o);
    if (!obj) return fail(obj.error());
    auto info = (*obj)->stat();
    if (!info) {
      (*obj)->close();
      return fail(info.error());
    }
    // Refuses a large object before its body is read into memory: with a limit of 100, a size of
    // 150 gives errTooLarge, while exactly 100 passes.
    if (info->Size > static_cast<int64_t>(limit)) {
      (*obj)->close();
      return base::Fail(base::Wrap(base::errTooLarge(), base::Errorf(key + " holds " + std::to_string(info->Size) +
                                                                     " bytes, at most " + std::to_string(limit))));
    }
    // The limit applies to the reading too, so the bound does not rest on the reported size alone.
    // The object is closed before the result is checked, which covers both outcomes.
    auto bytes = base::readAtMost(**obj, limit);
    (*obj)->close();
    if (!bytes) return fail(bytes.error());
    Blob b{std::move(*bytes), bare(info->ETag), info->LastModified, {}, info->VersionID};
    for (const auto& [k, v] : info->UserMetadata) b.metadata[base::toLower(k)] = v;
    return b;
  }

  std::shared_ptr<s3::Client> client_;
  Config cfg_;
};

}  // namespace

base::Result<Config> readConfig() {
  Config cfg;
  cfg.host = plainLookup("VELMO_HOST");
  cfg.publicHost = plainLookup("VELMO_HOST_PUBLIC");
  // Links then name the same host the server itself uses.
  if (cfg.publicHost.empty()) cfg.publicHost = cfg.host;
  cfg.accessKey = plainLookup("VELMO_ACCESS_KEY");
  cfg.secretKey = plainLookup("VELMO_SECRET_KEY");
  cfg.bucket = plainLookup("VELMO_BUCKET");
  if (cfg.host.empty() || cfg.accessKey.empty() || cfg.secretKey.empty() || cfg.bucket.empty())
    return base::Fail(base::Errorf(
        "environment variables VELMO_HOST, VELMO_ACCESS_KEY, VELMO_SECRET_KEY and VELMO_BUCKET must be set",
        base::Code::kInvalidArgument));
  // A remote prefix that cannot be fetched must not fall back to the bucket
  // root: that is where another deployment's keys and tokens would be.
  auto prefix = env::GetStrict("VELMO_PREFIX", "");
  if (!prefix) return fail(prefix.error());
  cfg.prefix = *prefix;
  auto useSSL = env::GetStrict("VELMO_USE_SSL", "off");
  if (!useSSL) return fail(useSSL.error());
  // Only the exact value "on" turns TLS on; "ON", "true" or "1" leave it off without an error.
  cfg.useSSL = *useSSL == "on";
  auto timeout = env::GetDuration("TESSARY_STORE_TIMEOUT", cfg.timeout);
  if (!timeout) return fail(timeout.error());
  cfg.timeout = *timeout;
  return cfg;
}

base::Result<std::shared_ptr<Bucket>> openS3Bucket(const Config& cfg, std::shared_ptr<httpc::Transport> transport) {
  // Only the host, keys, TLS switch and transport go into the client. The bucket name, page size
  // and public host are read from the copied settings at each call, while cfg.timeout and
  // cfg.prefix are not used here.
  s3::Options opts;
  opts.accessKey = cfg.accessKey;
  opts.secretKey = cfg.secretKey;
  opts.secure = cfg.useSSL;
  opts.transport = std::move(transport);
  auto client = s3::New(cfg.host, &opts);
  if (!client) return fail(client.error());
  return std::shared_ptr<Bucket>(std::make_shared<S3Bucket>(std::move(*client), cfg));
}

std::string withPublicHost(const std::string& url, const std::string& publicHost) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  return url.substr(0, hostStart) + publicHost + url.substr(hostEnd);
}

}  // namespace store
