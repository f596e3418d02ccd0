#include "tessary/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "credentials/refresher.h"
#include "env/env.h"
#include "catalogue/records.h"
#include "catalogue/repo_index.h"
#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "cas/materializer.h"
#include "cas/store.h"
#include "cas/tokens.h"
#include "collection/collector.h"
#include "commits/accounting.h"
#include "commits/commit_flow.h"
#include "commits/keeper.h"
#include "commits/contents.h"
#include "commits/git_backend.h"
#include "commits/revisions.h"
#include "deletion/remover.h"
#include "httpc/client.h"
#include "hub/capability.h"
#include "hub/gated.h"
#include "store/deletion_marks.h"
#include "store/key_check.h"
#include "base/crypto.h"
#include "store/conditional.h"
#include "store/s3_bucket.h"
#include "tessary/metrics.h"
#include "tessary/routes.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "transport/tls.h"
#include "transport/upstream.h"
#include "web/access_log.h"
#include "web/server.h"

namespace tessary {

namespace {

// Logs the message as one line and ends the process with status 1.
[[noreturn]] void stop(const std::string& message) {
  TLOG(message);
  ::_exit(1);
}

// A start-up setting read with the extended lookup; a remote value that
// cannot be fetched stops the process instead of falling back silently.
std::string setting(const std::string& key, const std::string& def) {
  auto value = env::GetStrict(key, def);
  if (!value) stop("Failed to read setting " + value.error().text());
  return *value;
}

// The listen port: TESSARY_PORT, 6000 by default.
uint16_t listenPort() {
  std::string value = setting("TESSARY_PORT", "6000");
  char* end = nullptr;
  long port = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || port < 1 || port > 65535)
    stop("Invalid TESSARY_PORT: " + value + " (expected a port number from 1 to 65535)");
  return static_cast<uint16_t>(port);
}

template <class T>
T valid(base::Result<T> r) {
  if (!r) stop("Invalid setting: " + r.error().text());
  return *r;
}

// Descriptors a connection needs: its socket. Store and upstream
// connections come from bounded pools, counted on their own.
constexpr long kFilesPerConnection = 1;
// Descriptors kept for everything else (logs, the listener, start-up calls).
constexpr long kReservedFiles = 64;
// Connections of the administrator key checks (a pool of their own).
constexpr int kAdminStoreConnections = 4;

// The HTTP server's limits from TESSARY_* settings. The connection limit is
// lowered to what the descriptor limit allows (raised to its hard limit
// first) once the store and upstream pools have their share: beyond it,
// accept fails and new clients wait in the backlog unanswered instead of
// being refused.
web::Limits serverLimits(long poolFiles) {
  web::Limits l;
  l.maxConnections = static_cast<int>(valid(env::GetInt("TESSARY_MAX_CONNECTIONS", l.maxConnections, 1, 1000000)));
  l.maxConnectionsPerAddress = static_cast<int>(
      valid(env::GetInt("TESSARY_MAX_CONNECTIONS_PER_ADDRESS", l.maxConnectionsPerAddress, 0, 1000000)));
  l.maxHeaderBytes =
      static_cast<uint32_t>(valid(env::GetInt("TESSARY_MAX_HEADER_BYTES", l.maxHeaderBytes, 4096, 1 << 20)));
  l.headerTimeout = valid(env::GetDuration("TESSARY_HEADER_TIMEOUT", l.headerTimeout));
  l.idleTimeout = valid(env::GetDuration("TESSARY_IDLE_TIMEOUT", l.idleTimeout));
  l.bodyTimeout = valid(env::GetDuration("TESSARY_BODY_TIMEOUT", l.bodyTimeout));

  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur != RLIM_INFINITY) {
      long fit = (static_cast<long>(files.rlim_cur) - kReservedFiles - poolFiles) / kFilesPerConnection;
      if (fit < 1) fit = 1;
      if (l.maxConnections > fit) {
        TLOG("Connection limit lowered from " + std::to_string(l.maxConnections) + " to " + std::to_string(fit) +
             ": the process may open " + std::to_string(files.rlim_cur) + " files, " + std::to_string(poolFiles) +
             " of them for store and upstream connections");
        l.maxConnections = static_cast<int>(fit);
      }
    }
  }
  return l;
}

