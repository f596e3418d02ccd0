// A bucket in memory for tests of the modules above the store: every
// operation of store::Bucket, with the same rules (preconditions, content
// hashes, parts of multipart uploads), plus fault injection. Presigned URLs
// are "memory://KEY?..." texts; the parts of a multipart upload are put with
// putPart, as a client would PUT them to the part URLs.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/bucket.h"

namespace testsupport {

class MemoryBucket final : public store::Bucket {
 public:
  // An operation's name as faults name it: "read", "write", "stat", "open",
  // "put", "copy", "remove", "list", ... The hook sees each call with its
  // key; a non-empty error fails the call with it before anything happens.
  using FaultHook = std::function<base::Error(std::string_view op, const std::string& key)>;
  void setFaults(FaultHook hook);
  // Runs after a write that happened: a non-empty error is answered although
  // the object was written (an answer lost on the way back).
  void setLostAnswers(FaultHook hook);

  // Direct access for tests.
  bool has(const std::string& key) const;
  std::string bytes(const std::string& key) const;
  std::vector<std::string> keys() const;
  void putRaw(const std::string& key, std::string bytes);
  // Moves the date of every object stored now `by` into the past (tests of
  // what depends on an object's age).
  void age(std::chrono::seconds by);
  // A part of a multipart upload, as a client PUTs it; its ETag.
  base::Result<std::string> putPart(const std::string& key, const std::string& uploadId, int part, std::string bytes);
  // Counts of calls by operation name.
  size_t calls(std::string_view op) const;

  base::Result<store::Blob> read(const base::Context& ctx, const std::string& key, size_t limit) override;
  base::Result<store::Written> write(const base::Context& ctx, const std::string& key, std::string_view bytes,
                                     const store::WriteOptions& opts = {}) override;
  base::Result<store::ObjectMeta> stat(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<base::ReadCloser>> open(const base::Context& ctx, const std::string& key,
                                                       int64_t offset = 0) override;
  base::Result<store::Written> put(const base::Context& ctx, const std::string& key, base::Reader& body,
                                   int64_t size, const store::WriteOptions& opts = {}) override;
  base::Result<store::Written> copy(const base::Context& ctx, const std::string& from, const std::string& to) override;
  base::Error remove(const base::Context& ctx, const std::string& key) override;
  std::unique_ptr<store::Listing> list(const base::Context& ctx, const store::ListOptions& opts) override;
  std::unique_ptr<store::VersionListing> listVersions(const base::Context& ctx, const std::string& prefix) override;
  base::Error removeVersion(const base::Context& ctx, const store::Version& version) override;
  base::Result<std::vector<std::pair<store::Version, base::Error>>> removeVersions(
      const base::Context& ctx, const std::vector<store::Version>& versions) override;
  base::Result<std::string> presignGet(const std::string& key, std::chrono::seconds validity) override;
  base::Result<std::string> presignGetRange(const std::string& key, uint64_t first, uint64_t last,
                                            std::chrono::seconds validity) override;
  base::Result<std::string> presignPut(const std::string& key, int64_t size, const std::string& sha256,
                                       std::chrono::seconds validity) override;
  base::Result<std::string> presignPart(const std::string& key, const std::string& uploadId, int part,
                                        std::chrono::seconds validity) override;
  base::Result<std::string> startMultipart(const base::Context& ctx, const std::string& key,
                                           const store::WriteOptions& opts = {}) override;
  base::Result<std::vector<store::Part>> listParts(const base::Context& ctx, const std::string& key,
                                                   const std::string& uploadId) override;
  base::Result<store::Written> completeMultipart(const base::Context& ctx, const std::string& key,
                                                 const std::string& uploadId,
                                                 const std::vector<store::Part>& parts) override;
  base::Error abortMultipart(const base::Context& ctx, const std::string& key, const std::string& uploadId) override;
  base::Result<std::vector<store::PendingUpload>> pendingUploads(const base::Context& ctx,
                                                                 const std::string& prefix) override;

 private:
  struct Object {
    std::string bytes;
    std::string etag;
    base::TimePoint modified;
    std::map<std::string, std::string> metadata;
  };
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
    base::TimePoint started;
  };
  base::Error fault(std::string_view op, const std::string& key);
  base::Result<store::Written> store(const std::string& key, std::string bytes, const store::WriteOptions& opts);

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, size_t, std::less<>> calls_;
  FaultHook faults_;
  FaultHook lostAnswers_;
  int nextUpload_ = 0;
};

}  // namespace testsupport
