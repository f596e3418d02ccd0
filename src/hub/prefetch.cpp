/*
 * Copies chosen files of a mirrored repository's commit into the bucket ahead of demand, as jobs
 * that survive a restart. A submitted job is written to the bucket and queued; one runner thread
 * takes jobs in turn, asks upstream for the commit's files and shares them among a few workers.
 * The mutex mu_ guards the queue, the stop flag and current_, a snapshot of the running job that
 * lookups read while the workers go on. Job records in the bucket are refreshed along the way, and
 * resume() queues again those that had not ended.
 */
#include "hub/prefetch.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "catalogue/resource_infos.h"
#include "commits/paths.h"
#include "entities/json.h"
#include "hub/common.h"
#include "metrics/metrics.h"

namespace hub {

namespace {

using Json = nlohmann::ordered_json;

// All three carry kNotFound. jobs() relies on that code to pass over a record that vanished
// between listing and reading.
BASE_DEFINE_ERROR(errNotMirrored, "not a mirrored repository", base::Code::kNotFound)
BASE_DEFINE_ERROR(errNoCommit, "the revision does not resolve to an upstream commit", base::Code::kNotFound)
BASE_DEFINE_ERROR(errNoJob, "no such prefetch job", base::Code::kNotFound)

// Failures kept in a job's record (the counts hold them all).
constexpr size_t kKeptFailures = 50;
// Largest job record read back.
constexpr size_t kMaxJobBytes = 1 << 20;
// Longest wait for a copy of the same file that a download started.
constexpr std::chrono::hours kLongestCopyWait{6};

std::string now() { return base::formatRFC3339(std::chrono::system_clock::now()); }

metrics::Counter& prefetchFiles(const char* outcome) {
  return metrics::Registry::global().counter("tessary_mirror_prefetch_files_total",
                                             "Files handled by prefetch jobs, by outcome (done: in the bucket).",
                                             {{"outcome", outcome}});
}
metrics::Counter& prefetchBytes() {
  static metrics::Counter& c = metrics::Registry::global().counter(
      "tessary_mirror_prefetch_bytes_total", "Bytes of the files prefetch jobs found in or put into the bucket.");
  return c;
}
metrics::Gauge& prefetchJobs(const char* state) {
  return metrics::Registry::global().gauge("tessary_mirror_prefetch_jobs",
                                           "Prefetch jobs of this process, by state (queued, running).",
                                           {{"state", state}});
}

// A missing or null member gives an empty list, and a bare string counts as a list of one:
// "*.json" reads as ["*.json"]. In an array, one element that is empty or not a string refuses the
// whole list.
base::Result<std::vector<std::string>> stringList(const nlohmann::json& body, const char* name) {
  std::vector<std::string> out;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array())
    return base::Fail(base::Errorf(std::string(name) + " must be a list of strings", base::Code::kInvalidArgument));
  for (const auto& p : *it) {
    if (!p.is_string() || p.get<std::string>().empty())
      return base::Fail(base::Errorf(std::string(name) + " must be a list of strings", base::Code::kInvalidArgument));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// The siblings of an upstream description: path and size (-1 unknown).
std::vector<std::pair<std::string, int64_t>> siblingsOf(const nlohmann::json& doc) {
  std::vector<std::pair<std::string, int64_t>> out;
  if (!doc.is_object()) return out;
  auto it = doc.find("siblings");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    // Malformed entries are passed over one by one, so a single odd sibling does not cost the rest
    // of the list.
    if (!s.is_object()) continue;
    auto name = s.find("rfilename");
    if (name == s.end() || !name->is_string()) continue;
    int64_t size = -1;
    if (auto sz = s.find("size"); sz != s.end() && sz->is_number_integer()) size = sz->get<int64_t>();
    out.emplace_back(name->get<std::string>(), size);
  }
  return out;
}

}  // namespace

base::Result<PrefetchRequest> parsePrefetchRequest(std::string_view text) {
  auto body = entities::unmarshal(text);
  if (!body || !body->is_object())
    return base::Fail(base::Errorf("expected a JSON object {\"type\", \"id\", \"revision\", \"allow_patterns\"}",
                                   base::Code::kInvalidArgument));
  PrefetchRequest req;
  const std::string type = body->value("type", "model");
  if (type == "model" || type == "models")
    req.type = "models";
  else if (type == "dataset" || type == "datasets")
    req.type = "datasets";
  else
    return base::Fail(base::Errorf("type must be model or dataset", base::Code::kInvalidArgument));
  auto id = body->find("id");
  if (id == body->end() || !id->is_string() || id->get<std::string>().empty())
    return base::Fail(base::Errorf("id is required", base::Code::kInvalidArgument));
  req.id = id->get<std::string>();
  // An absent or null revision keeps the default that PrefetchRequest starts with; the check below
  // covers that default as well.
  if (auto rev = body->find("revision"); rev != body->end() && !rev->is_null()) {
    if (!rev->is_string() || rev->get<std::string>().empty())
      return base::Fail(base::Errorf("revision must be a string", base::Code::kInvalidArgument));
    req.revision = rev->get<std::string>();
  }
  if (auto err = catalogue::validateRevision(req.revision)) return base::Fail(err);
  auto allow = stringList(*body, "allow_patterns");
  if (!allow) return base::Fail(allow.error());
  auto ignore = stringList(*body, "ignore_patterns");
  if (!ignore) return base::Fail(ignore.error());
  req.allow = std::move(*allow);
  req.ignore = std::move(*ignore);
  return req;
}

// An empty allow list takes every path, and ignore wins over allow. With no flags set, fnmatch
// lets "*" cross slashes, so "*.json" also takes "sub/config.json".
bool takesPath(const std::vector<std::string>& allow, const std::vector<std::string>& ignore, std::string_view path) {
  const std::string p(path);
  auto matches = [&](std::string pattern) {
    if (pattern.ends_with("/")) pattern += "*";
    return ::fnmatch(pattern.c_str(), p.c_str(), 0) == 0;
  };
  if (!allow.empty() && std::ranges::none_of(allow, matches)) return false;
  return std::ranges::none_of(ignore, matches);
}

// The text form persist() writes and fromJSON() reads back, so member names must change in both.
// The type is singular here ("dataset") and plural inside ("datasets"); fromJSON() turns it round
// again.
Json PrefetchJob::toJSON() const {
  Json failed = Json::array();
  for (const auto& [path, cause] : failures) failed.push_back({{"path", path}, {"error", cause}});
  Json j = {{"id", id},
            {"type", type == "datasets" ? "dataset" : "model"},
            {"repo", repoId},
            {"revision", revision},
            {"commit", commit},
            {"allow_patterns", allow},
            {"ignore_patterns", ignore},
            {"state", state},
            {"files", {{"total", filesTotal}, {"done", filesDone}, {"failed", filesFailed}}},
            {"bytes", {{"total", bytesTotal}, {"done", bytesDone}, {"failed", bytesFailed}}},
            {"failures", failed},
            {"created", created},
            {"updated", updated}};
  if (!error.empty()) j["error"] = error;
  return j;
}

base::Result<PrefetchJob> PrefetchJob::fromJSON(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(base::Errorf("not a prefetch job record"));
  PrefetchJob j;
  // value() falls back only for absent members; one of the wrong type throws, and the catch below
  // turns that into an ordinary error, so one damaged record cannot end the listing of the others.
  try {
    j.id = doc->value("id", "");
    j.type = doc->value("type", "model") == "dataset" ? "datasets" : "models";
    j.repoId = doc->value("repo", "");
    j.revision = doc->value("revision", "");
    j.commit = doc->value("commit", "");
    j.allow = doc->value("allow_patterns", std::vector<std::string>{});
    j.ignore = doc->value("ignore_patterns", std::vector<std::string>{});
    j.state = doc->value("state", "queued");
    if (auto f = doc->find("files"); f != doc->end() && f->is_object()) {
      j.filesTotal = f->value("total", int64_t{0});
      j.filesDone = f->value("done", int64_t{0});
      j.filesFailed = f->value("failed", int64_t{0});
    }
    if (auto b = doc->find("bytes"); b != doc->end() && b->is_object()) {
      j.bytesTotal = b->value("total", int64_t{0});
      j.bytesDone = b->value("done", int64_t{0});
      j.bytesFailed = b->value("failed", int64_t{0});
    }
    if (auto f = doc->find("failures"); f != doc->end() && f->is_array())
      for (const auto& e : *f) j.failures.emplace_back(e.value("path", ""), e.value("error", ""));
    j.error = doc->value("error", "");
    j.created = doc->value("created", "");
    j.updated = doc->value("updated", "");
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf(std::string("not a prefetch job record: ") + e.what()));
  }
  // Bucket keys and upstream requests are built from these three, so a record without them cannot
  // be run.
  if (j.id.empty() || j.repoId.empty() || !catalogue::isCommitID(j.commit))
    return base::Fail(base::Errorf("not a prefetch job record"));
  return j;
}

