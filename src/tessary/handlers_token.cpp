// The admin token endpoints and whoami. Administrators are identified only
// by the access key authMW proved; token holders by the entry of their token.
#include <any>
#include <mutex>

#include "base/log.h"
#include "credentials/errors.h"
#include "entities/tokens_codec.h"
#include "interfaces/errors.h"
#include "tessary/handlers.h"
#include "utils/http.h"

namespace tessary {

namespace {

#define TOKEN_HANDLER_ERROR(name, text)                    \
  const base::Error& name() {                              \
    static const base::Error e = base::Error::New(text);   \
    return e;                                              \
  }

TOKEN_HANDLER_ERROR(errTokenAlreadyFound, "associated token already found")
TOKEN_HANDLER_ERROR(errFailedGenerating, "failed to generate access token")
TOKEN_HANDLER_ERROR(errFailedPersisting, "failed to persist access token")
TOKEN_HANDLER_ERROR(errFailedDeleting, "failed to delete access token")

#undef TOKEN_HANDLER_ERROR

// The string under a request-scoped key, or nullptr.
template <class T>
const T* requestValue(const Request& r, const char* key) {
  auto it = r.values.find(key);
  return it == r.values.end() ? nullptr : std::any_cast<T>(&it->second);
}

// Checks the method and the proven access key; answers and returns nullptr
// when either is missing.
const std::string* adminAccessKey(ResponseWriter& w, const Request& r, const char* method) {
  if (r.method != method) {
    utils::WriteErrorResponse(w, interfaces::errMethodNotAllowed(), 405);
    return nullptr;
  }
  const std::string* key = requestValue<std::string>(r, "access-key");
  if (!key) utils::WriteErrorResponse(w, interfaces::errUnauthorized(), 401);
  return key;
}

// Serialises the look-up-then-add of token creation and rotation, so that
// two requests of one administrator at the same moment cannot both find no
// entry and both add one.
std::mutex& tokenCreation() {
  static std::mutex mu;
  return mu;
}

void answer(ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.writeHeader(status);
  utils::WriteJSONResponse(w, body);
}

}  // namespace

void handlerGetToken(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerGetToken");
  const std::string* accessKey = adminAccessKey(w, r, "GET");
  if (!accessKey) return;
  auto [index, entry] = app.credentials->GetToken(*accessKey);
  if (index < 0 || !entry) return utils::WriteErrorResponse(w, credentials::errAssociatedTokenNotFound(), 404);
  answer(w, 200, entities::toJSON(*entry));
}

void handlerCreateToken(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerCreateToken");
  const std::string* accessKey = adminAccessKey(w, r, "POST");
  if (!accessKey) return;
  std::lock_guard creating(tokenCreation());
  if (app.credentials->TokenExistsByAccessKey(*accessKey).second)
    return utils::WriteErrorResponse(w, errTokenAlreadyFound(), 409);
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return utils::WriteErrorResponse(w, base::Wrap(errFailedGenerating(), token.error()), 500);
  auto entry = app.credentials->AddTokenToConfig(*token, *accessKey);
  if (!entry) return utils::WriteErrorResponse(w, base::Wrap(errFailedPersisting(), entry.error()), 500);
  answer(w, 201, entities::toJSON(*entry));
}

void handlerUpdateToken(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerUpdateToken");
  const std::string* accessKey = adminAccessKey(w, r, "PUT");
  if (!accessKey) return;
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return utils::WriteErrorResponse(w, base::Wrap(errFailedGenerating(), token.error()), 500);
  int status = 200;
  std::lock_guard creating(tokenCreation());
  base::Result<entities::TokenEntry> entry = base::Fail(credentials::errAssociatedTokenNotFound());
  if (auto [index, found] = app.credentials->GetToken(*accessKey); index >= 0)
    entry = app.credentials->UpdateTokenInConfig(*token, index, *accessKey);
  // No entry, or it went away since the look-up: create one.
  if (!entry && (entry.error() == credentials::errAssociatedTokenNotFound() ||
                 entry.error() == credentials::errIndexOutOfBounds())) {
    status = 201;
    entry = app.credentials->AddTokenToConfig(*token, *accessKey);
  }
  if (!entry) return utils::WriteErrorResponse(w, base::Wrap(errFailedPersisting(), entry.error()), 500);
  answer(w, status, entities::toJSON(*entry));
}

void handlerDeleteToken(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerDeleteToken");
  const std::string* accessKey = adminAccessKey(w, r, "DELETE");
  if (!accessKey) return;
  auto [index, entry] = app.credentials->GetToken(*accessKey);
  if (index < 0) return utils::WriteErrorResponse(w, credentials::errAssociatedTokenNotFound(), 404);
  if (base::Error err = app.credentials->DeleteTokenInConfig(index, *accessKey)) {
    // Deleted meanwhile by another request of the same administrator.
    if (err == credentials::errAssociatedTokenNotFound() || err == credentials::errIndexOutOfBounds())
      return utils::WriteErrorResponse(w, credentials::errAssociatedTokenNotFound(), 404);
    return utils::WriteErrorResponse(w, base::Wrap(errFailedDeleting(), err), 500);
  }
  w.writeHeader(204);
}

void handlerGetAllTokens(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerGetAllTokens");
  if (!adminAccessKey(w, r, "GET")) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : app.credentials->GetAllTokens()) list.push_back(entities::toJSON(e));
  answer(w, list.empty() ? 404 : 200, list);
}

void handlerWhoAmI(const App& app, ResponseWriter& w, Request& r) {
  (void)app;
  TLOG("handlerWhoAmI");
  if (r.method != "GET") return utils::WriteErrorResponse(w, interfaces::errMethodNotAllowed(), 405);
  const auto* entry = requestValue<entities::TokenEntry>(r, "auth-info");
  if (!entry) return utils::WriteErrorResponse(w, interfaces::errUnauthorized(), 401);
  answer(w, 200, entities::toJSON(entities::tokenInfoFor(*entry)));
}

}  // namespace tessary
