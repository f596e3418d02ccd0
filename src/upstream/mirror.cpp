#include "upstream/mirror.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "metrics/metrics.h"

namespace upstream {

const base::Error& errCopyRunning() {
  static const base::Error e = base::Error::New("copy already running");
  return e;
}

const base::Error& errMarkedForDeletion() {
  static const base::Error e = base::Error::New("marked for deletion");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

// Part size of multipart copies of unknown length: the store client would
// size parts for 5 TiB (528 MiB each, held in memory one at a time); 16 MiB
// parts allow 160 GiB, beyond any file the upstream hub serves without
// announcing its size.
constexpr uint64_t kUnknownSizePart = 16 << 20;

// The read-ahead between the upstream download and the store upload: 8
// buffers of 1 MiB.
constexpr size_t kReadAheadChunk = 1 << 20;
constexpr size_t kReadAheadChunks = 8;

std::string mib(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

std::string rate(int64_t bytes, double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB/s", seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0.0);
  return buf;
}

std::string secondsText(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

// A decimal byte count, or -1 when absent or malformed.
int64_t parseLength(std::string_view text) {
  const std::string t = base::trimSpace(text);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0) return -1;
  return n;
}

// The sha256 an ETag names, in lower case: the upstream hub gives LFS files
// their content's sha256 as ETag (quoted, or weak). "" for any other ETag.
std::string sha256OfEtag(std::string_view etag) {
  if (base::startsWith(etag, "W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.size() != 64) return "";
  for (char c : etag)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  return base::toLower(etag);
}

metrics::Counter& copiedBytes() {
  static metrics::Counter& c = metrics::Registry::global().counter(
      "tessary_mirror_copied_bytes_total", "Bytes read from upstream by mirror copies (also of copies that failed).");
  return c;
}

// The upstream body as the store client reads it: counts, hashes and logs
// progress, and fails instead of handing over the last byte when the copy
// must not be stored (so the store client aborts its upload).
class CheckedBody final : public base::Reader {
 public:
  struct Expectation {
    int64_t size = -1;   // -1: unknown, the body's end decides
    std::string sha256;  // lower-case hex; "" when not known
  };

  CheckedBody(base::Reader& body, std::string key, Expectation want, std::chrono::milliseconds progressEvery,
              const store::DeletionMarks& marks)
      : body_(body), key_(std::move(key)), want_(std::move(want)), every_(progressEvery), marks_(marks) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    if (failure_) return base::Fail(failure_);
    if (finished_ || n == 0) return size_t{0};
    if (want_.size >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), want_.size - got_));
    if (n == 0) {
      // Only an empty file gets here without a read: check it now.
      if (auto err = finish()) return fail(err);
      return size_t{0};
    }
    auto r = body_.read(buf, n);
    if (!r) return fail(base::Wrap(base::Errorf("download failed after " + std::to_string(got_) + " bytes"), r.error()));
    if (*r == 0) {
      if (want_.size >= 0)
        return fail(base::Errorf("upstream body ended after " + std::to_string(got_) + " of " +
                                 std::to_string(want_.size) + " bytes"));
      if (auto err = finish()) return fail(err);
      return size_t{0};
    }
    got_ += static_cast<int64_t>(*r);
    copiedBytes().add(*r);
    if (!want_.sha256.empty()) hash_.update(std::string_view(buf, *r));
    logProgress();
    if (want_.size >= 0 && got_ == want_.size)
      if (auto err = finish()) return fail(err);
    return *r;
  }

  // The checks of a complete body, also run up front for an empty file.
  base::Error finish() {
    finished_ = true;
    if (want_.size >= 0) {
      // Nothing may follow the announced bytes.
      char probe;
      auto more = body_.read(&probe, 1);
      if (!more) return base::Wrap(base::Errorf("download failed at its end"), more.error());
      if (*more > 0) return base::Errorf("upstream body longer than " + std::to_string(want_.size) + " bytes");
    }
    if (!want_.sha256.empty()) {
      std::string got = base::hexEncode(hash_.finish());
      if (got != want_.sha256) return base::Errorf("sha256 mismatch: upstream ETag " + want_.sha256 + ", body " + got);
    }
    // A deletion that began while the body streamed.
    if (marks_.covers(key_)) return errMarkedForDeletion();
    return {};
  }

  int64_t bytes() const { return got_; }

 private:
  base::Result<size_t> fail(base::Error err) {
    failure_ = std::move(err);
    return base::Fail(failure_);
  }

  void logProgress() {
    auto now = Clock::now();
    if (now - lastLog_ < every_) return;
    lastLog_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string line = "copying " + key_ + ": " + mib(got_);
    if (want_.size > 0) {
      line += " of " + mib(want_.size) + " (" + std::to_string(got_ * 100 / want_.size) + "%)";
    }
    line += ", " + rate(got_, elapsed);
    if (want_.size > 0 && got_ > 0) {
      double left = elapsed * static_cast<double>(want_.size - got_) / static_cast<double>(got_);
      line += ", about " + secondsText(left) + " left";
    }
    TLOG_DEBUG(line);
  }

  base::Reader& body_;
  std::string key_;
  Expectation want_;
  std::chrono::milliseconds every_;
  const store::DeletionMarks& marks_;
  base::Sha256 hash_;
  int64_t got_ = 0;
  bool finished_ = false;
  base::Error failure_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastLog_ = start_;
};

// Reads a stream ahead on a thread of its own into a few fixed buffers, so
// that the upstream download (and the checking reader's hashing) goes on
// while the store client sends what it read before (it reads in bursts: a
// chunk to sign, or a whole part of a multipart upload). Bytes come out in
// order, then the source's error or end. Stopping cancels `cancel`, the
// context of the source's transfer, so that a source that stalls cannot
// hold the stop.
class ReadAhead final : public base::Reader {
 public:
  ReadAhead(base::Reader& src, base::Context cancel) : src_(src), cancel_(std::move(cancel)) {
    ring_.resize(kReadAheadChunks);
    for (auto& c : ring_) c.data = std::make_unique_for_overwrite<char[]>(kReadAheadChunk);
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (const std::system_error& e) {
      TLOG(std::string("mirror: no read-ahead thread, reading in turn: ") + e.what());
    }
  }
  ~ReadAhead() override { stop(); }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (!thread_.joinable()) {
      auto r = src_.read(buf, n);
      if (!r) delivered_ = r.error();
      return r;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return filled_ > 0 || ended_; });
    if (filled_ == 0) {
      if (err_) {
        delivered_ = err_;
        return base::Fail(err_);
      }
      return size_t{0};
    }
    Chunk& c = ring_[head_];
    size_t k = std::min(n, c.len - c.pos);
    std::memcpy(buf, c.data.get() + c.pos, k);
    c.pos += k;
    if (c.pos == c.len) {
      head_ = (head_ + 1) % ring_.size();
      --filled_;
      cv_.notify_all();
    }
    return k;
  }