Prefetcher::Prefetcher(Deps deps) : d_(std::move(deps)) {
  // Zero would still leave the runner working alone, but n in execute() is meant to count it, so
  // the smallest value is 1.
  if (d_.options.concurrency == 0) d_.options.concurrency = 1;
  // Touched once up front so that these metrics are registered before the first job moves them.
  prefetchFiles("done");
  prefetchFiles("failed");
  prefetchBytes();
  prefetchJobs("queued");
  prefetchJobs("running");
  // Started last: run() may use the options and the queue at once.
  runner_ = std::thread([this] { run(); });
}

Prefetcher::~Prefetcher() {
  {
    // Set under the mutex, otherwise the runner could test the flag, miss the notification and
    // sleep on, and the join below would never return.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Ends waits inside fetchFile() and stops workers from taking further files. The join then lasts
  // until the running execute() has returned; jobs still queued stay "queued" in their records.
  stop_.cancel();
  wake_.notify_all();
  if (runner_.joinable()) runner_.join();
}

base::Result<PrefetchJob> Prefetcher::submit(const PrefetchRequest& req) {
  // Dataset ids are parsed with their "datasets/" prefix, model ids bare: "o/n" stays "o/n" for a
  // model and becomes "datasets/o/n" for a dataset.
  auto repo = parseRepo(*d_.repos, (req.type == "datasets" ? "datasets/" : "") + req.id);
  if (!repo) return base::Fail(repo.error());
  auto kind = d_.repos->classifyRepo(*repo);
  if (!kind) return base::Fail(kind.error());
  if (*kind != catalogue::repoKind::kMirrored)
    return base::Fail(base::WrapV(errNotMirrored(), base::Errorf(repo->str())));
  // The job is tied to a commit from here on. A branch that moves later does not change which
  // files it copies, not even after a restart.
  auto [resolved, isCommit] = d_.repos->resolveBranchToCommitHash(*repo, req.revision);
  if (!isCommit || !catalogue::isCommitID(resolved))
    return base::Fail(base::WrapV(errNoCommit(), base::Errorf(repo->str() + "@" + req.revision)));
  // Learned now, so that the read rule holds while the upstream is down.
  if (d_.gated) (void)d_.gated->restricted(*repo);

  PrefetchJob job;
  job.id = base::uuidV4();
  job.type = repo->Type;
  job.repoId = repo->ID;
  job.revision = req.revision;
  // One spelling of the hash keeps pin, record and file keys the same whatever letter case came
  // in.
  job.commit = base::toLower(resolved);
  job.allow = req.allow;
  job.ignore = req.ignore;
  job.created = job.updated = now();
  // Pinned before anything is copied: the budget never evicts what the job
  // put in before it ends.
  if (auto put = d_.bucket->write(base::Context::SharedBackground(), d_.repos->keys().mirrorPin(*repo, job.commit),
                                  job.id);
      !put)
    return base::Fail(put.error());
  // Written before queueing, so a job is accepted only if a restart could find it again. On
  // failure nothing is queued and the caller gets the error.
  if (auto err = persist(job)) return base::Fail(err);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
    prefetchJobs("queued").add(1);
  }
  wake_.notify_one();
  TLOG("prefetch " + job.id + ": " + repo->str() + "@" + job.revision + " (" + job.commit + ") queued");
  return job;
}