// Listens on the port (HTTPS when the store speaks TLS and a certificate
// pair is there) and serves until the listener fails.
void serve(web::Server& server, uint16_t port, bool tls) {
  const std::string portText = std::to_string(port);
  auto [certFile, keyFile] = transport::GetCertificatePaths();
  base::Error err;
  if (tls && transport::CertificatesExist(certFile, keyFile)) {
    auto tlsConfig = transport::GetTLSConfig();
    if (!tlsConfig) stop("Failed to fetch tls config: " + tlsConfig.error().text());
    web::TLSOptions options;
    options.certFile = certFile;
    options.keyFile = keyFile;
    options.configure = [cfg = *tlsConfig](SSL_CTX* ctx) { return transport::ApplyTLSConfig(cfg, ctx); };
    // The socket is bound before the line is logged, so whoever waits for
    // the line can connect at once; a port that cannot be bound is never
    // said to be listened on (its failure is the next line).
    err = server.listen("", port, options);
    if (!err) TLOG("Server is listening on port " + portText + " (HTTPS)...");
  } else {
    err = server.listen("", port);
    if (!err) TLOG("Server is listening on port " + portText + " (HTTP)...");
  }
  if (!err) err = server.serve();
  TLOG("Failed to serve: " + err.text());
}

// The mirror policy from TESSARY_MIRROR ("on" or "off") and
// TESSARY_MIRROR_OWNERS (owners separated by ",").
catalogue::MirrorPolicy mirrorPolicy() {
  catalogue::MirrorPolicy policy;
  const std::string mirror = setting("TESSARY_MIRROR", "on");
  if (mirror != "on" && mirror != "off") stop("Invalid TESSARY_MIRROR: " + mirror + " (expected on or off)");
  policy.enabled = mirror == "on";
  for (auto& owner : base::split(setting("TESSARY_MIRROR_OWNERS", ""), ',')) {
    std::string o = base::trimSpace(owner);
    if (!o.empty()) policy.owners.push_back(std::move(o));
  }
  return policy;
}

// The token presented to the upstream hub: TESSARY_UPSTREAM_TOKEN, or the
// first line of the file TESSARY_UPSTREAM_TOKEN_FILE names (a mounted
// secret). Never logged: a failure names the setting, not the value.
std::string upstreamToken() {
  const std::string value = base::trimSpace(setting("TESSARY_UPSTREAM_TOKEN", ""));
  const std::string file = setting("TESSARY_UPSTREAM_TOKEN_FILE", "");
  if (!value.empty() && !file.empty()) stop("Invalid setting: TESSARY_UPSTREAM_TOKEN and TESSARY_UPSTREAM_TOKEN_FILE are both set");
  if (file.empty()) return value;
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) stop("Failed to read TESSARY_UPSTREAM_TOKEN_FILE " + file);
  std::string token = base::trimSpace(line);
  if (token.empty()) stop("Invalid TESSARY_UPSTREAM_TOKEN_FILE " + file + ": its first line is empty");
  return token;
}

// Every hour, multipart uploads that no commit used and whose links have
// expired are aborted, and unchecked uploads left behind removed.
void startUploadSweeper(std::shared_ptr<commits::Contents> contents) {
  std::thread([contents = std::move(contents)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      auto cleaned = contents->sweepIncoming(base::Context::SharedBackground(),
                                             std::chrono::duration_cast<std::chrono::seconds>(hub::kUploadLinkValidity) +
                                                 std::chrono::hours(1));
      if (!cleaned) TLOG("upload sweep failed: " + cleaned.error().text());
      else if (*cleaned > 0) TLOG("upload sweep: " + std::to_string(*cleaned) + " unused uploads removed");
    }
  }).detach();
}