  // The source's error as handed to the reader (not one that stopping
  // caused afterwards); empty when none was.
  const base::Error& delivered() const { return delivered_; }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    cancel_.cancel();
    thread_.join();
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t len = 0;
    size_t pos = 0;
  };

  void produce() {
    size_t tail = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ < ring_.size() || stopped_; });
        if (stopped_) return;
      }
      // The chunk at tail is free: only this thread touches it until it is
      // counted as filled.
      Chunk& c = ring_[tail];
      size_t got = 0;
      base::Error err;
      bool end = false;
      while (got < kReadAheadChunk) {
        auto r = src_.read(c.data.get() + got, kReadAheadChunk - got);
        if (!r) {
          err = r.error();
          break;
        }
        if (*r == 0) {
          end = true;
          break;
        }
        got += *r;
      }
      std::lock_guard lock(mu_);
      if (got > 0) {
        c.len = got;
        c.pos = 0;
        tail = (tail + 1) % ring_.size();
        ++filled_;
      }
      if (err || end) {
        err_ = err;
        ended_ = true;
      }
      cv_.notify_all();
      if (ended_) return;
    }
  }

  base::Reader& src_;
  base::Context cancel_;
  std::vector<Chunk> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;    // next chunk to hand out
  size_t filled_ = 0;  // chunks filled and not yet handed out whole
  bool ended_ = false;
  bool stopped_ = false;
  base::Error err_;
  base::Error delivered_;  // the reader's side only
  std::thread thread_;
};

metrics::Counter& resumedCopies() {
  static metrics::Counter& c = metrics::Registry::global().counter(
      "tessary_mirror_resumed_total", "Mirror copies whose upstream body was cut and resumed by Range.");
  return c;
}

// The upstream body of a copy of known size, resumed by Range when the
// connection breaks before its end: the reader sees one body. A resumed
// answer must be the same file from the byte asked for (206, a
// Content-Range from there with the same total, the same ETag and commit
// when they are given); anything else ends the copy.
class ResumingBody final : public base::Reader {
 public:
  struct Source {
    const Hub& hub;
    std::string url;
    int64_t size = -1;   // -1: unknown, never resumed
    std::string etag;    // of the first answer ("" when none)
    std::string commit;  // the commit the key names ("" skips the check)
    base::Context ctx;
    int attempts = 5;
    std::chrono::milliseconds backoff{100};
  };