// Memory comes first because its counts are fresher: the stored record of a running job is
// rewritten only every persistEvery.
base::Result<PrefetchJob> Prefetcher::job(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->id == id) return *current_;
    for (const auto& j : queue_)
      if (j.id == id) return j;
  }
  // Ids are uuids: anything else names no record (and no other key).
  if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef-") != std::string::npos)
    return base::Fail(errNoJob());
  auto stored = d_.bucket->read(base::Context::SharedBackground(), d_.repos->keys().mirrorJob(id), kMaxJobBytes);
  if (!stored) return base::Fail(stored.error().code() == base::Code::kNotFound ? errNoJob() : stored.error());
  return PrefetchJob::fromJSON(stored->bytes);
}

base::Result<std::vector<PrefetchJob>> Prefetcher::jobs() {
  std::vector<PrefetchJob> out;
  // Keys under the prefix that name no job are skipped, and each id goes through job(), so live
  // jobs appear with their current counts. An unreadable record is logged and left out; only a
  // failing listing fails the call.
  auto listing = d_.bucket->list(base::Context::SharedBackground(), {d_.repos->keys().mirrorJobsPrefix(), true, {}});
  for (;;) {
    auto next = listing->next();
    if (!next) return base::Fail(next.error());
    if (!*next) break;
    auto id = d_.repos->keys().mirrorJobID((*next)->key);
    if (!id) continue;
    auto j = job(*id);
    if (j) out.push_back(std::move(*j));
    else if (j.error().code() != base::Code::kNotFound)
      TLOG("prefetch: cannot read job " + *id + ": " + j.error().text());
  }
  // Newest first, by comparing the timestamps as text.
  std::ranges::sort(out, [](const PrefetchJob& a, const PrefetchJob& b) { return a.created > b.created; });
  return out;
}

