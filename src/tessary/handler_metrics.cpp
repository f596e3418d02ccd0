/*
 * Collects the server's figures in one process-wide registry and serves them as text. Finished
 * requests add to it as they happen, while token, cache and storage figures are brought up to date
 * only when a scrape arrives, just before the registry is rendered. The parsed access setting
 * decides whether the authentication middleware lets a scrape through without a token.
 */
#include "tessary/metrics.h"

#include <chrono>
#include <mutex>
#include <string>

#include "metrics/metrics.h"
#include "tessary/handlers.h"

namespace tessary {

// Matches exactly, case included: "Open" or an empty value is an invalid-argument error, not a
// default.
base::Result<MetricsAccess> parseMetricsAccess(std::string_view value) {
  if (value == "open") return MetricsAccess::open;
  if (value == "token") return MetricsAccess::token;
  if (value == "off") return MetricsAccess::off;
  return base::Fail(base::Errorf("TESSARY_METRICS: " + std::string(value) + " (expected open, token or off)",
                                 base::Code::kInvalidArgument));
}

void observeRequest(const web::Request& r, int status, std::chrono::steady_clock::duration took) {
  auto& reg = metrics::Registry::global();
  // A request no route took is counted as "unmatched"; its path never becomes a label, so made-up
  // paths add no new series.
  const std::string route = r.route.empty() ? "unmatched" : r.route;
  reg.counter("tessary_http_requests_total", "HTTP requests answered, by route and status.",
              {{"route", route}, {"status", std::to_string(status)}})
      .add();
  reg.histogram("tessary_http_request_duration_seconds",
                "Time from the request's head to the handler's return, by route.", {{"route", route}})
      .observe(std::chrono::duration<double>(took).count());
}

void handlerMetrics(const App& app, ResponseWriter& w, Request&) {
  auto& reg = metrics::Registry::global();
  // Read at each scrape: the list changes on other servers too.
  reg.gauge("tessary_tokens", "Entries in the access-token list.")
      .set(static_cast<int64_t>(app.credentials->GetAllTokens().size()));
  if (app.cacheStats) {
    for (const auto& c : app.cacheStats()) {
      const metrics::Labels cache = {{"cache", c.name}};
      reg.counter("tessary_cache_hits_total", "Answers a cache gave, by cache.", cache).mirror(c.hits);
      reg.counter("tessary_cache_misses_total", "Questions a cache could not answer, by cache.", cache).mirror(c.misses);
      reg.gauge("tessary_cache_entries", "Entries a cache holds, by cache.", cache).set(static_cast<int64_t>(c.entries));
      reg.gauge("tessary_cache_bytes", "Bytes a cache holds (estimated), by cache.", cache)
          .set(static_cast<int64_t>(c.weight));
    }
  }
  if (app.accounting) {
    // Every owner's records are read at most once a minute, however often
    // the scrapes come.
    static std::mutex mu;
    static std::chrono::steady_clock::time_point read{};
    // Held through the whole read, so a scrape arriving meanwhile waits, then finds the time fresh
    // and skips its own read.
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // The clock's zero may be the machine's start: 30 s after boot the difference alone would be
    // under a minute and skip the first read.
    if (read == std::chrono::steady_clock::time_point{} || now - read > std::chrono::minutes(1)) {
      // Set before the read, so a failed one is also not retried for a minute; the scrape is still
      // answered.
      read = now;
      if (auto all = allUsage(app)) {
        for (const auto& u : *all) {
          const metrics::Labels owner = {{"owner", u.owner}};
          reg.gauge("tessary_storage_bytes", "Bytes the repositories of an owner hold, by owner.", owner).set(u.bytes);
          reg.gauge("tessary_storage_objects", "Contents the repositories of an owner hold, by owner.", owner)
              .set(u.objects);
          reg.gauge("tessary_storage_quota_bytes", "An owner's storage limit (0: none), by owner.", owner).set(u.quota);
        }
      }
    }
  }
  std::string body = reg.exposition();
  w.header().set("Content-Type", metrics::kContentType);
  w.writeHeader(200);
  (void)w.write(body);
}

}  // namespace tessary
