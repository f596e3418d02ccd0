/*
 * Keeps a trail of requests: auditRequests wraps a handler, builds one AuditEntry from the request
 * and its answer, and hands it to AuditTrail::record. Each entry is logged at once; after that the
 * log sink holds recent entries in memory, while the bucket sink queues them in pending_ until
 * flush writes them as JSON lines, grouped by UTC day. A background thread flushes at intervals,
 * and read and the destructor flush too. mu_ guards the queues and the stop flag, and flushMu_
 * lets one flush run at a time; flushMu_ is taken first.
 */
#include "tessary/audit.h"

#include <algorithm>
#include <ctime>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"

namespace tessary {

namespace {

// A batch object holds at most this many lines; more are written as more
// objects.
constexpr size_t kLinesPerBatch = 5000;
// The part of a request body kept for finding the repository it names.
constexpr size_t kBodyKept = 64 << 10;
// The part of an answer kept for finding the commit it made.
constexpr size_t kAnswerKept = 16 << 10;

// A missing key and a value that is not a string both give an empty string, so odd JSON from a
// client cannot throw here.
std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// UTC time with milliseconds at a fixed width: 14:05:09.042 gives "140509042". The padding makes
// batch names sort by time within a day.
std::string timeOfDayName(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Records the status and the start of the answer.
class Recording final : public web::ResponseWriter {
 public:
  explicit Recording(web::ResponseWriter& inner) : inner_(inner) {}
  web::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    // The first status is the one that counts, as it is the one the client gets.
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  base::Error write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    // Only the copy is limited; the client receives all the data.
    if (kept_.size() < kAnswerKept) kept_.append(data.substr(0, kAnswerKept - kept_.size()));
    return inner_.write(data);
  }
  // A handler that wrote neither status nor body counts as 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& kept() const { return kept_; }

 private:
  web::ResponseWriter& inner_;
  int status_ = 0;
  std::string kept_;
};

// Passes the body through, keeping its start.
class Keeping final : public base::Reader {
 public:
  explicit Keeping(base::Reader& inner) : inner_(inner) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = inner_.read(buf, n);
    // Keeps what the handler actually reads, so an unread body leaves nothing. With 65,000 bytes
    // kept and 1,000 read, the last 536 up to 65,536 are added.
    if (got && kept_.size() < kBodyKept) kept_.append(buf, std::min(*got, kBodyKept - kept_.size()));
    return got;
  }
  const std::string& kept() const { return kept_; }

 private:
  base::Reader& inner_;
  std::string kept_;
};

// Route types are plural: "models" becomes "model", and a name without a final s stays as it is.
std::string singular(std::string type) {
  if (type.ends_with('s')) type.pop_back();
  return type;
}

// The repository a body of create, delete or move names.
void repoFromBody(AuditEntry& e, const std::string& body) {
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object. A body
  // cut off at kBodyKept ends here as well, and the entry then names no repository.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  std::string type = str(j, "type");
  if (e.type.empty()) e.type = type.empty() ? "model" : type;
  if (j.contains("fromRepo")) {
    e.repo = str(j, "fromRepo");
    e.target = str(j, "toRepo");
    return;
  }
  const std::string name = str(j, "name");
  const std::string org = str(j, "organization");
  if (name.empty()) return;
  // Name "x" with organization "team" gives "team/x"; a name that already has a slash is taken
  // whole.
  e.repo = org.empty() || name.find('/') != std::string::npos ? name : org + "/" + name;
}

}  // namespace

// Writes one line of the trail, which parseAuditLine reads back. A new field has to be added to
// both.
nlohmann::ordered_json toJSON(const AuditEntry& e) {
  nlohmann::ordered_json j;
  j["time"] = base::formatRFC3339NanoUTC(e.time);
  j["caller"] = e.caller;
  j["address"] = e.address;
  j["method"] = e.method;
  j["route"] = e.route;
  j["type"] = e.type;
  j["repo"] = e.repo;
  if (!e.target.empty()) j["target"] = e.target;
  j["revision"] = e.revision;
  if (!e.commit.empty()) j["commit"] = e.commit;
  j["status"] = e.status;
  return j;
}