base::Error Prefetcher::resume() {
  auto all = jobs();
  if (!all) return all.error();
  std::vector<PrefetchJob> left;
  for (auto& j : *all)
    if (j.state == "queued" || j.state == "running") left.push_back(std::move(j));
  // jobs() returns newest first; the queue needs the oldest first to keep the order of submission.
  std::ranges::sort(left, [](const PrefetchJob& a, const PrefetchJob& b) { return a.created < b.created; });
  {
    std::lock_guard lock(mu_);
    for (auto& j : left) {
      // Jobs this process already runs or holds in the queue are left alone, so calling resume()
      // again does not queue them twice.
      if (current_ && current_->id == j.id) continue;
      if (std::ranges::any_of(queue_, [&](const PrefetchJob& q) { return q.id == j.id; })) continue;
      TLOG("prefetch " + j.id + ": resumed (" + j.type + "/" + j.repoId + "@" + j.revision + ")");
      // Changed in memory only: a record that said "running" keeps saying so until execute()
      // writes it.
      j.state = "queued";
      queue_.push_back(std::move(j));
      prefetchJobs("queued").add(1);
    }
  }
  wake_.notify_one();
  return {};
}

// A failure is logged here and returned too. submit() refuses the job over it, while execute()
// carries on, as a missed update costs only progress in the record.
base::Error Prefetcher::persist(const PrefetchJob& job) {
  auto put =
      d_.bucket->write(base::Context::SharedBackground(), d_.repos->keys().mirrorJob(job.id), job.toJSON().dump());
  if (!put) {
    TLOG("prefetch " + job.id + ": cannot write its record: " + put.error().text());
    return put.error();
  }
  return {};
}

