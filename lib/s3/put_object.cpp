// PutObject: one PUT, or one of three multipart flows (known size from a
// plain stream, known size from a random-access source in parallel, unknown
// size). Every multipart flow aborts its upload on any failure.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/object_info.h"
#include "s3/part_info.h"
#include "s3/put_options.h"
#include "s3/readers.h"

namespace s3 {

namespace {

bool isGoogleEndpoint(const Endpoint& ep) { return ep.host == "storage.googleapis.com"; }

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

base::Result<UploadInfo> ClientImpl::PutObject(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, base::Reader& reader, int64_t size,
                                               const PutObjectOptions& opts) {
  if (size == -1 && opts.DisableMultipart)
    return base::Fail(errInvalidArgument("object size must be provided with disable multipart upload"));
  if (auto e = validatePutOptions(opts)) return base::Fail(e);
  if (size < -1) return base::Fail(errInvalidArgument("Input object size cannot be negative."));
  if (size > kMaxMultipartPutObjectSize)
    return base::Fail(errEntityTooLarge(size, kMaxMultipartPutObjectSize, bucket, key));
  if (!opts.ContentSHA256.empty()) {
    if (size < 0) return base::Fail(errInvalidArgument("object size must be provided with a content SHA-256"));
    if (!isSha256Hex(opts.ContentSHA256))
      return base::Fail(errInvalidArgument("content SHA-256 must be 64 hexadecimal digits"));
    if (size > kMaxPartSize) return base::Fail(errEntityTooLarge(size, kMaxPartSize, bucket, key));
    return putObjectDo(ctx, bucket, key, reader, size, opts);
  }
  if (isGoogleEndpoint(ep_) || opts.DisableMultipart) {
    if (size > kMaxPartSize) return base::Fail(errEntityTooLarge(size, kMaxPartSize, bucket, key));
    return putObjectDo(ctx, bucket, key, reader, size, opts);
  }

  int64_t partSize = opts.PartSize > 0 ? static_cast<int64_t>(opts.PartSize) : kMinPartSize;
  if (size == -1) return putMultipartUnknown(ctx, bucket, key, reader, opts);
  if (size > partSize) {
    if (auto* at = dynamic_cast<base::ReaderAt*>(&reader)) return putMultipartParallel(ctx, bucket, key, *at, size, opts);
    return putMultipartSequential(ctx, bucket, key, reader, size, opts);
  }
  return putObjectDo(ctx, bucket, key, reader, size, opts);
}

base::Result<UploadInfo> ClientImpl::putObjectDo(const base::Context& ctx, const std::string& bucket,
                                                 const std::string& key, base::Reader& reader, int64_t size,
                                                 const PutObjectOptions& opts) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (auto e = checkValidObjectName(key)) return base::Fail(e);

