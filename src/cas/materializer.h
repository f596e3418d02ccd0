// Materialisation: a file registered through Xet written whole into the
// repository's content layout (layout::Keys::content, by its sha256), so
// that clients that do not speak Xet get the ordinary presigned redirect.
// The bytes are read out of the xorbs (cas::FileReader, every chunk checked
// against its table) and written as one streamed PUT signed with the
// file's sha256: the store itself refuses bytes with another hash, the same
// check as the mirror copy's. This is what verifies a shard's sha256 claim:
// bytes the store took make the sha256 record verified (Store::markVerified);
// bytes of another sha256 refute the claim for good (Store::markMismatch),
// so no commit takes it again, and are logged.
//
// Thread-safe. Background work runs on a bounded set of workers; a key is
// materialised once at a time per process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "base/work_queue.h"
#include "cas/store.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace cas {

// "content does not match its sha256" (kInvalidArgument): the file's bytes
// have another sha256 than the shard claimed.
const base::Error& errSha256Mismatch();

class Materializer {
 public:
  Materializer(std::shared_ptr<Store> store, std::shared_ptr<store::Bucket> bucket, size_t workers = 2);
  ~Materializer();
  Materializer(const Materializer&) = delete;
  Materializer& operator=(const Materializer&) = delete;

  // Writes the file now, on the calling thread, as the content of
  // file.sha256 (the claim to check); nothing when that content is there
  // already (the claim is then left as it was). errSha256Mismatch when the
  // bytes are not that sha256.
  base::Error materialize(const base::Context& ctx, const layout::RepoRef& repo, const FileRecord& file);

  // Queues the file for a worker; false when it is queued or being written
  // in this process already.
  bool start(const layout::RepoRef& repo, const FileRecord& file);

  // True while the file is queued or being written in this process.
  bool busy(const layout::RepoRef& repo, const std::string& sha256) const;

 private:
  struct Job {
    layout::RepoRef repo;
    FileRecord file;
  };
  void run(Job& job);

  std::shared_ptr<Store> store_;
  std::shared_ptr<store::Bucket> bucket_;

  mutable std::mutex mu_;
  std::unordered_set<std::string> claimed_;  // content keys queued or running
  base::WorkQueue<Job> queue_;               // last: its workers use the rest
};

}  // namespace cas
