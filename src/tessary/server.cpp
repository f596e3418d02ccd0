#include "tessary/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "credentials/credentials.h"
#include "credentials/refresher.h"
#include "env/env.h"
#include "httpc/client.h"
#include "hub/capability.h"
#include "object/object.h"
#include "service/velmo.h"
#include "tessary/metrics.h"
#include "tessary/routes.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "utils/tls.h"
#include "utils/upstream.h"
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

}  // namespace

void StartServer(const std::string& envPath) {
  if (base::Error err = env::LoadDotEnv(envPath))
    TLOG("No .env file found, using environment variables or defaults: " + err.text());
  // Read once, before anything that logs per step starts.
  auto logLevel = base::parseLogLevel(setting("TESSARY_LOG_LEVEL", "info"));
  if (!logLevel) stop("Invalid TESSARY_LOG_LEVEL: " + logLevel.error().text());
  base::setLogLevel(*logLevel);

  // The process-wide services, in order. Each is built once and only read
  // afterwards.
  auto app = std::make_shared<App>();
  app->upstream = utils::NewUpstreamClient();
  app->upstreamEndpoint = setting("TESSARY_UPSTREAM_ENDPOINT", "https://huggingface.co");
  while (!app->upstreamEndpoint.empty() && app->upstreamEndpoint.back() == '/') app->upstreamEndpoint.pop_back();
  upstream::HubOptions hubOptions;
  hubOptions.baseURL = app->upstreamEndpoint;
  hubOptions.apiTimeout = valid(env::GetDuration("TESSARY_UPSTREAM_API_TIMEOUT", std::chrono::seconds(30)));
  app->upstreamHub = std::make_shared<upstream::Hub>(app->upstream, hubOptions);

  if (base::Error err = service::InitVelmo()) stop("Failed to initialize Velmo service: " + err.text());
  app->storeTLS = service::StoreUsesTLS();
  // One transport (and one read of the trust store) for every
  // administrator key check, with the store's timeouts; a check waits at
  // most 10 s for the store.
  auto adminTransport =
      utils::PrepareSTSClientTransport(app->storeTLS, service::StoreTimeout(), kAdminStoreConnections);
  if (!adminTransport) stop("Failed to initialize Velmo service: " + adminTransport.error().text());
  app->adminTransport = std::move(*adminTransport);
  app->adminCheckTimeout = std::min<std::chrono::milliseconds>(service::StoreTimeout(), std::chrono::seconds(10));
  if (app->adminCheckTimeout.count() == 0) app->adminCheckTimeout = std::chrono::seconds(10);

  auto velmo = service::GetVelmoService();
  if (!velmo) stop("Failed to fetch Velmo service: " + velmo.error().text());
  app->velmo = *velmo;

  auto obj = object::NewObjectService(app->velmo, app->upstream);
  if (!obj) stop("Failed to fetch Object service: " + obj.error().text());
  app->object = *obj;

  if (base::Error err = credentials::InitService(app->object))
    stop("Failed to initialize Object service: " + err.text());
  auto creds = credentials::NewService(app->object);
  if (!creds) stop("Failed to fetch Credentials service: " + creds.error().text());
  app->credentials = *creds;
  // Other servers on the bucket change the token list too; theirs is read
  // again when the file's ETag changes. Stopped when serving ends.
  auto tokenRefresh = credentials::StartTokenRefresh(
      app->object, valid(env::GetDuration("TESSARY_TOKEN_REFRESH", std::chrono::seconds(2))));

  if (!app->velmo || !app->object || !app->credentials) stop("One or more services failed to initialize properly");

  // The repository catalogue over the store and the upstream hub, and the
  // mirror copies from one into the other.
  app->keys = layout::Keys(app->velmo->Prefix());
  app->mirror = std::make_shared<upstream::Mirror>(app->velmo, app->upstreamHub);
  app->repos = std::make_shared<catalogue::Repos>(app->velmo, app->object, app->upstreamHub, app->keys);
  app->resourceInfos = std::make_shared<catalogue::ResourceInfos>(app->velmo, app->object, app->keys);
  app->uploadRecords = std::make_shared<catalogue::UploadRecords>(app->velmo, app->object, app->keys);

  // The server's own settings.
  const uint16_t port = listenPort();
  app->endpoint = setting("TESSARY_ENDPOINT",
                          std::string(app->storeTLS ? "https" : "http") + "://localhost:" + std::to_string(port));
  std::string certsDir = setting("TESSARY_CERTS_PATH", utils::GetDefaultCertsDir());
  utils::InitTLS(certsDir);
  const web::Limits limits =
      serverLimits(httpc::kDescriptorsPerConnection *
                   (valid(utils::StoreConnections()) + kAdminStoreConnections + utils::kUpstreamConnections));
  app->metricsAccess = valid(parseMetricsAccess(setting("TESSARY_METRICS", "token")));

  // Router with authMW, wrapped by the request log.
  auto router = std::make_shared<web::Router>(NewRouter(*app));
  // The signatures of upload links are capabilities: kept out of the log.
  web::AccessLogOptions logOptions;
  logOptions.secretQueryKeys = {std::string(hub::kLinkSignature)};
  logOptions.observe = observeRequest;
  web::Handler handler = web::AccessLog(
      [app, router](web::ResponseWriter& w, web::Request& r) { router->serve(w, r); }, std::move(logOptions));
  web::Server server(std::move(handler), limits);

  const std::string portText = std::to_string(port);
  auto [certFile, keyFile] = utils::GetCertificatePaths();
  if (app->storeTLS && utils::CertificatesExist(certFile, keyFile)) {
    auto tlsConfig = utils::GetTLSConfig();
    if (!tlsConfig) stop("Failed to fetch tls config: " + tlsConfig.error().text());
    web::TLSOptions tls;
    tls.certFile = certFile;
    tls.keyFile = keyFile;
    tls.configure = [cfg = *tlsConfig](SSL_CTX* ctx) { return utils::ApplyTLSConfig(cfg, ctx); };
    // The socket is bound before the line is logged, so whoever waits for
    // the line can connect at once; a bind failure follows the line.
    base::Error err = server.listen("", port, tls);
    TLOG("Server is listening on port " + portText + " (HTTPS)...");
    if (!err) err = server.serve();
    TLOG("Failed to start HTTPS server: " + err.text());
    return;
  }
  base::Error err = server.listen("", port);
  TLOG("Server is listening on port " + portText + " (HTTP)...");
  if (!err) err = server.serve();
  TLOG("Failed to start HTTP server: " + err.text());
}

}  // namespace tessary
