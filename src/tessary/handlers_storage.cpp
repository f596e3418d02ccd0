// The administrator routes of storage: the audit trail, usage and quotas.
// authMW proved the store keys before any of these runs.
#include <chrono>

#include "base/timefmt.h"
#include "reply/reply.h"
#include "tessary/handlers.h"

namespace tessary {

namespace {

// A time of the query: RFC 3339, or a day (YYYY-MM-DD, its start in UTC).
base::Result<base::TimePoint> queryTime(const Request& r, const char* name, base::TimePoint fallback) {
  const std::string value = r.query(name);
  if (value.empty()) return fallback;
  if (auto t = base::parseRFC3339(value)) return *t;
  if (auto t = base::parseRFC3339(value + "T00:00:00Z")) return *t;
  return base::Fail(base::Invalid(std::string(name) + ": not a time (RFC 3339 or YYYY-MM-DD): " + value));
}

}  // namespace

void handlerAudit(const App& app, ResponseWriter& w, Request& r) {
  if (!app.audit) return reply::error(w, base::Errorf("the audit trail is off", base::Code::kUnimplemented));
  const auto now = std::chrono::system_clock::now();
  AuditQuery q;
  q.repo = r.query("repo");
  q.type = r.query("type");
  if (q.type.ends_with('s')) q.type.pop_back();
  auto until = queryTime(r, "until", now);
  if (!until) return reply::error(w, until.error());
  auto since = queryTime(r, "since", *until - std::chrono::hours(24));
  if (!since) return reply::error(w, since.error());
  q.since = *since;
  q.until = *until;
  if (const std::string limit = r.query("limit"); !limit.empty()) {
    try {
      q.limit = std::stoul(limit);
    } catch (...) {
      return reply::error(w, base::Invalid("limit: not a number: " + limit));
    }
  }
  auto entries = app.audit->read(r.ctx, q);
  if (!entries) return reply::error(w, entries.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : *entries) list.push_back(toJSON(e));
  reply::json(w, 200, list);
}

}  // namespace tessary