// Only the time is required, since filtering and sorting depend on it. Other missing fields stay
// empty, so older or shorter lines still load.
std::optional<AuditEntry> parseAuditLine(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto t = base::parseRFC3339(str(j, "time"));
  if (!t) return std::nullopt;
  AuditEntry e;
  e.time = *t;
  e.caller = str(j, "caller");
  e.address = str(j, "address");
  e.method = str(j, "method");
  e.route = str(j, "route");
  e.type = str(j, "type");
  e.repo = str(j, "repo");
  e.target = str(j, "target");
  e.revision = str(j, "revision");
  e.commit = str(j, "commit");
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) e.status = it->get<int>();
  return e;
}

base::Result<AuditSink> parseAuditSink(std::string_view value) {
  if (value == "log") return AuditSink::log;
  if (value == "bucket") return AuditSink::bucket;
  return base::Fail(base::Invalid("TESSARY_AUDIT: " + std::string(value) + " (expected log or bucket)"));
}

// The UTC day, zero-padded so that comparing two names as text compares the days, which the loop
// in read relies on. Months count from 0 in tm, so 2 prints as 03.
std::string auditDay(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

AuditTrail::AuditTrail(AuditSink sink, std::shared_ptr<store::Bucket> bucket, layout::Keys keys,
                       std::chrono::milliseconds flushEvery)
    : sink_(sink), bucket_(std::move(bucket)), keys_(std::move(keys)), flushEvery_(flushEvery) {
  // Started in the constructor body, when all members run() uses are already built.
  if (sink_ == AuditSink::bucket) thread_ = std::thread([this] { run(); });
}

// The flag is set under mu_ so the thread cannot miss it between its test and its wait. The last
// flush comes after the join and picks up what the thread left; if it fails, those lines remain
// only in the log.
AuditTrail::~AuditTrail() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (sink_ == AuditSink::bucket) {
    if (auto err = flush(base::Context::Background())) TLOG("audit: lines not kept: " + err.text());
  }
}

void AuditTrail::record(AuditEntry e) {
  TLOG("audit " + toJSON(e).dump());
  std::lock_guard lock(mu_);
  if (sink_ == AuditSink::bucket) {
    pending_.push_back(std::move(e));
    return;
  }
  recent_.push_back(std::move(e));
  if (recent_.size() > kRecentLines) recent_.pop_front();
}

void AuditTrail::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Waits out the interval or until stopping; the predicate sends a stray wake-up back to
    // waiting.
    wake_.wait_for(lock, flushEvery_, [this] { return stopping_; });
    if (stopping_) break;
    // flush locks mu_ itself, so holding it here would deadlock. Releasing it also lets record go
    // on during the store write.
    lock.unlock();
    if (auto err = flush(base::Context::Background())) TLOG("audit: batch not written, kept for the next: " + err.text());
    lock.lock();
  }
}

base::Error AuditTrail::flush(const base::Context& ctx) {
  if (sink_ != AuditSink::bucket) return {};
  // A second caller waits until the running flush has written its lines or put them back, so read
  // does not miss lines in between.
  std::lock_guard flushing(flushMu_);
  std::vector<AuditEntry> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  // By day: a line belongs to the day of its time.
  std::stable_sort(batch.begin(), batch.end(), [](const AuditEntry& a, const AuditEntry& b) { return a.time < b.time; });
  size_t i = 0;
  base::Error failed;
  // Each round writes one object: a run of lines of one day, at most kLinesPerBatch. 12,000 lines
  // of one day become objects of 5,000, 5,000 and 2,000.
  while (i < batch.size()) {
    const std::string day = auditDay(batch[i].time);
    const std::string name = timeOfDayName(batch[i].time) + "-" + base::uuidV4();
    std::string body;
    size_t j = i;
    for (; j < batch.size() && j - i < kLinesPerBatch && auditDay(batch[j].time) == day; ++j) {
      body += toJSON(batch[j]).dump();
      body += '\n';
    }
    store::WriteOptions opts;
    opts.precondition = store::Precondition::absent();
    opts.contentType = "application/x-ndjson";
    auto written = bucket_->write(ctx, keys_.auditBatch(day, name), body, opts);
    if (!written) {
      // Kept for the next flush (the name is new each time, so a write
      // that landed unseen gives a second copy at worst, never a loss).
      std::lock_guard lock(mu_);
      // Only this object's lines go back. Their place in the queue matters little, since the next
      // flush sorts again; the loop carries on with the remaining groups.
      pending_.insert(pending_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i),
                      batch.begin() + static_cast<std::ptrdiff_t>(j));
      failed = written.error();
    }
    i = j;
  }
  return failed;
}

