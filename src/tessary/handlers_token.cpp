// The admin token endpoints and whoami. Administrators are identified only
// by the access key authMW proved; token holders by the entry of their token.
#include <any>
#include <mutex>

#include "base/io.h"
#include "base/log.h"
#include "credentials/credentials.h"
#include "credentials/errors.h"
#include "entities/tokens_codec.h"
#include "hub/common.h"
#include "tessary/handlers.h"
#include "reply/reply.h"

namespace tessary {

namespace {

BASE_DEFINE_ERROR(errTokenAlreadyFound, "associated token already found", base::Code::kAlreadyExists)
BASE_DEFINE_ERROR(errFailedGenerating, "failed to generate access token", base::Code::kInternal)
BASE_DEFINE_ERROR(errFailedPersisting, "failed to persist access token", base::Code::kInternal)
BASE_DEFINE_ERROR(errFailedDeleting, "failed to delete access token", base::Code::kInternal)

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
    reply::error(w, base::errMethodNotAllowed());
    return nullptr;
  }
  const std::string* key = requestValue<std::string>(r, "access-key");
  if (!key) reply::error(w, base::errUnauthorized());
  return key;
}

// Serialises the look-up-then-add of token creation and rotation, so that
// two requests of one administrator at the same moment cannot both find no
// entry and both add one.
std::mutex& tokenCreation() {
  static std::mutex mu;
  return mu;
}

void answer(ResponseWriter& w, int status, const nlohmann::ordered_json& body) { reply::json(w, status, body); }

// A named token's settings fit in a few hundred bytes.
constexpr size_t kMaxTokenRequestBody = 64 << 10;

// A failed write of a named token: the caller's mistakes (a name in use,
// no token of that name) as they are, the store's as a server error.
base::Error persistFailure(const base::Error& err) {
  if (err.is(credentials::errTokenNameTaken()) || err.is(credentials::errNamedTokenNotFound()) ||
      err.code() == base::Code::kInvalidArgument)
    return err;
  return base::WithCode(base::Code::kInternal, base::Wrap(errFailedPersisting(), err));
}

}  // namespace

void handlerGetToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "GET");
  if (!accessKey) return;
  auto [index, entry] = app.credentials->GetToken(*accessKey);
  if (index < 0 || !entry) return reply::error(w, credentials::errAssociatedTokenNotFound());
  answer(w, 200, entities::toJSON(*entry));
}

void handlerCreateToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "POST");
  if (!accessKey) return;
  std::lock_guard creating(tokenCreation());
  if (app.credentials->TokenExistsByAccessKey(*accessKey).second)
    return reply::error(w, errTokenAlreadyFound());
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return reply::error(w, base::Wrap(errFailedGenerating(), token.error()));
  auto entry = app.credentials->AddTokenToConfig(*token, *accessKey);
  if (!entry) return reply::error(w, base::WithCode(base::Code::kInternal, base::Wrap(errFailedPersisting(), entry.error())));
  answer(w, 201, entities::toJSON(*entry));
}

void handlerUpdateToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "PUT");
  if (!accessKey) return;
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return reply::error(w, base::Wrap(errFailedGenerating(), token.error()));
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
  if (!entry) return reply::error(w, base::WithCode(base::Code::kInternal, base::Wrap(errFailedPersisting(), entry.error())));
  answer(w, status, entities::toJSON(*entry));
}

void handlerDeleteToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "DELETE");
  if (!accessKey) return;
  auto [index, entry] = app.credentials->GetToken(*accessKey);
  if (index < 0) return reply::error(w, credentials::errAssociatedTokenNotFound());
  if (base::Error err = app.credentials->DeleteTokenInConfig(index, *accessKey)) {
    // Deleted meanwhile by another request of the same administrator.
    if (err == credentials::errAssociatedTokenNotFound() || err == credentials::errIndexOutOfBounds())
      return reply::error(w, credentials::errAssociatedTokenNotFound());
    return reply::error(w, base::WithCode(base::Code::kInternal, base::Wrap(errFailedDeleting(), err)));
  }
  w.writeHeader(204);
}

void handlerGetAllTokens(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "GET");
  if (!accessKey) return;
  // The caller's own account only; the values are shown once, when a token
  // is made, and never listed.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : app.credentials->GetAllTokens())
    if (e.Info.Active && e.Info.AccessKey == *accessKey) list.push_back(entities::toListedJSON(e));
  answer(w, list.empty() ? 404 : 200, list);
}

void handlerCreateNamedToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "POST");
  if (!accessKey) return;
  auto body = base::readAtMost(*r.body, kMaxTokenRequestBody);
  if (!body) return reply::error(w, hub::bodyReadError("cannot read the request body", body.error()));
  auto wanted = credentials::parseTokenRequest(*body);
  if (!wanted) return reply::error(w, wanted.error());
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return reply::error(w, base::Wrap(errFailedGenerating(), token.error()));
  auto entry = app.credentials->AddNamedToken(*token, *accessKey, *wanted);
  if (!entry) return reply::error(w, persistFailure(entry.error()));
  TLOG("token " + wanted->name + " created (" + wanted->role + ")");
  answer(w, 201, entities::toJSON(*entry));
}

void handlerRotateNamedToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "PUT");
  if (!accessKey) return;
  const std::string name = r.vars["name"];
  auto token = app.credentials->GenerateAccessToken(*accessKey);
  if (!token) return reply::error(w, base::Wrap(errFailedGenerating(), token.error()));
  auto entry = app.credentials->RotateNamedToken(*token, *accessKey, name);
  if (!entry) return reply::error(w, persistFailure(entry.error()));
  TLOG("token " + name + " rotated");
  answer(w, 200, entities::toJSON(*entry));
}

void handlerDeleteNamedToken(const App& app, ResponseWriter& w, Request& r) {
  const std::string* accessKey = adminAccessKey(w, r, "DELETE");
  if (!accessKey) return;
  const std::string name = r.vars["name"];
  if (auto err = app.credentials->DeleteNamedToken(*accessKey, name)) return reply::error(w, persistFailure(err));
  TLOG("token " + name + " deleted");
  w.writeHeader(204);
}

void handlerWhoAmI(const App& app, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return reply::error(w, base::errMethodNotAllowed());
  // authMW proved the token; its entry is read again here, where its value
  // and creation time are needed, rather than kept on every request.
  auto entry = credentials::authenticate(*app.credentials, credentials::BearerToken(r.header("Authorization")));
  if (!entry) return reply::error(w, base::errUnauthorized());
  const credentials::Service& svc = *app.credentials;
  auto info = entities::tokenInfoFor(*entry, credentials::opaqueID(svc, "account", entry->Info.AccessKey),
                                     [&](std::string_view owner) { return credentials::opaqueID(svc, "owner", owner); });
  answer(w, 200, entities::toJSON(info));
}

}  // namespace tessary