void Prefetcher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Checked before the queue, so stopping leaves waiting jobs untouched for resume().
    if (stopping_) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    prefetchJobs("queued").add(-1);
    prefetchJobs("running").add(1);
    // The runner works on its own copy while current_ stays behind as the snapshot for job(). The
    // lock must be released first, because execute() takes mu_ itself and copying may last for
    // hours.
    PrefetchJob job = *current_;
    lock.unlock();
    execute(job);
    lock.lock();
    prefetchJobs("running").add(-1);
    // By now execute() has tried to write the final state, so lookups can move from the snapshot
    // to the stored record.
    current_.reset();
  }
}

// Gives the paths the job takes, with their sizes, and sets bytesTotal. Upstream is asked first
// and the stored description stands in only when it cannot be reached; an answer other than 200
// fails the job instead.
base::Result<std::vector<std::pair<std::string, int64_t>>> Prefetcher::filesOf(PrefetchJob& job) {
  const catalogue::RepoRef repo{job.type, job.repoId};
  const std::string recordKey = d_.repos->keys().resourceInfo(repo, job.commit);
  auto reply = d_.hub->revisionInfoWithBlobs(job.type, job.repoId, job.commit);
  std::vector<std::pair<std::string, int64_t>> siblings;
  if (!upstream::isUnreachable(reply)) {
    if (reply->status != 200)
      return base::Fail(base::Errorf("upstream answered " + std::to_string(reply->status) + " for the revision",
                                     base::Code::kBadGateway));
    auto doc = entities::unmarshal(reply->body);
    if (!doc) return base::Fail(base::Errorf("upstream description unreadable: " + doc.error().text()));
    siblings = siblingsOf(*doc);
    // The description the clients ask first, kept as the describe route
    // keeps it (unless it is stored already).
    if (auto st = d_.bucket->stat(base::Context::SharedBackground(), recordKey);
        !st && st.error().code() == base::Code::kNotFound) {
      // Failing to keep the description is ignored: the file list is already in hand and the job
      // does not depend on the record.
      if (auto patched = entities::setTopLevelMember(reply->body, "revision", job.commit))
        (void)d_.bucket->write(base::Context::SharedBackground(), recordKey, *patched);
    }
  } else {
    // Resumed while the upstream is away: the stored description says
    // which files the commit has.
    auto stored = d_.bucket->read(base::Context::SharedBackground(), recordKey,
                                  catalogue::ResourceInfos::kMaxRecordBytes);
    if (!stored) {
      // Unreachable covers both a call that failed and a reply whose body broke off, so the cause
      // sits in one of two places.
      const base::Error& cause = reply ? reply->bodyError : reply.error();
      return base::Fail(base::Errorf("the upstream hub cannot be reached" +
                                         (cause ? ": " + cause.text() : std::string()),
                                     base::Code::kUnavailable));
    }
    auto doc = entities::unmarshal(stored->bytes);
    if (doc) siblings = siblingsOf(*doc);
  }
  std::vector<std::pair<std::string, int64_t>> taken;
  // Reset because a resumed job brings its old total along. Unknown sizes (-1) add nothing here;
  // execute() raises the total once the real sizes show.
  job.bytesTotal = 0;
  for (const auto& [path, size] : siblings) {
    if (!takesPath(job.allow, job.ignore, path)) continue;
    taken.emplace_back(path, size);
    if (size > 0) job.bytesTotal += size;
  }
  return taken;
}

