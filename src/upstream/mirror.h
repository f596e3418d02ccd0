// The mirror copy: a file of a mirrored repository streamed from the
// upstream hub into the bucket under its file key, so that later downloads
// are served by the store. Copies run in the background of the download
// request that found the file missing; their outcome shows only in the log
// and in whether the object exists afterwards.
//
// A copy stores nothing unless exactly the expected bytes arrived: the
// upstream body streams through a checking reader into the store client's
// PutObject, and any fault (a non-2xx answer, a body shorter or longer than
// the size, a sha256 that differs from the upstream's LFS ETag, a deletion
// mark on the key) makes that reader fail before the last byte is handed
// over, so the store client aborts the single PUT or the multipart upload.
// The body is read ahead by 8 MiB on a thread of its own, so the download
// goes on while the store receives. Memory per copy is that read-ahead and
// the HTTP clients' buffers, plus one part (16 MiB for files up to 156 GiB)
// for multipart uploads.
//
// A copy survives a busy or flaky upstream: a first answer 429 is waited
// out (its Retry-After, up to MirrorOptions::longestBusyWait) and asked
// again; a body cut off after some bytes is resumed by Range from where it
// stopped (the same file: 206 from that byte, the same total and ETag, the
// same commit), up to MirrorOptions::resumeAttempts times in a row without
// new bytes. The checking reader sees one body, so its size and sha256
// checks cover the resumed bytes too.
//
// Copies run on a bounded set of workers (MirrorOptions::workers); copies
// asked for beyond wait in a bounded queue, so a burst of downloads of
// files not copied yet cannot exhaust threads or the store.
//
// Thread-safe: one Mirror is shared by every request thread. It keeps the
// keys of the copies queued or running in this process, so that a key is
// copied once at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "base/work_queue.h"
#include "store/bucket.h"
#include "store/deletion_marks.h"
#include "upstream/broadcast.h"
#include "upstream/hub.h"

namespace upstream {

// "copy already running": another copy of the key runs in this process.
const base::Error& errCopyRunning();
// "marked for deletion": the key lies under a prefix that a running
// repository deletion claimed.
const base::Error& errMarkedForDeletion();

struct MirrorOptions {
  // How often a running copy logs its progress.
  std::chrono::milliseconds progressEvery{5000};
  // Files of a known size up to this go into the store as one streamed PUT:
  // download and upload overlap fully, and nothing is held but the
  // read-ahead. The store client's multipart flow reads a whole part before
  // it sends it; on a 1 GiB copy (two loaded cores) it took 1.45 to 1.6
  // times as long as curl piping the file into a PUT, the one PUT 1.0 to
  // 1.6 times, varying with the load. Such a PUT is not
  // retried by the store client (its body cannot be replayed); a failed copy
  // is retried by the next download request. Larger files and files of
  // unknown length go as multipart uploads. 5 GiB is the largest single PUT
  // the S3 API accepts.
  int64_t singlePutLimit = int64_t{5} << 30;
  // Copies running at once (TESSARY_MIRROR_COPIES), and copies waiting for
  // a worker beyond them; a copy asked for when the queue is full is not
  // started (the next download asks again).
  size_t workers = 8;
  size_t queueLimit = 1024;
  // How long the answer that a copy is stored is reused (TESSARY_CACHE_TTL),
  // and how many such answers are kept.
  std::chrono::milliseconds freshFor{1000};
  size_t maxStoredAnswers = 16384;
  // Resumptions of a cut body in a row that brought no new byte before the
  // copy gives up, and the pause before the k-th of them (k times this).
  int resumeAttempts = 5;
  std::chrono::milliseconds resumeBackoff{100};
  // Longest wait for a busy upstream's Retry-After before a copy gives up,
  // and how many 429s in a row it waits out.
  std::chrono::seconds longestBusyWait{60};
  int busyAttempts = 3;
  // Every copy also feeds a Broadcast that clients waiting for the file
  // read (TESSARY_MIRROR_MISS=stream).
  bool broadcast = false;
};

// One file to copy.
struct CopyJob {
  std::string key;        // the bucket key, under the upstream commit
  int64_t size = 0;       // expected byte count; 0 or less: the download's Content-Length decides
  std::string sourceURL;  // absolute; redirects are followed, no credentials sent
  // The upstream commit the key names: a download that says it serves
  // another commit (X-Repo-Commit) is not stored. "" skips the check.
  std::string commit;
  // The object's user metadata ("commit", "hf-etag"); an "hf-etag" that is
  // a sha256 is checked against the bytes.
  std::map<std::string, std::string> metadata;
  // The repository the file belongs to ("models" or "datasets", and its
  // id), for the copied hook; empty when the caller does not say.
  std::string type{};
  std::string id{};
};

class Mirror : public std::enable_shared_from_this<Mirror> {
 public:
  Mirror(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<const Hub> hub,
         std::shared_ptr<store::DeletionMarks> marks, MirrorOptions opts = {});
  ~Mirror();