  // Exactly size bytes; a seekable source is replayable on retry.
  std::unique_ptr<base::Reader> body;
  if (auto* seekable = dynamic_cast<base::SeekableReader*>(&reader))
    body = std::make_unique<SectionReader>(*seekable, size);
  else
    body = std::make_unique<LimitedReader>(reader, size);

  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.objectName = key;
  meta.customHeader = putOptionHeaders(opts);
  meta.contentBody = body.get();
  meta.contentLength = size;
  if (!opts.ContentSHA256.empty()) {
    // Signed with the caller's digest: the store checks the bytes against it.
    meta.contentSHA256Hex = base::toLower(opts.ContentSHA256);
  } else {
    meta.streamSha256 = true;
  }
  auto ex = executeMethod(ctx, "PUT", std::move(meta));
  if (ex.err) return base::Fail(ex.err);
  if (ex.resp->status != 200) {
    ErrorAnswer answer{ex.resp->status, ex.resp->statusText, ex.resp->headers, {}};
    return base::Fail(toError(httpRespToErrorResponse(answer, bucket, key)));
  }
  const auto& h = ex.resp->headers;
  UploadInfo info;
  info.Bucket = bucket;
  info.Key = key;
  info.ETag = base::unquote(h.get("ETag"));
  info.Size = size;
  info.VersionID = h.get("X-Amz-Version-Id");
  readChecksums(h, info);
  parseExpiration(h.get("X-Amz-Expiration"), info.Expiration, info.ExpirationRuleID);
  return info;
}

static CompletePart completePartOf(const ObjectPart& part) {
  return CompletePart{part.PartNumber,   part.ETag,           part.ChecksumCRC32,     part.ChecksumCRC32C,
                      part.ChecksumSHA1, part.ChecksumSHA256, part.ChecksumCRC64NVME};
}

base::Result<UploadInfo> ClientImpl::finishUpload(const base::Context& ctx, const std::string& bucket,
                                                  const std::string& key, const std::string& uploadID,
                                                  std::vector<CompletePart> done, int64_t sent, int64_t size,
                                                  const PutObjectOptions& opts) {
  if (size >= 0 && sent != size)
    return base::Fail(abortAfter(bucket, key, uploadID, errUnexpectedEOF(sent, size, bucket, key)));
  auto info = completeUpload(ctx, bucket, key, uploadID, std::move(done), opts);
  if (!info) return base::Fail(abortAfter(bucket, key, uploadID, info.error()));
  info->Size = sent;
  return info;
}

namespace {

// The part being sent while the caller reads the next one: on a thread of
// its own, or (no thread to be had) on the caller's, at once.
class PartInFlight {
 public:
  ~PartInFlight() { wait(); }

  template <class F>
  void start(F send) {
    active_ = true;
    try {
      thread_ = std::thread([this, send = std::move(send)]() mutable { result_ = send(); });
    } catch (const std::system_error&) {
      result_ = send();
    }
  }

  // The outcome of the part started last; nullopt when none is running.
  std::optional<base::Result<ObjectPart>> wait() {
    if (!active_) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    active_ = false;
    return std::move(result_);
  }