// Returns the file's size in the bucket once it is there, whether found, copied here or copied by
// a download. Called by several workers at once, so it only reads the job.
base::Result<int64_t> Prefetcher::fetchFile(const PrefetchJob& job, const std::string& path) {
  const catalogue::RepoRef repo{job.type, job.repoId};
  // The path comes from the upstream's description and becomes part of a bucket key, so it is
  // checked before the key is built.
  if (auto err = catalogue::validateKeyFragment(path, "path")) return base::Fail(err);
  if (commits::hasGitSegment(path)) return base::Fail(base::Errorf("a path under .git", base::Code::kInvalidArgument));
  const std::string key = d_.repos->keys().file(repo, job.commit, path);
  auto have = d_.mirror->stored(key);
  if (!have) return base::Fail(have.error());
  // A file already stored costs no upstream request, which makes repeating a resumed job cheap.
  if (*have) return (*have)->size;

  const std::string url = d_.hub->resolveURL(job.type, job.repoId, job.commit, path);
  auto head = d_.hub->headFile(url);
  // Only a busy upstream is retried, at most five times after the first request, with at least 100
  // ms between tries. A cancelled sleep means the process is stopping.
  for (int busy = 0; !head && head.error().is(upstream::errUpstreamBusy()) && busy < 5; ++busy) {
    if (!stop_.sleepFor(std::max<std::chrono::milliseconds>(d_.hub->busyFor(), std::chrono::milliseconds(100))))
      return base::Fail(base::errCanceled());
    head = d_.hub->headFile(url);
  }
  if (!head) return base::Fail(head.error());
  const int status = (*head)->status;
  if (status != 200)
    return base::Fail(base::Errorf("upstream answered " + std::to_string(status), base::Code::kBadGateway));
  const base::Headers& h = (*head)->headers;
  // The X-Linked- values win over the plain headers, which can describe the answer itself rather
  // than the file behind a redirect.
  std::string sizeText = h.get("X-Linked-Size");
  if (sizeText.empty()) sizeText = h.get("Content-Length");
  std::string etag = h.get("X-Linked-Etag");
  if (etag.empty()) etag = h.get("ETag");
  std::string served = h.get("X-Repo-Commit");
  // A second request, made only when the etag or the commit is still missing, looks at the answer
  // before the redirect. Values already found are kept, and its failure is tolerated.
  if (etag.empty() || served.empty())
    if (auto first = d_.hub->GetPreRedirectResponse(url)) {
      if (etag.empty()) etag = (*first)->headers.get("X-Linked-Etag");
      if (etag.empty()) etag = (*first)->headers.get("ETag");
      if (served.empty()) served = (*first)->headers.get("X-Repo-Commit");
    }
  // Files are stored under the job's commit, so content of another commit must not land there. An
  // answer that names no commit passes.
  if (!served.empty() && !base::equalsIgnoreCase(served, job.commit))
    return base::Fail(base::Errorf("upstream answered commit " + served + " for " + job.commit));
  // Last resort: the quoted commit hash serves as etag, so the copy's metadata never carries an
  // empty one.
  if (etag.empty()) etag = "\"" + job.commit + "\"";

  upstream::CopyJob copy{key, base::parseCount(sizeText).value_or(0), url, job.commit,
                         {{"commit", job.commit}, {"hf-etag", etag}}, job.type, job.repoId};
  base::Error err = d_.mirror->copyNow(copy);
  if (err.is(upstream::errCopyRunning())) {
    // A download's copy of the same file: its outcome is this one's.
    const auto until = std::chrono::steady_clock::now() + kLongestCopyWait;
    while (d_.mirror->copying(key) && std::chrono::steady_clock::now() < until)
      if (!stop_.sleepFor(std::chrono::milliseconds(100))) return base::Fail(base::errCanceled());
    // If the other copy ended without leaving the file, or the wait ran out, one attempt of our
    // own follows; its error then counts as this file's failure.
    have = d_.mirror->stored(key);
    if (have && *have) return (*have)->size;
    err = d_.mirror->copyNow(copy);
  }
  if (err) return base::Fail(err);
  // The size reported is what the bucket holds, not what the headers promised.
  have = d_.mirror->stored(key);
  if (!have) return base::Fail(have.error());
  if (!*have) return base::Fail(base::Errorf("copied but not found in the bucket"));
  return (*have)->size;
}