// Garbage collection: POST /admin/gc, and every TESSARY_GC_INTERVAL (0, the
// default: only on request) a run on a thread of its own. TESSARY_GC_GRACE
// (48 h by default) is how old a key must be before a collection may
// remove it: longer than the upload links last (a day), than any cache
// holds a name and than a commit takes.
void startCollections(App& app, const std::shared_ptr<store::Bucket>& bucket, const layout::Keys& keys,
                      const std::shared_ptr<cas::Store>& xetStore, const std::shared_ptr<commits::Accounting>& accounting,
                      const std::shared_ptr<commits::Contents>& contents,
                      const std::shared_ptr<commits::Revisions>& revisions) {
  collection::Options opts;
  opts.grace = std::chrono::duration_cast<std::chrono::seconds>(
      valid(env::GetDuration("TESSARY_GC_GRACE", std::chrono::hours(48))));
  if (opts.grace.count() < 1) stop("Invalid TESSARY_GC_GRACE: at least 1s");
  if (opts.grace < hub::kUploadLinkValidity)
    TLOG("TESSARY_GC_GRACE is shorter than an upload link lasts (" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(hub::kUploadLinkValidity).count()) +
         " s): a collection may remove content uploaded for a commit still to come");
  opts.uploadAge = std::chrono::duration_cast<std::chrono::seconds>(hub::kUploadLinkValidity) + std::chrono::hours(1);
  const auto every = std::chrono::duration_cast<std::chrono::seconds>(
      valid(env::GetDuration("TESSARY_GC_INTERVAL", std::chrono::seconds(0))));
  app.collector = std::make_shared<collection::Collector>(
      collection::Deps{bucket, keys, xetStore, accounting, contents,
                       [revisions](const layout::RepoRef& repo) { revisions->forget(repo); }},
      std::move(opts));
  if (every.count() <= 0) return;
  TLOG("Collections every " + std::to_string(every.count()) + " s");
  std::thread([collector = app.collector, every] {
    for (;;) {
      std::this_thread::sleep_for(every);
      auto sum = collector->run(base::Context::SharedBackground(), false);
      if (!sum && !sum.error().is(collection::errCollectionRunning()))
        TLOG("collection failed: " + sum.error().text());
    }
  }).detach();
}

// The .env file, and the log level.
void configureLog(const std::string& envPath) {
  if (base::Error err = env::LoadDotEnv(envPath))
    TLOG("No .env file found, using environment variables or defaults: " + err.text());
  // Read once, before anything that logs per step starts.
  auto logLevel = base::parseLogLevel(setting("TESSARY_LOG_LEVEL", "info"));
  if (!logLevel) stop("Invalid TESSARY_LOG_LEVEL: " + logLevel.error().text());
  base::setLogLevel(*logLevel);
}

// The client of the upstream hub, over the one upstream transport.
std::shared_ptr<const upstream::Hub> openUpstream(const std::shared_ptr<httpc::Transport>& upstreamTransport) {
  std::string upstreamEndpoint = setting("TESSARY_UPSTREAM_ENDPOINT", "https://huggingface.co");
  while (!upstreamEndpoint.empty() && upstreamEndpoint.back() == '/') upstreamEndpoint.pop_back();
  upstream::HubOptions hubOptions;
  hubOptions.baseURL = upstreamEndpoint;
  hubOptions.apiTimeout = valid(env::GetDuration("TESSARY_UPSTREAM_API_TIMEOUT", std::chrono::seconds(30)));
  hubOptions.token = upstreamToken();
  // A request that finds the upstream busy does not wait: copies in the
  // bucket are served at once, the rest is answered 503 with Retry-After.
  hubOptions.longestRetryWait = std::chrono::milliseconds(0);
  if (!hubOptions.token.empty()) TLOG("Upstream calls carry the configured upstream token");
  return std::make_shared<const upstream::Hub>(upstreamTransport, hubOptions);
}

// The bucket, with the write mechanism its probe found.
struct OpenedStore {
  store::Config config;
  std::shared_ptr<httpc::Transport> transport;
  std::shared_ptr<store::Bucket> bucket;
  layout::Keys keys;
};

