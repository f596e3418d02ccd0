// The authentication middleware: open paths, bearer tokens, and the store
// keys of administrators under /admin/.
#include "base/log.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "interfaces/errors.h"
#include "tessary/handlers.h"
#include "utils/http.h"
#include "utils/tls.h"

namespace tessary {

namespace {

enum class AuthMode { open, token, admin };

// The mode depends on the decoded path alone, never on the method.
AuthMode authModeFor(const std::string& path) {
  if (base::startsWith(path, "/admin/")) return AuthMode::admin;
  if (path == "/api/complete_multipart" || path == "/" || base::startsWith(path, "/api/lfs/upload/"))
    return AuthMode::open;
  return AuthMode::token;
}

void unauthorized(ResponseWriter& w) { utils::WriteErrorResponse(w, interfaces::errUnauthorized(), 401); }

// A listed, valid bearer token: its entry goes to "auth-info".
void authenticateToken(const App& app, ResponseWriter& w, Request& r, const web::Handler& next) {
  const std::string token = credentials::BearerToken(r.header("Authorization"));
  if (!app.credentials->ValidateJWT(token)) return unauthorized(w);
  auto [entry, found] = app.credentials->TokenExists(token);
  if (!found) return unauthorized(w);
  r.values["auth-info"] = std::move(entry);
  next(w, r);
}

// Store keys the store accepts: the access key goes to "access-key".
void authenticateAdmin(const App& app, ResponseWriter& w, Request& r, const web::Handler& next) {
  std::string accessKey = r.header("x-velmo-access-key");
  const std::string secretKey = r.header("x-velmo-secret-key");
  auto transport = utils::PrepareSTSClientTransport(app.storeTLS);
  if (!transport) return unauthorized(w);
  base::Error err = app.velmo->ValidateCredentials(accessKey, secretKey, *transport);
  if (!err) {
    r.values["access-key"] = std::move(accessKey);
    return next(w, r);
  }
  if (err.is(interfaces::errUnauthorized())) return unauthorized(w);
  utils::WriteErrorResponse(w, base::Wrap(interfaces::errFailedValidatingCredentials(), err), 500);
}

}  // namespace

web::Handler authMW(const App& app, web::Handler next) {
  return [&app, next = std::move(next)](ResponseWriter& w, Request& r) {
    TLOG("authMW");
    switch (authModeFor(r.path)) {
      case AuthMode::open:
        return next(w, r);
      case AuthMode::token:
        return authenticateToken(app, w, r, next);
      case AuthMode::admin:
        return authenticateAdmin(app, w, r, next);
    }
  };
}

}  // namespace tessary
