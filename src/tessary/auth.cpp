// The authentication middleware: open routes, bearer tokens, and the store
// keys of administrators on the admin routes.
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "tessary/handlers.h"
#include "reply/reply.h"

namespace tessary {

namespace {

enum class AuthMode { open, token, admin, xet };

// The mode follows from the route that matched, never from the path: the
// router may match a path that begins like an open route's to another
// route (GET /api/lfs/upload/o/r/resolve/main/f reaches handlerResolve).
// Any route not named here needs a token, so a new route is closed until
// it is opened on purpose.
AuthMode authModeFor(std::string_view route) {
  static constexpr std::string_view kOpen[] = {"handlerIndex", "handlerUI", "handlerUIRedirect", "handlerLfsUpload",
                                               "handlerCompleteMultipart", "handlerLfsVerify"};
  static constexpr std::string_view kAdmin[] = {
      "handlerGetToken",         "handlerCreateToken",      "handlerUpdateToken",     "handlerDeleteToken",
      "handlerGetAllTokens",     "handlerCreateNamedToken", "handlerRotateNamedToken", "handlerDeleteNamedToken",
      "handlerMirrorPrefetch",   "handlerMirrorJobs",       "handlerMirrorJob",        "handlerMirrorUsage",
      "handlerAudit",            "handlerUsage",            "handlerOwnerUsage",       "handlerSetQuota",
      "handlerCollect",          "handlerRecountUsage"};
  for (auto name : kOpen)
    if (route == name) return AuthMode::open;
  // The CAS API of Xet takes the short-lived Xet tokens the token routes
  // hand out, never an account token.
  static constexpr std::string_view kXet[] = {"handlerXetXorb",           "handlerXetShard",
                                              "handlerXetChunk",          "handlerXetReconstruction",
                                              "handlerXetReconstructionV1", "handlerXetFile"};
  for (auto name : kAdmin)
    if (route == name) return AuthMode::admin;
  for (auto name : kXet)
    if (route == name) return AuthMode::xet;
  return AuthMode::token;
}

// The routes that only read a repository or the lists: with
// TESSARY_ANONYMOUS_READ=public a request without a token reaches them,
// and their handlers decide by the repository's visibility. The Git LFS
// batch is one of them for its downloads (the rights of a resolve); its
// uploads check the caller as every write does (401 without a token).
bool readsOnly(std::string_view route) {
  static constexpr std::string_view kReads[] = {
      "handlerLfsBatch",
      "handlerResolve",         "handlerRepoTree",         "handlerRepoPathsInfo", "handlerRepoCommits",
      "handlerRepoRefs",        "handlerRepoStored",       "handlerModelRepoInfo", "handlerDatasetRepoInfo",
      "handlerMetadata",        "handlerModels",           "handlerDatasets",      "handlerDatasetInfo",
      "handlerRaw",             "handlerXetReadToken",     "handlerUIFile",        "handlerListDiscussions",
      "handlerDiscussionDetails", "handlerGitInfoRefs",    "handlerGitUploadPack"};
  for (auto name : kReads)
    if (route == name) return true;
  return false;
}

void unauthorized(ResponseWriter& w) { reply::error(w, base::errUnauthorized()); }

// The routes git and Git LFS call: the LFS batch and the upload links it
// hands out, and git's own (named handlerGit...). git sends its
// credentials only after a 401 that asks for them with a Basic challenge,
// and Git LFS reads the same challenge (or LFS-Authenticate).
bool gitClientRoute(std::string_view route) {
  static constexpr std::string_view kLfs[] = {"handlerLfsBatch", "handlerLfsVerify", "handlerLfsUpload",
                                              "handlerCompleteMultipart"};
  if (route.starts_with("handlerGit")) return true;
  for (auto name : kLfs)
    if (route == name) return true;
  return false;
}

// A writer that adds the Basic challenge to a 401, whoever answers it (this
// middleware, or the handler for a caller without a token who may not read
// the repository, reply::AnonymousCaller).
class BasicChallenge final : public ResponseWriter {
 public:
  explicit BasicChallenge(ResponseWriter& inner) : inner_(inner) {}
  web::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status == 401) {
      static constexpr const char* kChallenge = "Basic realm=\"Tessary\", charset=\"UTF-8\"";
      inner_.header().set("WWW-Authenticate", kChallenge);
      inner_.header().set("LFS-Authenticate", kChallenge);
    }
    inner_.writeHeader(status);
  }
  base::Error write(std::string_view data) override { return inner_.write(data); }

 private:
  ResponseWriter& inner_;
};

// The principal of a token's list entry.
void setPrincipal(Request& r, const entities::TokenEntry& entry) {
  r.principal.name = entry.Info.displayName();
  r.principal.account = entry.Info.AccessKey;
  r.principal.role = std::string(entry.Info.role());
  r.principal.namespaces = entry.Info.Namespaces;
}