OpenedStore openStore() {
  auto storeConfig = store::readConfig();
  if (!storeConfig) stop("Failed to initialize Velmo service: " + storeConfig.error().text());
  auto storeTransport = transport::PrepareSTSClientTransport(storeConfig->useSSL, storeConfig->timeout);
  if (!storeTransport) stop("Failed to initialize Velmo service: " + storeTransport.error().text());
  auto opened = store::openS3Bucket(*storeConfig, *storeTransport);
  if (!opened) stop("Failed to initialize Velmo service: " + opened.error().text());
  std::shared_ptr<store::Bucket> bucket = std::move(*opened);
  const layout::Keys keys(storeConfig->prefix);
  // Heads, records and create-only objects rest on conditional writes: a
  // store that cannot make them safe is refused here, before anything is
  // written.
  auto mechanism = store::probeWriteMechanism(bucket, keys.writeProbe(base::uuidV4()));
  if (!mechanism) stop("Failed to initialize Velmo service: " + mechanism.error().text());
  TLOG("Conditional writes by " + std::string(store::describe(*mechanism)));
  bucket = store::withWriteMechanism(std::move(bucket), *mechanism);
  return OpenedStore{std::move(*storeConfig), std::move(*storeTransport), std::move(bucket), keys};
}

// What the app takes from the store: the administrator key checks, the
// store's origin and both file transports.
void connectStore(App& app, const OpenedStore& opened, const std::shared_ptr<httpc::Transport>& upstreamTransport) {
  // One transport (and one read of the trust store) for every
  // administrator key check, with the store's timeouts; a check waits at
  // most 10 s for the store.
  auto adminTransport =
      transport::PrepareSTSClientTransport(opened.config.useSSL, opened.config.timeout, kAdminStoreConnections);
  if (!adminTransport) stop("Failed to initialize Velmo service: " + adminTransport.error().text());
  app.checkAdminKeys = [checker = std::make_shared<const store::KeyChecker>(opened.config, std::move(*adminTransport))](
                            const base::Context& ctx, const std::string& access, const std::string& secret) {
    return checker->check(ctx, access, secret);
  };
  app.adminCheckTimeout = std::min<std::chrono::milliseconds>(opened.config.timeout, std::chrono::seconds(10));
  if (app.adminCheckTimeout.count() == 0) app.adminCheckTimeout = std::chrono::seconds(10);
  app.storeOrigin = std::string(opened.config.useSSL ? "https://" : "http://") + opened.config.publicHost;
  app.storeFiles = opened.transport;
  app.upstreamFiles = upstreamTransport;
}

// The services over the store and the upstream hub.
struct Services {
  // Stopped when serving ends.
  std::unique_ptr<credentials::TokenRefresher> tokenRefresh;
  std::shared_ptr<store::DeletionMarks> marks;
  std::shared_ptr<upstream::Mirror> mirror;
  std::string missMode;
  std::shared_ptr<upstream::Budget> budget;
  std::shared_ptr<catalogue::Repos> repos;
  std::shared_ptr<catalogue::RepoRecords> records;
  std::shared_ptr<catalogue::ResourceInfos> infos;
  std::shared_ptr<commits::Accounting> accounting;
  std::shared_ptr<commits::Revisions> revisions;
  std::shared_ptr<commits::Contents> contents;
  std::shared_ptr<cas::Store> xetStore;
  std::shared_ptr<deletion::Remover> remover;
  std::shared_ptr<commits::Keeper> keeper;
};