  ResumingBody(Source src, std::unique_ptr<Response> first)
      : src_(std::move(src)), resp_(std::move(first)) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      auto r = resp_->body().read(buf, n);
      if (r) {
        if (*r > 0) {
          got_ += static_cast<int64_t>(*r);
          idle_ = 0;
        }
        return r;
      }
      if (src_.size < 0 || got_ >= src_.size || src_.ctx.done()) return r;
      if (auto err = reopen(r.error())) return base::Fail(err);
    }
  }

 private:
  // A new answer from got_ on; the error that ends the copy otherwise.
  base::Error reopen(const base::Error& cause) {
    for (;;) {
      if (++idle_ > src_.attempts)
        return base::Wrap(base::Errorf("download cut after " + std::to_string(got_) + " bytes, not resumed after " +
                                       std::to_string(src_.attempts) + " attempts"),
                          cause);
      auto pause = src_.backoff * idle_;
      pause = std::max<std::chrono::milliseconds>(pause, src_.hub.busyFor());
      if (!src_.ctx.sleepFor(pause)) return cause;
      TLOG("mirror: resuming " + src_.url + " at byte " + std::to_string(got_) + " of " + std::to_string(src_.size) +
           " after: " + cause.text());
      auto next = src_.hub.downloadFrom(src_.url, got_, src_.ctx);
      if (!next) continue;
      const int status = (*next)->status;
      if (status == 429 || status >= 500) continue;
      const base::Headers& h = (*next)->headers;
      const std::string range = h.get("Content-Range");
      const std::string want = "bytes " + std::to_string(got_) + "-" + std::to_string(src_.size - 1) + "/" +
                               std::to_string(src_.size);
      // Cut before its first byte: asked again whole.
      const bool whole = got_ == 0 && status == 200;
      if (!whole && (status != 206 || range != want))
        return base::Errorf("upstream did not resume at byte " + std::to_string(got_) + " (status " +
                            std::to_string(status) + ", Content-Range " + base::quote(range) + ")");
      if (const std::string etag = h.get("ETag"); !src_.etag.empty() && !etag.empty() && etag != src_.etag)
        return base::Errorf("upstream file changed while copied (ETag " + etag + ", was " + src_.etag + ")");
      if (const std::string served = h.get("X-Repo-Commit");
          !src_.commit.empty() && !served.empty() && !base::equalsIgnoreCase(served, src_.commit))
        return base::Errorf("upstream served commit " + served + " for " + src_.commit);
      resumedCopies().add();
      resp_ = std::move(*next);
      return {};
    }
  }

  Source src_;
  std::unique_ptr<Response> resp_;
  int64_t got_ = 0;
  int idle_ = 0;  // resumptions since the last byte
};

metrics::Gauge& copiesRunning() {
  static metrics::Gauge& g =
      metrics::Registry::global().gauge("tessary_mirror_copies_running", "Mirror copies from upstream running now.");
  return g;
}

}  // namespace

Mirror::Mirror(std::shared_ptr<store::Bucket> bucket, std::shared_ptr<const Hub> hub,
               std::shared_ptr<store::DeletionMarks> marks, MirrorOptions opts)
    : bucket_(std::move(bucket)),
      hub_(std::move(hub)),
      marks_(std::move(marks)),
      opts_(opts),
      storedCopies_(opts.maxStoredAnswers * 512, opts.maxStoredAnswers),
      queue_(
          std::max<size_t>(opts.workers, 1), opts.queueLimit, [this](CopyJob& job) { run(job); },
          [](const char* what) { TLOG(std::string("mirror: cannot start a copy worker: ") + what); }) {
  // Both series exist from the start, at 0, rather than from the first copy.
  copiesRunning();
  copiedBytes();
  resumedCopies();
  if (opts_.workers == 0) opts_.workers = 1;
}

base::Result<std::optional<store::ObjectMeta>> Mirror::stored(const std::string& key) {
  const bool marked = marks_ && marks_->covers(key);
  // When the answer expired, one caller asks the store again and the others
  // meanwhile get the last answer. A copy not yet stored is not kept, so
  // callers that find none do not wait for one another.
  decltype(storedCopies_)::Lookup cached;
  if (marked) {
    storedCopies_.erase(key);
  } else if (cached = storedCopies_.lookup(key, false); cached.answer()) {
    return std::optional<store::ObjectMeta>(*cached.answer());
  }
  auto meta = bucket_->stat(base::Context::SharedBackground(), key);
  if (!meta) {
    if (meta.error().code() == base::Code::kNotFound) return std::optional<store::ObjectMeta>();
    return base::Fail(meta.error());
  }
  if (!marked && opts_.freshFor.count() > 0)
    storedCopies_.put(key, std::make_shared<const store::ObjectMeta>(*meta), 512,
                      std::chrono::steady_clock::now() + opts_.freshFor);
  return std::optional<store::ObjectMeta>(std::move(*meta));
}