base::Result<std::vector<AuditEntry>> AuditTrail::read(const base::Context& ctx, const AuditQuery& q) {
  auto matches = [&q](const AuditEntry& e) {
    if (e.time < q.since || e.time > q.until) return false;
    if (!q.type.empty() && e.type != q.type) return false;
    // A move is found under both its old and its new name.
    return q.repo.empty() || e.repo == q.repo || e.target == q.repo;
  };
  std::vector<AuditEntry> out;
  if (sink_ == AuditSink::log) {
    std::lock_guard lock(mu_);
    for (const auto& e : recent_)
      if (matches(e)) out.push_back(e);
  } else {
    // Brings in lines still queued. If they cannot be written the read fails, rather than giving
    // an answer that lacks them.
    if (auto err = flush(ctx)) return base::Fail(err);
    if (q.until < q.since) return out;
    if (q.until - q.since > std::chrono::hours(24 * kMaxDays))
      return base::Fail(base::Invalid("the range is longer than " + std::to_string(kMaxDays) + " days"));
    const std::string lastDay = auditDay(q.until);
    // Steps by 24 hours but stops by day name. From 23:00 to 01:00 the next day, the second step
    // lands past the end of the range, yet its day must still be listed; matches drops the lines
    // outside.
    for (base::TimePoint t = q.since;; t += std::chrono::hours(24)) {
      const std::string day = auditDay(t);
      auto listing = bucket_->list(ctx, {keys_.auditDayPrefix(day), true, {}});
      for (;;) {
        auto item = listing->next();
        if (!item) return base::Fail(item.error());
        if (!*item) break;
        auto blob = bucket_->read(ctx, (*item)->key, 64 << 20);
        if (!blob) {
          // The object went away between listing and reading; the rest is still read.
          if (blob.error().code() == base::Code::kNotFound) continue;
          return base::Fail(blob.error());
        }
        for (auto& line : base::split(blob->bytes, '\n')) {
          if (line.empty()) continue;
          if (auto e = parseAuditLine(line); e && matches(*e)) out.push_back(std::move(*e));
        }
      }
      if (day >= lastDay) break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const AuditEntry& a, const AuditEntry& b) { return a.time < b.time; });
  // Drops the oldest: with 10 matches and a limit of 3, the first 7 go.
  if (out.size() > q.limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(q.limit));
  return out;
}

web::Handler auditRequests(std::shared_ptr<AuditTrail> trail, web::Handler next) {
  return [trail = std::move(trail), next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    AuditEntry e;
    e.time = std::chrono::system_clock::now();
    Recording recording(w);
    Keeping keeping(*r.body);
    base::Reader* body = r.body;
    r.body = &keeping;
    next(recording, r);
    // keeping lives on this stack frame, so the request must get its own body back before
    // returning.
    r.body = body;
    // Read after the handler has run, so what it set on the request is included.
    e.caller = r.principal.name;
    // Cuts the port at the last colon, as an IPv6 address has colons of its own.
    const auto colon = r.remoteAddr.rfind(':');
    e.address = colon == std::string::npos ? r.remoteAddr : r.remoteAddr.substr(0, colon);
    e.method = r.method;
    e.route = r.route;
    e.status = recording.status();
    auto var = [&r](const char* name) {
      auto it = r.vars.find(name);
      return it == r.vars.end() ? std::string() : it->second;
    };
    e.repo = var("repo_id");
    if (!var("type").empty()) e.type = singular(var("type"));
    else if (r.route == "handlerDeleteModelRepo") e.type = "model";
    else if (r.route == "handlerDeleteDatasetRepo") e.type = "dataset";
    e.revision = var("revision");
    if (e.target.empty()) e.target = var("name");
    if (e.target.empty()) e.target = var("owner");
    if (e.repo.empty() && (r.route == "handlerCreateRepo" || r.route == "handlerMoveRepo" ||
                           r.route == "handlerDeleteRepo"))
      repoFromBody(e, keeping.kept());
    if (e.status < 300) {
      // An answer longer than kAnswerKept was cut and no longer parses, so its commit stays empty.
      auto answer = nlohmann::json::parse(recording.kept(), nullptr, false);
      if (answer.is_object()) e.commit = str(answer, "commitOid");
    }
    trail->record(std::move(e));
  };
}

}  // namespace tessary