Services startServices(App& app, const OpenedStore& opened, const std::shared_ptr<const upstream::Hub>& upstreamHub) {
  const std::shared_ptr<store::Bucket>& bucket = opened.bucket;
  const layout::Keys& keys = opened.keys;
  const credentials::Files files(bucket, keys);
  if (base::Error err = credentials::InitService(files)) stop("Failed to initialize Object service: " + err.text());
  auto creds = credentials::NewService(files);
  if (!creds) stop("Failed to fetch Credentials service: " + creds.error().text());
  app.credentials = *creds;
  // Other servers on the bucket change the token list too; theirs is read
  // again when the file's ETag changes. Stopped when serving ends.
  auto tokenRefresh =
      credentials::StartTokenRefresh(files, valid(env::GetDuration("TESSARY_TOKEN_REFRESH", std::chrono::seconds(2))));

  // The repository catalogue over the store and the upstream hub, the
  // revisions of custom repositories, and the mirror copies.
  // What another server changed (a branch moved, a repository created,
  // deleted or made private) is seen within TESSARY_CACHE_TTL.
  const auto freshFor = std::chrono::duration_cast<std::chrono::milliseconds>(
      valid(env::GetDuration("TESSARY_CACHE_TTL", std::chrono::seconds(1))));
  auto marks = std::make_shared<store::DeletionMarks>();
  upstream::MirrorOptions mirrorOptions;
  mirrorOptions.workers = static_cast<size_t>(valid(env::GetInt("TESSARY_MIRROR_COPIES", 8, 1, 1024)));
  mirrorOptions.freshFor = freshFor;
  const std::string missMode = setting("TESSARY_MIRROR_MISS", "redirect");
  if (missMode != "redirect" && missMode != "stream")
    stop("Invalid TESSARY_MIRROR_MISS: " + missMode + " (expected redirect or stream)");
  mirrorOptions.broadcast = missMode == "stream";
  auto mirror = std::make_shared<upstream::Mirror>(bucket, upstreamHub, marks, mirrorOptions);
  upstream::BudgetOptions budgetOptions;
  auto maxBytes = upstream::parseByteSize(setting("TESSARY_MIRROR_MAX_BYTES", "0"));
  if (!maxBytes) stop("Invalid TESSARY_MIRROR_MAX_BYTES: " + maxBytes.error().text());
  budgetOptions.maxBytes = *maxBytes;
  budgetOptions.scanEvery = std::chrono::duration_cast<std::chrono::seconds>(
      valid(env::GetDuration("TESSARY_MIRROR_BUDGET_SCAN", std::chrono::seconds(300))));
  if (budgetOptions.scanEvery.count() < 1) stop("Invalid TESSARY_MIRROR_BUDGET_SCAN: at least 1s");
  auto budget = std::make_shared<upstream::Budget>(bucket, keys, budgetOptions);
  mirror->setCopiedHook([budget](const upstream::CopyJob& job, int64_t bytes) {
    budget->noteCopied({job.type, job.id}, job.commit, bytes);
  });
  budget->onEvicted([mirror](const std::string& prefix) { mirror->forgetStored(prefix); });
  budget->start();
  app.budget = budget;
  auto repos = std::make_shared<catalogue::Repos>(bucket, upstreamHub, keys, mirrorPolicy(), freshFor);
  catalogue::RepoIndexOptions indexOptions;
  indexOptions.freshFor = freshFor;
  auto records = std::make_shared<catalogue::RepoRecords>(
      bucket, keys, std::make_shared<catalogue::RepoIndex>(bucket, keys, indexOptions));
  auto infos = std::make_shared<catalogue::ResourceInfos>(bucket, keys);
  commits::RevisionsOptions revisionOptions;
  revisionOptions.freshFor = freshFor;
  // Counted as the entries are held in memory: each MiB costs about a MiB
  // once the cache is full. 16 keeps a server under steady commits of
  // lists up to 15,000 files within the memory plan (64 MiB).
  revisionOptions.cacheBytes = static_cast<size_t>(valid(env::GetInt("TESSARY_CACHE_MB", 16, 1, 1 << 20))) << 20;
  revisionOptions.maxFiles =
      static_cast<size_t>(valid(env::GetInt("TESSARY_MAX_FILES", 1000000, 1, int64_t{1} << 32)));
  revisionOptions.retryFor = std::chrono::duration_cast<std::chrono::milliseconds>(
      valid(env::GetDuration("TESSARY_COMMIT_RETRY", revisionOptions.retryFor)));
  // Usage and quotas: TESSARY_QUOTA_BYTES is every owner's limit unless
  // PUT /admin/quotas/{owner} set another (0: none).
  auto accounting = std::make_shared<commits::Accounting>(
      bucket, keys, freshFor, valid(env::GetInt("TESSARY_QUOTA_BYTES", 0, 0, std::numeric_limits<int64_t>::max())));
  app.accounting = accounting;
  app.records = records;
  revisionOptions.accounting = accounting;
  // Collections: writers name what they rely on first.
  auto keeper = std::make_shared<commits::Keeper>(bucket, keys);
  revisionOptions.keeper = keeper;
  auto revisions = std::make_shared<commits::Revisions>(bucket, keys, revisionOptions);
  app.cacheStats = [repos, revisions, mirror] {
    std::vector<base::CacheStats> all = revisions->cacheStats();
    for (auto& s : repos->cacheStats()) all.push_back(std::move(s));
    all.push_back(mirror->storedStats());
    return all;
  };
  auto contents = std::make_shared<commits::Contents>(bucket, keys);
  cas::StoreOptions xetOptions;
  xetOptions.maxShardFiles =
      static_cast<size_t>(valid(env::GetInt("TESSARY_XET_SHARD_FILES", 25000, 1, 1000000)));
  auto xetStore = std::make_shared<cas::Store>(bucket, keys, xetOptions);
  deletion::Options removerOptions;
  removerOptions.recordsRemoved = [records](const layout::RepoRef& repo) { records->reindex(repo); };
  auto remover = std::make_shared<deletion::Remover>(bucket, repos, marks, removerOptions, xetStore);
  startUploadSweeper(contents);
  startCollections(app, bucket, keys, xetStore, accounting, contents, revisions);
  return Services{std::move(tokenRefresh), marks, mirror, missMode, budget, repos, records, infos, accounting,
                  revisions, contents, xetStore, remover, keeper};
}