Mirror::~Mirror() {
  stop_.cancel();
  queue_.stop();
}

bool Mirror::claim(const std::string& key, int64_t size) {
  std::lock_guard lock(mu_);
  if (!claimed_.insert(key).second) return false;
  if (opts_.broadcast) broadcasts_[key] = std::make_shared<Broadcast>(size > 0 ? size : -1);
  return true;
}

std::shared_ptr<Broadcast> Mirror::broadcast(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = broadcasts_.find(key);
  return it == broadcasts_.end() ? nullptr : it->second;
}

void Mirror::endBroadcast(const std::string& key, const base::Error& err) {
  std::shared_ptr<Broadcast> bc;
  {
    std::lock_guard lock(mu_);
    auto it = broadcasts_.find(key);
    if (it == broadcasts_.end()) return;
    bc = std::move(it->second);
    broadcasts_.erase(it);
  }
  bc->finish(err ? err : base::Error());
}

void Mirror::release(const std::string& key) {
  std::lock_guard lock(mu_);
  claimed_.erase(key);
}

size_t Mirror::running() const { return running_.load(); }

bool Mirror::copying(const std::string& key) const {
  std::lock_guard lock(mu_);
  return claimed_.contains(key);
}

std::vector<std::string> Mirror::copyingUnder(std::string_view prefix) const {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& key : claimed_)
      if (key.starts_with(prefix)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Error Mirror::copyNow(const CopyJob& job) {
  if (!claim(job.key, job.size)) {
    TLOG_DEBUG("mirror: a copy of " + job.key + " is already running");
    return errCopyRunning();
  }
  copiesRunning().add(1);
  ++running_;
  base::Error err = copy(job);
  --running_;
  copiesRunning().add(-1);
  endBroadcast(job.key, err);
  release(job.key);
  return err;
}

bool Mirror::startCopy(CopyJob job) {
  std::lock_guard lock(mu_);
  // Claimed on the caller's thread, so that of two requests arriving
  // together exactly one starts a copy.
  if (claimed_.contains(job.key)) return false;
  const std::string key = job.key;
  claimed_.insert(key);
  if (opts_.broadcast) broadcasts_[key] = std::make_shared<Broadcast>(job.size > 0 ? job.size : -1);
  // Workers start as copies come, up to the bound.
  const base::Pushed pushed = queue_.push(std::move(job));
  if (pushed == base::Pushed::kQueued) return true;
  broadcasts_.erase(key);
  claimed_.erase(key);
  if (pushed == base::Pushed::kFull)
    TLOG("mirror: " + std::to_string(queue_.waiting()) + " copies waiting; not copying " + key + " now");
  return false;
}

void Mirror::run(CopyJob& job) {
  copiesRunning().add(1);
  ++running_;
  base::Error err;
  try {
    err = copy(job);
  } catch (const std::exception& e) {
    TLOG("mirror: copy of " + job.key + " failed: " + e.what());
    err = base::Errorf(std::string("copy failed: ") + e.what());
  }
  --running_;
  copiesRunning().add(-1);
  endBroadcast(job.key, err);
  std::lock_guard lock(mu_);
  claimed_.erase(job.key);
}

base::Error Mirror::copy(const CopyJob& job) {
  const std::string& key = job.key;
  const std::string& sourceURL = job.sourceURL;
  const int64_t size = job.size;
  const std::map<std::string, std::string>& metadata = job.metadata;
  TLOG_DEBUG("mirror: copying " + sourceURL + " to " + key);
  if (marks_->covers(key)) {
    TLOG("mirror: skipping " + key + ": marked for deletion");
    return errMarkedForDeletion();
  }
  auto start = Clock::now();
  // Cancelled once the upload ended, to stop a read-ahead that waits on a
  // stalled upstream.
  base::Context transfer = base::Context::WithCancel(stop_);
  auto resp = hub_->download(sourceURL, transfer);
  // A busy upstream is waited out (its Retry-After, bounded), then asked
  // again.
  for (int busy = 0; resp && (*resp)->status == 429 && busy < opts_.busyAttempts; ++busy) {
    const auto wait = std::max<std::chrono::milliseconds>(hub_->busyFor(), std::chrono::milliseconds(100));
    if (wait > opts_.longestBusyWait) break;
    TLOG("mirror: upstream busy, copying " + key + " in " + secondsText(std::chrono::duration<double>(wait).count()));
    resp->reset();
    if (!transfer.sleepFor(wait)) return base::errCanceled();
    resp = hub_->download(sourceURL, transfer);
  }
  if (!resp) {
    TLOG("mirror: failed to download " + sourceURL + ": " + resp.error().text());
    return resp.error();
  }
  // The response closes its body (aborting an unfinished transfer) when it
  // goes out of scope, whatever the outcome.
  if (marks_->covers(key)) {
    TLOG("mirror: skipping " + key + ": marked for deletion");
    return errMarkedForDeletion();
  }
  const int status = (*resp)->status;
  if (status < 200 || status > 299 || status == 206) {
    auto err = base::Errorf("upstream answered " + std::to_string(status));
    TLOG("mirror: failed to download " + sourceURL + ": " + err.text());
    return err;
  }
  // The key names one commit: bytes the upstream says belong to another
  // (a branch that moved between the resolve and the download) are not
  // stored under it.
  if (const std::string served = (*resp)->headers.get("X-Repo-Commit");
      !job.commit.empty() && !served.empty() && !base::equalsIgnoreCase(served, job.commit)) {
    auto err = base::Errorf("upstream served commit " + served + " for " + job.commit);
    TLOG("mirror: not storing " + key + ": " + err.text());
    return err;
  }

  CheckedBody::Expectation want;
  const int64_t announced = parseLength((*resp)->headers.get("Content-Length"));
  want.size = size > 0 ? size : announced;
  if (size > 0 && announced >= 0 && announced != size) {
    auto err = base::Errorf("upstream announced " + std::to_string(announced) + " bytes, expected " +
                            std::to_string(size));
    TLOG("mirror: failed to download " + sourceURL + ": " + err.text());
    return err;
  }
  // The ETag the client was given, else the download's own.
  auto handedIn = metadata.find("hf-etag");
  const std::string etags[] = {handedIn != metadata.end() ? handedIn->second : std::string(),
                               (*resp)->headers.get("X-Linked-Etag"), (*resp)->headers.get("ETag")};
  for (const auto& etag : etags) {
    want.sha256 = sha256OfEtag(etag);
    if (!want.sha256.empty()) break;
  }

  const std::string firstEtag = (*resp)->headers.get("ETag");
  ResumingBody source({*hub_, sourceURL, want.size, firstEtag, job.commit, transfer, opts_.resumeAttempts,
                       opts_.resumeBackoff},
                      std::move(*resp));
  CheckedBody body(source, key, want, opts_.progressEvery, *marks_);
  store::WriteOptions putOpts;
  putOpts.metadata = metadata;
  if (want.size < 0)
    putOpts.partSize = kUnknownSizePart;
  else if (want.size <= opts_.singlePutLimit)
    putOpts.singleRequest = true;
  // A known sha256 signs the PUT: the store checks every byte against it,
  // and the copy need not hash its chunks a second time for a streamed
  // signature (the checking reader hashes the body once, as it reads).
  if (putOpts.singleRequest && want.size > 0 && !want.sha256.empty()) putOpts.contentSha256 = want.sha256;
  base::Error err;
  if (want.size == 0) err = body.finish();
  // Clients waiting for the file read what the checking reader hands on.
  std::shared_ptr<Broadcast> waiting = broadcast(key);
  std::optional<TeeReader> tee;
  if (waiting) tee.emplace(body, *waiting);
  if (!err) {
    ReadAhead ahead(tee ? static_cast<base::Reader&>(*tee) : static_cast<base::Reader&>(body), transfer);
    auto put = bucket_->put(base::Context::Background(), key, ahead, want.size, putOpts);
    ahead.stop();
    // The checking reader's own finding says more than the store client's
    // report of the upload it aborted.
    if (!put) err = ahead.delivered() ? ahead.delivered() : put.error();
  }
  if (err) {
    TLOG("mirror: failed to store " + key + ": " + err.text());
    return err;
  }
  if (copied_) copied_(job, body.bytes());
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  TLOG("mirror: copied " + key + ": " + std::to_string(body.bytes()) + " bytes in " + secondsText(took) + " (" +
       rate(body.bytes(), took) + ")" + (want.sha256.empty() ? "" : ", sha256 verified"));
  return {};
}

}  // namespace upstream