  // Copies the file into the bucket now, on the calling thread. The key is
  // skipped when a deletion mark covers it before the download, once the
  // answer arrived, or when the body has been read. Returns the outcome,
  // which is also logged: empty when the object was stored.
  base::Error copyNow(const CopyJob& job);

  // Queues the copy for a worker; returns at once. False, with nothing
  // queued, when a copy of the key is queued or running in this process or
  // the queue is full.
  bool startCopy(CopyJob job);

  // The stored copy under a key (nullopt when the bucket has none). That a
  // copy is stored is reused for MirrorOptions::freshFor: a copy, named by
  // its upstream commit, never changes; a repository deletion on another
  // server is seen within that period, on this one at once (its marks).
  base::Result<std::optional<store::ObjectMeta>> stored(const std::string& key);
  base::CacheStats storedStats() const { return storedCopies_.stats("mirrored_copies"); }

  // Called after each copy that stored its object, with the bytes stored
  // (the size budget keeps account). Set before the first copy.
  void setCopiedHook(std::function<void(const CopyJob&, int64_t)> hook) { copied_ = std::move(hook); }
  // The bytes of the copy of `key` as they arrive, while it is queued or
  // runs (MirrorOptions::broadcast); null otherwise.
  std::shared_ptr<Broadcast> broadcast(const std::string& key) const;

  // Forgets the stored answers of keys under a prefix (their objects were
  // removed).
  void forgetStored(const std::string& prefix) { storedCopies_.eraseWithPrefix(prefix); }

  // Copies running now (not counting those waiting for a worker).
  size_t running() const;

  // True while a copy of the key is queued or runs in this process.
  bool copying(const std::string& key) const;
  // The keys starting with `prefix` whose copies are queued or run in this
  // process, sorted.
  std::vector<std::string> copyingUnder(std::string_view prefix) const;

 private:
  bool claim(const std::string& key, int64_t size);
  // Ends the key's broadcast with the copy's outcome.
  void endBroadcast(const std::string& key, const base::Error& err);
  void release(const std::string& key);
  // The copy itself; the key is claimed by the caller.
  base::Error copy(const CopyJob& job);
  void run(CopyJob& job);

  std::shared_ptr<store::Bucket> bucket_;
  std::shared_ptr<const Hub> hub_;
  std::shared_ptr<store::DeletionMarks> marks_;
  MirrorOptions opts_;
  base::LruCache<store::ObjectMeta> storedCopies_;
  std::function<void(const CopyJob&, int64_t)> copied_;

  mutable std::mutex mu_;
  std::unordered_set<std::string> claimed_;
  std::map<std::string, std::shared_ptr<Broadcast>> broadcasts_;
  std::atomic<size_t> running_{0};
  // Cancelled when the mirror stops: ends the waits of running copies.
  base::Context stop_ = base::Context::WithCancel(base::Context::Background());
  base::WorkQueue<CopyJob> queue_;  // last: its workers use the rest
};

}  // namespace upstream