// A listed, valid bearer token; without any Authorization, a read route
// when anonymous reads are on. A token that is sent is always checked:
// a wrong one is refused, never taken as no token.
void authenticateToken(const App& app, ResponseWriter& w, Request& r, const web::Handler& next) {
  const std::string authorization = r.header("Authorization");
  if (authorization.empty() && app.anonymousRead == AnonymousRead::publicRepos && readsOnly(r.route)) {
    // Answered as the Hub answers a caller without a token (401 for a
    // missing or hidden repository).
    reply::AnonymousCaller anonymous(w);
    return next(anonymous, r);
  }
  auto entry = credentials::authenticate(*app.credentials, credentials::BearerToken(authorization));
  if (!entry) return unauthorized(w);
  setPrincipal(r, *entry);
  next(w, r);
}

// The upload callbacks are open (their links are capabilities), but a
// client may send a bearer token instead of a link: its principal is set
// for the handler to check against the repository. A wrong token is no
// proof, and the link decides.
void optionalToken(const App& app, Request& r) {
  const std::string authorization = r.header("Authorization");
  if (authorization.empty()) return;
  if (auto entry = credentials::authenticate(*app.credentials, credentials::BearerToken(authorization)))
    setPrincipal(r, *entry);
}

// A valid, unexpired Xet token of any scope (the handler checks the scope
// its route needs): the account that asked for it becomes the principal.
void authenticateXet(const App& app, ResponseWriter& w, Request& r, const web::Handler& next) {
  if (!app.xetTokens) return unauthorized(w);
  auto grant = app.xetTokens->verify(credentials::BearerToken(r.header("Authorization")),
                                     std::chrono::system_clock::now());
  if (!grant) return reply::error(w, grant.error());
  r.principal.name = grant->account;
  r.principal.account = grant->account;
  r.principal.role = std::string(cas::scopeName(grant->scope));
  next(w, r);
}

// An access key the store could take at all: SigV4 writes it into the
// Credential field, where "/", "," and blanks are separators, and no store
// issues keys longer than 128 characters. Others are wrong keys, refused
// without asking the store.
bool plausibleAccessKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == ',' || c == '=') return false;
  }
  return true;
}

// The client's address without its port.
std::string clientAddress(const std::string& remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  return colon == std::string::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

// Store keys the store accepts: the access key goes to "access-key".
void authenticateAdmin(const App& app, ResponseWriter& w, Request& r, const web::Handler& next) {
  std::string accessKey = r.header("x-velmo-access-key");
  const std::string secretKey = r.header("x-velmo-secret-key");
  // Missing or impossible keys cost nothing: refused before any store call.
  if (!plausibleAccessKey(accessKey) || secretKey.empty() || !app.checkAdminKeys) return unauthorized(w);

  const std::string client = clientAddress(r.remoteAddr);
  // The wait ends early when the client leaves; it is refused either way.
  if (auto delay = app.adminFailures->delayFor(client); delay.count() > 0 && !r.ctx.sleepFor(delay))
    return unauthorized(w);
  // The check ends with the request, and within its own time limit.
  base::Error err = app.checkAdminKeys(base::Context::WithTimeout(r.ctx, app.adminCheckTimeout), accessKey, secretKey);
  if (!err) {
    app.adminFailures->succeeded(client);
    r.principal.name = accessKey;
    r.principal.role = "admin";
    r.values["access-key"] = std::move(accessKey);
    // The admin handlers' store calls (the token file) end with the request.
    base::ContextScope scope(r.ctx);
    return next(w, r);
  }
  if (err.is(base::errUnauthorized())) {
    app.adminFailures->failed(client);
    return unauthorized(w);
  }
  // The answer names the kind of trouble only (reply::error): no store
  // address, bucket or key.
  reply::error(w, err);
}

}  // namespace

base::Result<AnonymousRead> parseAnonymousRead(std::string_view value) {
  if (value == "off") return AnonymousRead::off;
  if (value == "public") return AnonymousRead::publicRepos;
  return base::Fail(base::Errorf("TESSARY_ANONYMOUS_READ: " + std::string(value) + " (expected off or public)",
                                 base::Code::kInvalidArgument));
}

web::Handler authMW(const App& app, web::Handler next) {
  return [&app, next = std::move(next)](ResponseWriter& answer, Request& r) {
    if (r.route == "handlerMetrics" && app.metricsAccess == MetricsAccess::open) return next(answer, r);
    BasicChallenge challenge(answer);
    ResponseWriter& w = gitClientRoute(r.route) ? challenge : answer;
    switch (authModeFor(r.route)) {
      case AuthMode::open:
        if (r.route == "handlerLfsUpload" || r.route == "handlerCompleteMultipart" || r.route == "handlerLfsVerify")
          optionalToken(app, r);
        return next(w, r);
      case AuthMode::token:
        return authenticateToken(app, w, r, next);
      case AuthMode::admin:
        return authenticateAdmin(app, w, r, next);
      case AuthMode::xet:
        return authenticateXet(app, w, r, next);
    }
  };
}

}  // namespace tessary
