// GetObject: a lazy, seekable object stream. The GET is sent on the first
// read, stat or readAt; a seek or a read elsewhere re-requests from that
// offset with "Range: bytes=N-" and "If-Match" the first answer's ETag, so a
// replaced object fails instead of mixing two versions.
#include <charconv>
#include <mutex>

#include "s3/core.h"
#include "s3/errors.h"
#include "s3/object_info.h"

namespace s3 {

namespace {

const base::Error& errClosed() {
  static const base::Error e = base::Error::New("Object is already closed");
  return e;
}

// "bytes 10-99/100" -> 100; -1 when unknown.
int64_t totalFromContentRange(const std::string& v) {
  auto slash = v.rfind('/');
  if (slash == std::string::npos) return -1;
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data() + slash + 1, v.data() + v.size(), n);
  // The number must run to the end of the value, so "100x" counts as unknown, not as 100.
  if (ec != std::errc() || p != v.data() + v.size()) return -1;
  return n;
}

// Two offsets drive the stream: pos_ is where the caller reads next, respPos_ where the open body
// stands. While they agree, reads continue on one response; when they differ, open() replaces it.
// The methods of Object hold mu_ throughout, network waits included, so concurrent calls run one
// after another.
class ObjectStream final : public Object {
 public:
  ObjectStream(std::shared_ptr<ClientImpl> client, base::Context ctx, std::string bucket, std::string key,
               std::string versionId)
      : client_(std::move(client)),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        versionId_(std::move(versionId)) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    std::lock_guard lk(mu_);
    if (auto e = usable()) return base::Fail(e);
    if (n == 0) return size_t{0};
    if (info_ && info_->Size >= 0 && pos_ >= info_->Size) return size_t{0};
    // After seek(500) with the body at 100 the offsets differ, and a new GET starts at 500.
    if (!resp_ || respPos_ != pos_) {
      if (auto e = open(pos_)) {
        // The end is reported without fail(), so a seek back makes the stream readable again.
        if (pastEnd(e, pos_)) return size_t{0};
        return base::Fail(fail(e));
      }
    }
    auto got = resp_->body().read(buf, n);
    if (!got) return base::Fail(fail(got.error()));
    // A body that ends before the known size is an error, not the end of the stream. With size -1
    // the test is never true, and the end of the body is accepted.
    if (*got == 0 && info_ && pos_ < info_->Size) return base::Fail(fail(base::errUnexpectedEOF()));
    pos_ += static_cast<int64_t>(*got);
    respPos_ += static_cast<int64_t>(*got);
    return *got;
  }

  // Sends nothing and accepts offsets past the end; the next read sorts those out.
  base::Error seek(int64_t offset) override {
    std::lock_guard lk(mu_);
    if (auto e = usable()) return e;
    if (offset < 0) return errInvalidArgument("Negative position not allowed for seek.");
    pos_ = offset;
    return {};
  }

  // Leaves pos_ alone but shares the one response with read(). Reading 4096 bytes at 0 and then at
  // 4096 uses a single GET, while alternating with read() at another position reopens each time.
  base::Result<size_t> readAt(char* buf, size_t n, int64_t offset) override {
    std::lock_guard lk(mu_);
    if (auto e = usable()) return base::Fail(e);
    if (offset < 0) return base::Fail(errInvalidArgument("Negative offset not allowed for readAt."));
    if (n == 0) return size_t{0};
    if (info_ && info_->Size >= 0 && offset >= info_->Size) return size_t{0};
    if (!resp_ || respPos_ != offset) {
      if (auto e = open(offset)) {
        if (pastEnd(e, offset)) return size_t{0};
        return base::Fail(fail(e));
      }
    }
    auto got = base::readFull(resp_->body(), buf, n);
    if (!got) return base::Fail(fail(got.error()));
    respPos_ += static_cast<int64_t>(*got);
    if (*got < n && info_ && respPos_ < info_->Size) return base::Fail(fail(base::errUnexpectedEOF()));
    return *got;
  }

  base::Result<ObjectInfo> stat() override {
    std::lock_guard lk(mu_);
    if (auto e = usable()) return base::Fail(e);
    // The response opened here is kept, so a read() at the same position needs no second request.
    if (!info_)
      if (auto e = open(pos_)) return base::Fail(fail(e));
    return *info_;
  }

  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    resp_.reset();
  }

 private:
  // A range starting at or after the end (object size not known yet): the
  // store answers 416, which for a reader is the end of the stream.
  static bool pastEnd(const base::Error& e, int64_t offset) {
    const ErrorResponse* er = asErrorResponse(e);
    // At offset 0 no Range is sent, so a 416 there is passed on as an error.
    return offset > 0 && er && er->StatusCode == 416;
  }

  base::Error usable() const {
    if (closed_) return errClosed();
    return err_;
  }

  // Makes a failure permanent: usable() returns it from then on, and seek() does not clear it.
  // Argument errors bypass this and leave the stream usable.
  base::Error fail(base::Error e) {
    if (!err_) err_ = e;
    resp_.reset();
    return err_;
  }

  // Requires mu_ to be held. If it fails, resp_ stays null and respPos_ is stale, which is why
  // callers test resp_ first.
  base::Error open(int64_t offset) {
    resp_.reset();
    RequestMetadata meta;
    meta.bucketName = bucket_;
    meta.objectName = key_;
    meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
    if (!versionId_.empty()) meta.queryValues["versionId"] = {versionId_};
    if (offset > 0) meta.customHeader.set("Range", "bytes=" + std::to_string(offset) + "-");
    if (!etag_.empty()) meta.customHeader.set("If-Match", "\"" + etag_ + "\"");
    auto ex = client_->executeMethod(ctx_, "GET", std::move(meta));
    if (ex.err) return ex.err;
    // Only the first successful answer sets the size and ETag; later ones are held to that ETag by
    // If-Match.
    if (!info_) {
      auto info = objectInfoFromHeaders(ex.resp->headers, bucket_, key_);
      if (!info) return info.error();
      // Content-Length of a partial answer covers only the range: from offset 10 of 100 bytes it
      // is 90, while the end checks need 100.
      if (ex.resp->status == 206) info->Size = totalFromContentRange(ex.resp->headers.get("Content-Range"));
      info_ = std::move(*info);
      etag_ = info_->ETag;
    }
    resp_ = std::move(ex.resp);
    respPos_ = offset;
    return {};
  }

  std::shared_ptr<ClientImpl> client_;
  // Kept for the stream's whole life, since every later GET runs under it.
  base::Context ctx_;
  std::string bucket_, key_, versionId_;

  std::mutex mu_;
  std::unique_ptr<httpc::Response> resp_;
  int64_t pos_ = 0;       // the read position
  int64_t respPos_ = -1;  // offset of the open response's next byte
  std::optional<ObjectInfo> info_;
  std::string etag_;
  base::Error err_;  // the first failure, returned from then on
  bool closed_ = false;
};

}  // namespace

// Checks only the names, so a missing object shows up at the first read, readAt or stat.
base::Result<std::unique_ptr<Object>> ClientImpl::GetObject(const base::Context& ctx, const std::string& bucket,
                                                            const std::string& key, const GetObjectOptions& opts) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (auto e = checkValidObjectName(key)) return base::Fail(e);
  // The stream shares ownership of the client and may outlive the caller's pointer;
  // shared_from_this() needs the client to be held by a shared_ptr already.
  return std::unique_ptr<Object>(
      std::make_unique<ObjectStream>(shared_from_this(), ctx, bucket, key, opts.VersionID));
}

}  // namespace s3
