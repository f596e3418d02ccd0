// Prefetch: a whole revision of a mirrored repository (or the paths that
// match patterns, as allow_patterns and ignore_patterns of the Hub's
// clients) copied into the bucket as a background job, so that downloads
// of that revision are served by the store, also while the upstream hub
// cannot be reached and after a restart.
//
// A job resolves its revision to the upstream commit when it is submitted,
// pins that commit (layout::Keys::mirrorPin: never evicted by the size
// budget) and keeps its record in the bucket (Keys::mirrorJob: what it
// copies and how far it got), written as it goes. Jobs run one at a time;
// a job copies at most Options::concurrency files at once, each through
// upstream::Mirror::copyNow, so a file that a download is copying already
// is waited for, not copied twice. The revision's description is stored
// too (what the clients ask first). A job left queued or running by a
// stopped process is resumed at start (resume()); files already in the
// bucket count as done without an upstream call.
//
// Thread-safe: one Prefetcher serves every admin request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "catalogue/repos.h"
#include "hub/gated.h"
#include "store/bucket.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"

namespace hub {

// The body of POST /admin/mirror/prefetch: {"type": "model"|"dataset",
// "id": ..., "revision": ... (default "main"), "allow_patterns": [...],
// "ignore_patterns": [...]}.
struct PrefetchRequest {
  std::string type;  // "models" or "datasets"
  std::string id;
  std::string revision = "main";
  std::vector<std::string> allow;
  std::vector<std::string> ignore;
};
base::Result<PrefetchRequest> parsePrefetchRequest(std::string_view body);

// Whether a path is taken: it matches one allow pattern (every path when
// there are none) and no ignore pattern. Patterns match as Python's
// fnmatch, which the clients use ("*" also crosses "/"); a pattern ending
// in "/" means everything below that folder.
bool takesPath(const std::vector<std::string>& allow, const std::vector<std::string>& ignore, std::string_view path);

// A job as it is stored and answered.
struct PrefetchJob {
  std::string id;
  std::string type;  // "models" or "datasets"
  std::string repoId;
  std::string revision;
  std::string commit;
  std::vector<std::string> allow;
  std::vector<std::string> ignore;
  std::string state = "queued";  // queued, running, done, failed
  int64_t filesTotal = 0, filesDone = 0, filesFailed = 0;
  int64_t bytesTotal = 0, bytesDone = 0, bytesFailed = 0;
  // The first failures (path and cause), and why the job failed as a whole.
  std::vector<std::pair<std::string, std::string>> failures;
  std::string error;
  std::string created, updated;

  nlohmann::ordered_json toJSON() const;
  static base::Result<PrefetchJob> fromJSON(std::string_view text);
};

class Prefetcher {
 public:
  struct Options {
    // Files copied at once by a job.
    size_t concurrency = 4;
    // How often a running job's record is written.
    std::chrono::milliseconds persistEvery{1000};
  };
  struct Deps {
    std::shared_ptr<catalogue::Repos> repos;
    std::shared_ptr<const upstream::Hub> hub;
    std::shared_ptr<upstream::Mirror> mirror;
    std::shared_ptr<store::Bucket> bucket;
    // Learns (and keeps) whether the repository is gated; may be null.
    std::shared_ptr<GatedRepos> gated;
    Options options;
  };
  explicit Prefetcher(Deps deps);
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Checks that the repository is mirrored, resolves the revision, pins the
  // commit, stores the job queued and queues it.
  base::Result<PrefetchJob> submit(const PrefetchRequest& req);
  // A job by id (the running one as it is now); kNotFound when unknown.
  base::Result<PrefetchJob> job(const std::string& id);
  // Every job in the bucket, newest first.
  base::Result<std::vector<PrefetchJob>> jobs();
  // Queues the jobs the bucket holds as queued or running (at start).
  base::Error resume();

 private:
  void run();
  void execute(PrefetchJob& job);
  // The files of the job's commit, from the upstream's description of it
  // (stored in the bucket on the way) or, when the upstream cannot say,
  // the stored description.
  // Paths with their sizes (-1 when the description gives none).
  base::Result<std::vector<std::pair<std::string, int64_t>>> filesOf(PrefetchJob& job);
  // Copies one file; its size on success.
  base::Result<int64_t> fetchFile(const PrefetchJob& job, const std::string& path);
  base::Error persist(const PrefetchJob& job);

  Deps d_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<PrefetchJob> queue_;
  std::optional<PrefetchJob> current_;
  bool stopping_ = false;
  base::Context stop_ = base::Context::WithCancel(base::Context::Background());
  std::thread runner_;
};

}  // namespace hub
