#include "tessary/server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "credentials/credentials.h"
#include "env/env.h"
#include "hub/capability.h"
#include "object/object.h"
#include "service/velmo.h"
#include "tessary/routes.h"
#include "upstream/hub.h"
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

// The listen port: TESSARY_PORT, 6000 by default.
uint16_t listenPort() {
  std::string value = env::Get("TESSARY_PORT", "6000");
  char* end = nullptr;
  long port = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || port < 1 || port > 65535)
    stop("Invalid TESSARY_PORT: " + value + " (expected a port number from 1 to 65535)");
  return static_cast<uint16_t>(port);
}

// A whole number of seconds from the environment; stops on a malformed value.
long secondsSetting(const char* name, long fallback) {
  std::string value = env::Get(name, std::to_string(fallback));
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < 0)
    stop(std::string("Invalid ") + name + ": " + value + " (expected a whole number of seconds)");
  return n;
}

}  // namespace

void StartServer(const std::string& envPath) {
  if (base::Error err = env::LoadDotEnv(envPath))
    TLOG("No .env file found, using environment variables or defaults: " + err.text());

  // The process-wide services, in order. Each is built once and only read
  // afterwards.
  auto app = std::make_shared<App>();
  app->upstream = utils::NewUpstreamClient();
  app->upstreamEndpoint = env::Get("TESSARY_UPSTREAM_ENDPOINT", "https://huggingface.co");
  while (!app->upstreamEndpoint.empty() && app->upstreamEndpoint.back() == '/') app->upstreamEndpoint.pop_back();
  upstream::HubOptions hubOptions;
  hubOptions.baseURL = app->upstreamEndpoint;
  hubOptions.apiTimeout = std::chrono::seconds(secondsSetting("TESSARY_UPSTREAM_API_TIMEOUT", 30));
  app->upstreamHub = std::make_shared<upstream::Hub>(app->upstream, hubOptions);

  if (base::Error err = service::InitVelmo()) stop("Failed to initialize Velmo service: " + err.text());
  app->storeTLS = service::StoreUsesTLS();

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

  if (!app->velmo || !app->object || !app->credentials) stop("One or more services failed to initialize properly");

  // The repository catalogue over the store and the upstream hub.
  app->keys = layout::Keys(app->velmo->Prefix());
  app->repos = std::make_shared<catalogue::Repos>(app->velmo, app->object, app->upstreamHub, app->keys);
  app->resourceInfos = std::make_shared<catalogue::ResourceInfos>(app->velmo, app->object, app->keys);
  app->uploadRecords = std::make_shared<catalogue::UploadRecords>(app->velmo, app->object, app->keys);

  // The server's own settings.
  const uint16_t port = listenPort();
  app->endpoint = env::Get("TESSARY_ENDPOINT",
                           std::string(app->storeTLS ? "https" : "http") + "://localhost:" + std::to_string(port));
  std::string certsDir = env::Get("TESSARY_CERTS_PATH", utils::GetDefaultCertsDir());
  utils::InitTLS(certsDir);

  // Router with authMW, wrapped by the request log.
  auto router = std::make_shared<web::Router>(NewRouter(*app));
  // The signatures of upload links are capabilities: kept out of the log.
  web::AccessLogOptions logOptions;
  logOptions.secretQueryKeys = {std::string(hub::kLinkSignature)};
  web::Handler handler = web::AccessLog(
      [app, router](web::ResponseWriter& w, web::Request& r) { router->serve(w, r); }, std::move(logOptions));
  web::Server server(std::move(handler));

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
