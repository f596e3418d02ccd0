// The audit trail: one structured line for every write the API takes
// (repositories created, deleted, moved or duplicated, settings, commits,
// branches and tags, squashes, purges, quotas, token administration), with
// when, who (the token's name, never its value), from where, which route,
// repository and revision, and the status it was answered with.
//
// Lines always go to the log ("audit {json}"). With TESSARY_AUDIT=bucket
// they are also kept in the bucket for retention: each server collects its
// lines and writes them every second as one create-only object under the
// day's prefix (layout::Keys::auditBatch), so servers sharing the bucket
// never overwrite each other's lines and no line needs a read-modify-write.
// A line of a server that stops within the second before its flush is in
// the log only.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "layout/keys.h"
#include "store/bucket.h"
#include "web/http.h"

namespace tessary {

struct AuditEntry {
  base::TimePoint time{};
  std::string caller;   // the token's name (an administrator's access key); "" without one
  std::string address;  // the client's address, without its port
  std::string method;
  std::string route;     // the route's name (handlerCommit)
  std::string type;      // "model", "dataset"; "" when no repository
  std::string repo;      // owner/name; "" when no repository
  std::string target;    // a move's new id, a token's or an owner's name
  std::string revision;  // the branch, tag or revision of the route
  std::string commit;    // the commit a commit or squash made
  int status = 0;
};

nlohmann::ordered_json toJSON(const AuditEntry& e);
// One stored line back; nullopt for a line that is not one.
std::optional<AuditEntry> parseAuditLine(std::string_view line);

// TESSARY_AUDIT: "log" or "bucket".
enum class AuditSink { log, bucket };
base::Result<AuditSink> parseAuditSink(std::string_view value);

struct AuditQuery {
  std::string repo;  // owner/name (a move matches by either id); "" for all
  std::string type;  // "model", "dataset"; "" for any
  base::TimePoint since{};
  base::TimePoint until{};
  size_t limit = 10000;
};

class AuditTrail {
 public:
  // Lines kept in memory for reading back when they go to the log only.
  static constexpr size_t kRecentLines = 10000;
  // The longest range one read covers (days of objects listed).
  static constexpr int kMaxDays = 92;

  AuditTrail(AuditSink sink, std::shared_ptr<store::Bucket> bucket, layout::Keys keys,
             std::chrono::milliseconds flushEvery = std::chrono::seconds(1));
  // Writes what is pending.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  AuditSink sink() const { return sink_; }
  void record(AuditEntry e);
  // Writes the lines collected so far to the bucket (nothing in log mode).
  base::Error flush(const base::Context& ctx);
  // The lines of a range, oldest first: from the bucket (this server's
  // pending lines written first), or in log mode this server's recent lines.
  base::Result<std::vector<AuditEntry>> read(const base::Context& ctx, const AuditQuery& q);

 private:
  void run();

  AuditSink sink_;
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  std::chrono::milliseconds flushEvery_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<AuditEntry> pending_;
  std::deque<AuditEntry> recent_;
  // One flush at a time, so that a batch taken is written before the next.
  std::mutex flushMu_;
  std::thread thread_;
};

// "YYYY-MM-DD" of a time in UTC.
std::string auditDay(base::TimePoint t);

// Wraps a route's handler (inside or outside the authentication
// middleware) so that each request it answers leaves one audit line. The
// repository comes from the route's variables, or for the routes that name
// it in their body (create, delete, move) from the first 64 KiB of the
// body the handler read; the commit from the answer's "commitOid".
web::Handler auditRequests(std::shared_ptr<AuditTrail> trail, web::Handler next);

}  // namespace tessary