// Runs one job on the runner thread, from listing its files to its final record. Record writes are
// best effort throughout.
void Prefetcher::execute(PrefetchJob& job) {
  job.state = "running";
  job.updated = now();
  {
    std::lock_guard lock(mu_);
    current_ = job;
  }
  (void)persist(job);
  auto files = filesOf(job);
  if (!files) {
    job.state = "failed";
    job.error = files.error().text();
    job.updated = now();
    TLOG("prefetch " + job.id + ": failed: " + job.error);
    (void)persist(job);
    return;
  }
  // Counted afresh: what a resumed job did before is found in the bucket.
  job.filesTotal = static_cast<int64_t>(files->size());
  job.filesDone = job.filesFailed = job.bytesDone = job.bytesFailed = 0;
  job.failures.clear();
  {
    std::lock_guard lock(mu_);
    current_ = job;
  }

  // Guards job and lastPersist among the workers. It is taken before mu_ and never the other way
  // round; keep that order, or two threads could block each other.
  std::mutex jobMu;
  std::atomic<size_t> nextFile{0};
  auto lastPersist = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (;;) {
      if (stop_.done()) return;
      // The atomic counter hands each index to exactly one worker, so the file list needs no lock.
      const size_t i = nextFile++;
      if (i >= files->size()) return;
      const auto& [path, size] = (*files)[i];
      auto got = fetchFile(job, path);
      // A result that arrives after the stop is dropped: an error then may be mere cancellation
      // and must not count as a failed file.
      if (stop_.done()) return;
      std::lock_guard lock(jobMu);
      if (got) {
        ++job.filesDone;
        job.bytesDone += *got;
        prefetchFiles("done").add();
        prefetchBytes().add(static_cast<uint64_t>(*got));
      } else {
        ++job.filesFailed;
        if (size > 0) job.bytesFailed += size;
        prefetchFiles("failed").add();
        if (job.failures.size() < kKeptFailures) job.failures.emplace_back(path, got.error().text());
        TLOG("prefetch " + job.id + ": " + path + " failed: " + got.error().text());
      }
      // Keeps the total from falling behind when sizes were unknown. With one file listed at 100
      // bytes and one unknown, the total starts at 100; once they turn out as 100 and 40, it
      // becomes 140.
      job.bytesTotal = std::max(job.bytesTotal, job.bytesDone + job.bytesFailed);
      job.updated = now();
      {
        std::lock_guard outer(mu_);
        current_ = job;
      }
      // Spares the bucket a write per file. The write happens under jobMu, so records go out one
      // at a time and in order, while other workers wait to report.
      if (std::chrono::steady_clock::now() - lastPersist >= d_.options.persistEvery) {
        lastPersist = std::chrono::steady_clock::now();
        (void)persist(job);
      }
    }
  };
  std::vector<std::thread> workers;
  // No more workers than files, and at least one. Eight allowed and three files give three: this
  // thread and two started below.
  const size_t n = std::min(d_.options.concurrency, std::max<size_t>(files->size(), 1));
  for (size_t k = 1; k < n; ++k) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error& e) {
      // A thread that cannot be started is no reason to fail the job; those already running share
      // the files.
      TLOG(std::string("prefetch: fewer workers: ") + e.what());
      break;
    }
  }
  // The runner takes part itself, so the files get handled even if no thread could be started. The
  // joins must come before any return, since the workers hold references to locals of this call.
  worker();
  for (auto& t : workers) t.join();
  // A stopping process leaves the job running in its record: resumed at
  // the next start.
  if (stop_.done()) {
    (void)persist(job);
    // Without a final state the record still says "running", which is what resume() looks for.
    return;
  }
  // One failed file makes the whole job "failed", though the files that were copied stay in the
  // bucket and count as done.
  job.state = job.filesFailed > 0 ? "failed" : "done";
  job.updated = now();
  TLOG("prefetch " + job.id + ": " + job.state + ", " + std::to_string(job.filesDone) + " of " +
       std::to_string(job.filesTotal) + " files, " + std::to_string(job.bytesDone) + " bytes");
  (void)persist(job);
}

}  // namespace hub