// The server's own settings and the limits of its connections.
struct ServerSettings {
  uint16_t port = 0;
  std::string endpoint;
  web::Limits limits;
};

ServerSettings serverSettings(App& app, const store::Config& config) {
  // The server's own settings.
  const uint16_t port = listenPort();
  const std::string endpoint = setting(
      "TESSARY_ENDPOINT", std::string(config.useSSL ? "https" : "http") + "://localhost:" + std::to_string(port));
  std::string certsDir = setting("TESSARY_CERTS_PATH", transport::GetDefaultCertsDir());
  transport::InitTLS(certsDir);
  const web::Limits limits =
      serverLimits(httpc::kDescriptorsPerConnection *
                   (valid(transport::StoreConnections()) + kAdminStoreConnections + transport::kUpstreamConnections));
  app.metricsAccess = valid(parseMetricsAccess(setting("TESSARY_METRICS", "token")));
  app.anonymousRead = valid(parseAnonymousRead(setting("TESSARY_ANONYMOUS_READ", "off")));
  if (app.anonymousRead == AnonymousRead::publicRepos)
    TLOG("Anonymous reads are on: requests without a token may read public repositories");
  return ServerSettings{port, endpoint, limits};
}

// The handler families of the routes, over the services.
void installHandlers(App& app, const OpenedStore& opened, const std::shared_ptr<const upstream::Hub>& upstreamHub,
                     const Services& services, const ServerSettings& settings) {
  const std::shared_ptr<store::Bucket>& bucket = opened.bucket;
  const layout::Keys& keys = opened.keys;
  const std::string& endpoint = settings.endpoint;
  const auto& [tokenRefresh, marks, mirror, missMode, budget, repos, records, infos, accounting, revisions, contents,
               xetStore, remover, keeper] = services;
  auto links = std::make_shared<hub::UploadLinks>(app.credentials, endpoint);
  // Xet: tokens signed with a secret derived from the token signing key, so
  // every server on the bucket accepts the others'.
  app.xetTokens = std::make_shared<const cas::Tokens>(app.credentials->DeriveSecret(cas::kTokenPurpose));
  // A presigned link to a private repository's file keeps working this
  // long, also after the repository is deleted or a reader loses access.
  hub::LinkExpiry linkExpiry;
  linkExpiry.privateRepos = std::chrono::minutes(valid(env::GetInt("TESSARY_PRIVATE_LINK_MINUTES", 5, 1, 60)));
  auto materializer = std::make_shared<cas::Materializer>(xetStore, bucket);
  hub::Xet::Deps xetDeps{repos, records, revisions, xetStore, materializer, bucket, app.xetTokens, endpoint};
  xetDeps.tokenValidity = std::chrono::duration_cast<std::chrono::seconds>(
      valid(env::GetDuration("TESSARY_XET_TOKEN_VALIDITY", std::chrono::hours(1))));
  xetDeps.linkExpiry = linkExpiry;
  xetDeps.accounting = accounting;
  if (xetDeps.tokenValidity.count() < 1) stop("Invalid TESSARY_XET_TOKEN_VALIDITY: at least 1s");
  app.xet = std::make_shared<hub::Xet>(std::move(xetDeps));
  // Without a per-address connection limit (behind a reverse proxy every
  // client has the proxy's address) bodies received whole are not bounded
  // per address either. One gate for the single-part uploads and the Xet
  // xorbs and shards: their bounds hold for all of them together.
  hub::UploadGateLimits uploadGateLimits;
  if (settings.limits.maxConnectionsPerAddress <= 0) uploadGateLimits.perAddress = 0;
  auto uploadGate = std::make_shared<hub::UploadGate>(uploadGateLimits);
  hub::CasApi::Deps casDeps{repos, xetStore, app.xetTokens, bucket,
                            app.anonymousRead == AnonymousRead::publicRepos};
  casDeps.linkExpiry = linkExpiry;
  casDeps.gate = uploadGate;
  casDeps.accounting = accounting;
  app.casApi.emplace(std::move(casDeps));
  auto gatedRule = hub::parseGatedRule(setting("TESSARY_MIRROR_GATED", "tokens"));
  if (!gatedRule) stop("Invalid TESSARY_MIRROR_GATED: " + gatedRule.error().text());
  auto gated = std::make_shared<hub::GatedRepos>(hub::GatedRepos::Deps{upstreamHub, bucket, keys, *gatedRule});
  hub::installGatedRepos(gated);
  hub::Downloads::Deps downloadDeps{repos, revisions, contents, infos, bucket, upstreamHub, mirror,
                                    app.xet, linkExpiry, gated, budget, missMode == "stream"};
  downloadDeps.accounting = accounting;
  app.downloads.emplace(std::move(downloadDeps));
  hub::Prefetcher::Options prefetchOptions;
  prefetchOptions.concurrency = static_cast<size_t>(valid(env::GetInt("TESSARY_MIRROR_PREFETCH_COPIES", 4, 1, 64)));
  app.prefetcher = std::make_shared<hub::Prefetcher>(
      hub::Prefetcher::Deps{repos, upstreamHub, mirror, bucket, gated, prefetchOptions});
  // Jobs a stopped process left unfinished go on.
  if (auto err = app.prefetcher->resume()) TLOG("prefetch: cannot resume the jobs of the bucket: " + err.text());
  app.storage.emplace(hub::Storage::Deps{repos, revisions, accounting, bucket, endpoint});
  app.browse.emplace(hub::Browse::Deps{repos, revisions, bucket, upstreamHub, mirror, endpoint});
  app.describe.emplace(hub::Describe::Deps{repos, records, infos, revisions, bucket, upstreamHub, endpoint, accounting});
  // Every writer's commits: the commit route, creation, duplicates, merges.
  commits::CommitFlow::Deps flowDeps{revisions, contents, repos, records, marks, bucket};
  if (app.xet)
    flowDeps.checkContents = [xet = app.xet](const base::Context& ctx, const layout::RepoRef& repo,
                                             const std::vector<commits::Operation>& ops, std::string_view account) {
      return xet->beforeCommit(ctx, repo, ops, account);
    };
  flowDeps.accounting = accounting;
  flowDeps.keeper = keeper;
  auto flow = std::make_shared<const commits::CommitFlow>(std::move(flowDeps));
  app.discussions = std::make_shared<hub::Discussions>(hub::Discussions::Deps{
      repos, revisions, std::make_shared<commits::Discussions>(bucket, keys), endpoint, marks, contents, flow});
  hub::Uploads::Deps uploadDeps{repos, revisions, contents, links, endpoint, app.xet, app.discussions};
  uploadDeps.accounting = accounting;
  uploadDeps.maxSinglePut =
      valid(env::GetInt("TESSARY_LFS_SINGLE_PUT_BYTES", hub::kMaxSinglePutSize, 0, hub::kMaxSinglePutSize));
  uploadDeps.flow = flow;
  uploadDeps.bucket = bucket;
  uploadDeps.keeper = keeper;
  app.uploads.emplace(std::move(uploadDeps), uploadGate);
  hub::Repositories::Deps repositoryDeps{repos, records, revisions, contents, remover, endpoint, bucket, accounting};
  repositoryDeps.flow = flow;
  repositoryDeps.keeper = keeper;
  app.repositories.emplace(std::move(repositoryDeps));

  // Git's smart HTTP over the repositories' git objects; a push's bounds
  // are settings.
  commits::GitBackendOptions gitOptions;
  gitOptions.maxHeldBytes =
      static_cast<uint64_t>(valid(env::GetInt("TESSARY_GIT_PUSH_HELD_MB", 512, 16, 1 << 20))) << 20;
  gitOptions.maxTreeDepth = static_cast<size_t>(valid(env::GetInt("TESSARY_GIT_MAX_TREE_DEPTH", 64, 4, 512)));
  commits::StoredGitRepositories::Deps storedGit{repos, revisions, contents, gitOptions};
  storedGit.flow = flow;
  storedGit.keeper = keeper;
  hub::GitHttp::Deps gitDeps{repos, std::make_shared<commits::StoredGitRepositories>(std::move(storedGit))};
  gitDeps.receive.pack.maxPackBytes =
      static_cast<uint64_t>(valid(env::GetInt("TESSARY_GIT_PUSH_MAX_MB", 2048, 1, 1 << 20))) << 20;
  gitDeps.receive.pack.maxObjects =
      static_cast<uint32_t>(valid(env::GetInt("TESSARY_GIT_PUSH_MAX_OBJECTS", 1000000, 1, 1 << 30)));
  gitDeps.receive.maxTreeDepth = static_cast<uint32_t>(gitOptions.maxTreeDepth);
  // The sink holds what a push sent until it is applied and hands delta
  // bases back: the pack reader need not keep many of its own.
  gitDeps.receive.pack.maxRetainedBytes = uint64_t{32} << 20;
  app.git.emplace(std::move(gitDeps));

  // The audit trail of writes: the log, and the bucket when asked.
  app.audit = std::make_shared<AuditTrail>(valid(parseAuditSink(setting("TESSARY_AUDIT", "log"))), bucket, keys);
}