 private:
  bool active_ = false;
  std::thread thread_;
  base::Result<ObjectPart> result_ = base::Fail(base::Errorf("part not sent"));
};

}  // namespace

base::Result<UploadInfo> ClientImpl::putMultipartSequential(const base::Context& ctx, const std::string& bucket,
                                                            const std::string& key, base::Reader& reader,
                                                            int64_t size, const PutObjectOptions& opts) {
  auto parts = OptimalPartInfo(size, opts.PartSize);
  if (!parts) return base::Fail(parts.error());
  auto uploadID = NewMultipartUpload(ctx, bucket, key, opts);
  if (!uploadID) return base::Fail(uploadID.error());

  // Two part buffers: while one part goes to the store, the caller's thread
  // reads the next into the other, so the source and the store work at
  // once (reading a whole part before sending it held a copy to the sum of
  // the two times instead of the longer). Reading stays on the caller's
  // thread: a source that blocks holds no other thread.
  PartBuffer bufs[2];
  std::unique_ptr<base::StringReader> bodies[2];
  base::Context work = base::Context::WithCancel(ctx);
  PartInFlight flight;
  std::vector<CompletePart> done;
  int64_t totalRead = 0;
  // Ends the part in flight; its failure, if any. On failure of the caller's
  // own, the part in flight is cancelled first.
  auto settle = [&](bool cancel) -> base::Error {
    if (cancel) work.cancel();
    auto part = flight.wait();
    if (!part) return {};
    if (!*part) return part->error();
    done.push_back(completePartOf(**part));
    return {};
  };
  auto fail = [&](base::Error err) {
    (void)settle(true);
    return base::Fail(abortAfter(bucket, key, *uploadID, std::move(err)));
  };

  for (int64_t n = 1; n <= parts->totalPartsCount; ++n) {
    const size_t slot = static_cast<size_t>(n - 1) % 2;
    int64_t want = size >= 0 && n == parts->totalPartsCount ? parts->lastPartSize : parts->partSize;
    auto got = bufs[slot].fill(reader, static_cast<size_t>(want));
    if (!got) return fail(got.error());
    if (*got == 0 && n > 1) break;
    // The part before this one is through before this one goes.
    if (auto err = settle(false)) return fail(err);
    bodies[slot] = base::StringReader::View(std::string_view(bufs[slot].data(), *got));
    flight.start([&, n, body = bodies[slot].get(), len = static_cast<int64_t>(*got)] {
      return uploadPart(work, bucket, key, *uploadID, static_cast<int>(n), *body, len);
    });
    totalRead += static_cast<int64_t>(*got);
    if (static_cast<int64_t>(*got) < want) break;
    if (size < 0 && n == parts->totalPartsCount) {
      // Every part is used; more data would be cut off silently.
      char probe;
      auto more = reader.read(&probe, 1);
      if (!more) return fail(more.error());
      if (*more > 0) return fail(errEntityTooLarge(totalRead + 1, totalRead, bucket, key));
    }
  }
  if (auto err = settle(false)) return fail(err);
  return finishUpload(ctx, bucket, key, *uploadID, std::move(done), totalRead, size, opts);
}

base::Result<UploadInfo> ClientImpl::putMultipartParallel(const base::Context& ctx, const std::string& bucket,
                                                          const std::string& key, base::ReaderAt& reader,
                                                          int64_t size, const PutObjectOptions& opts) {
  const int workerCount = opts.NumThreads > 0 ? static_cast<int>(opts.NumThreads) : kParallelPartUploads;
  auto parts = ParallelPartInfo(size, opts.PartSize, workerCount);
  if (!parts) return base::Fail(parts.error());
  auto uploadID = NewMultipartUpload(ctx, bucket, key, opts);
  if (!uploadID) return base::Fail(uploadID.error());

  // Workers take part numbers in turn; the first failure stops the others.
  base::Context work = base::Context::WithCancel(ctx);
  std::atomic<int64_t> nextPart{1};
  std::mutex mu;
  std::vector<CompletePart> done;
  int64_t uploaded = 0;
  base::Error firstErr;
  auto worker = [&] {
    for (;;) {
      int64_t n = nextPart.fetch_add(1);
      if (n > parts->totalPartsCount || work.done()) return;
      int64_t len = n == parts->totalPartsCount ? parts->lastPartSize : parts->partSize;
      SectionReaderAt section(reader, (n - 1) * parts->partSize, len);
      auto part = uploadPart(work, bucket, key, *uploadID, static_cast<int>(n), section, len);
      std::lock_guard lk(mu);
      if (!part) {
        if (!firstErr) firstErr = part.error();
        work.cancel();
        return;
      }
      uploaded += len;
      done.push_back(completePartOf(*part));
    }
  };

  int64_t workers = std::min<int64_t>(workerCount, parts->totalPartsCount);
  std::vector<std::thread> threads;
  try {
    for (int64_t i = 1; i < workers; ++i) threads.emplace_back(worker);
  } catch (const std::system_error& e) {
    TLOG(std::string("store: starting upload workers failed: ") + e.what());
  }
  worker();  // the calling thread is one of the workers
  for (auto& t : threads) t.join();

  if (firstErr) return base::Fail(abortAfter(bucket, key, *uploadID, firstErr));
  if (auto e = ctx.err()) return base::Fail(abortAfter(bucket, key, *uploadID, e));
  return finishUpload(ctx, bucket, key, *uploadID, std::move(done), uploaded, size, opts);
}

base::Result<UploadInfo> ClientImpl::putMultipartUnknown(const base::Context& ctx, const std::string& bucket,
                                                         const std::string& key, base::Reader& reader,
                                                         const PutObjectOptions& opts) {
  // The sequential flow with size -1: the upload created first even for a
  // few bytes, no byte-count check. Without a configured part size the
  // parts are kUnknownSizePartSize, not the 528 MiB that would let 10000
  // parts reach 5 TiB: every such stream holds two parts in memory.
  PutObjectOptions bounded = opts;
  if (bounded.PartSize == 0) bounded.PartSize = static_cast<uint64_t>(kUnknownSizePartSize);
  return putMultipartSequential(ctx, bucket, key, reader, -1, bounded);
}

}  // namespace s3
