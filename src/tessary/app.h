// Everything the routes reach, built once at start-up and only read
// afterwards (each member is safe for concurrent use): the Hub API's handler
// families, each holding the few services it uses, and what the server's
// own routes (the index, whoami, the admin token API, metrics, the web
// page) need.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/lru.h"
#include "cas/tokens.h"
#include "collection/collector.h"
#include "credentials/credentials.h"
#include "httpc/client.h"
#include "hub/browse.h"
#include "hub/cas_api.h"
#include "hub/describe.h"
#include "hub/discussions.h"
#include "hub/downloads.h"
#include "hub/git_http.h"
#include "hub/prefetch.h"
#include "hub/repositories.h"
#include "hub/storage.h"
#include "hub/uploads.h"
#include "hub/xet.h"
#include "tessary/audit.h"
#include "tessary/auth_throttle.h"

namespace tessary {

// Who may read /metrics (TESSARY_METRICS): anyone, holders of a listed
// token, or nobody (the route does not exist).
enum class MetricsAccess { open, token, off };

// Who may read without a token (TESSARY_ANONYMOUS_READ): nobody, or anyone,
// public repositories only and through the read routes only.
enum class AnonymousRead { off, publicRepos };

struct App {
  std::optional<hub::Downloads> downloads;
  std::optional<hub::Browse> browse;
  std::optional<hub::Describe> describe;
  std::optional<hub::Uploads> uploads;
  std::optional<hub::Repositories> repositories;
  // Shared with uploads (create_pr, commits to refs/pr/N).
  std::shared_ptr<hub::Discussions> discussions;
  std::optional<hub::Storage> storage;
  // Git's smart HTTP protocol; unset on a server without a git backend.
  std::optional<hub::GitHttp> git;
  // Usage and quotas (the administrator routes, /metrics), and the records
  // that say which owners there are.
  std::shared_ptr<commits::Accounting> accounting;
  std::shared_ptr<catalogue::RepoRecords> records;
  // Garbage collection (POST /admin/gc) and the usage recount.
  std::shared_ptr<collection::Collector> collector;
  // Xet: the Hub's token routes (shared with downloads and uploads) and the
  // CAS API, whose routes take the Xet tokens checked with xetTokens.
  std::shared_ptr<hub::Xet> xet;
  std::optional<hub::CasApi> casApi;
  std::shared_ptr<const cas::Tokens> xetTokens;

  std::shared_ptr<credentials::Service> credentials;
  // The mirror's prefetch jobs (the admin mirror routes).
  std::shared_ptr<hub::Prefetcher> prefetcher;
  // The size budget of mirrored copies (GET /admin/mirror/usage).
  std::shared_ptr<upstream::Budget> budget;
  MetricsAccess metricsAccess = MetricsAccess::token;
  AnonymousRead anonymousRead = AnonymousRead::off;
  // The administrator key check (store::KeyChecker): empty when the store
  // accepts the keys, base::errUnauthorized when it refuses them. Ends with
  // the context.
  std::function<base::Error(const base::Context&, const std::string& accessKey, const std::string& secretKey)>
      checkAdminKeys;
  // Longest the administrator key check waits for the store.
  std::chrono::milliseconds adminCheckTimeout{10000};
  // Failed administrator checks by client address.
  std::shared_ptr<FailureThrottle> adminFailures = std::make_shared<FailureThrottle>();
  // The store's public origin ("http://host:port") the web page reads file
  // bytes from; "" when not known.
  std::string storeOrigin;
  // What the page's file route reads those addresses with: the store's
  // transport, and the upstream hub's for a mirrored file not copied yet.
  std::shared_ptr<httpc::Transport> storeFiles;
  std::shared_ptr<httpc::Transport> upstreamFiles;
  // The audit trail of writes (TESSARY_AUDIT); none in tests that leave it out.
  std::shared_ptr<AuditTrail> audit;
  // The caches' hits and misses, read at each scrape of /metrics.
  std::function<std::vector<base::CacheStats>()> cacheStats;
};

}  // namespace tessary