// The router with authMW, wrapped by the request log, served on the port.
void listen(const std::shared_ptr<App>& app, const ServerSettings& settings, bool useSSL) {
  // Router with authMW, wrapped by the request log.
  auto router = std::make_shared<web::Router>(NewRouter(*app));
  // The signatures of upload links are capabilities: kept out of the log.
  web::AccessLogOptions logOptions;
  logOptions.secretQueryKeys = {std::string(hub::kLinkSignature)};
  logOptions.observe = observeRequest;
  web::Handler handler = web::AccessLog(
      [app, router](web::ResponseWriter& w, web::Request& r) { router->serve(w, r); }, std::move(logOptions));
  web::Server server(std::move(handler), settings.limits);
  serve(server, settings.port, useSSL);
}

}  // namespace

void StartServer(const std::string& envPath) {
  configureLog(envPath);

  // The process-wide services, in order. Each is built once and only read
  // afterwards.
  auto upstreamTransport = transport::NewUpstreamClient();
  auto upstreamHub = openUpstream(upstreamTransport);
  const OpenedStore opened = openStore();
  auto app = std::make_shared<App>();
  connectStore(*app, opened, upstreamTransport);
  const Services services = startServices(*app, opened, upstreamHub);
  const ServerSettings settings = serverSettings(*app, opened.config);
  installHandlers(*app, opened, upstreamHub, services, settings);
  listen(app, settings, opened.config.useSSL);
}

}  // namespace tessary
