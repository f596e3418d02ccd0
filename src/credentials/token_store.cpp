// The token list: look-ups, the three writers with rollback, and the
// start-up read of config/tokens.yaml.
#include <chrono>

#include "base/io.h"
#include "credentials/credentials.h"
#include "credentials/object_io.h"
#include "entities/tokens_codec.h"

namespace credentials {

namespace {

// Holds the list's lock for a scope.
class ListLock {
 public:
  explicit ListLock(entities::Tokens& t) : t_(t) { t_.Lock(); }
  ~ListLock() { t_.Unlock(); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  entities::Tokens& t_;
};

entities::TokenEntry newEntry(const std::string& token, const std::string& accessKey) {
  entities::TokenEntry e;
  e.Token = token;
  e.Info.AccessKey = accessKey;
  e.Info.CreatedAt = std::chrono::system_clock::now();
  e.Info.Active = true;
  return e;
}

template <class Match>
std::pair<entities::TokenEntry, bool> firstActive(entities::Tokens& tokens, Match match) {
  ListLock lock(tokens);
  for (const auto& e : tokens.Entries)
    if (e.Info.Active && match(e)) return {e, true};
  return {entities::TokenEntry{}, false};
}

}  // namespace

objectConfig::objectConfig(std::shared_ptr<interfaces::ServiceObject> objectSvc, std::string configKey,
                           std::shared_ptr<entities::Tokens> accessTokens, KeyPair keys)
    : objectSvc(std::move(objectSvc)),
      configKey(std::move(configKey)),
      accessTokens(std::move(accessTokens)),
      jWTSigningPrivKey(std::move(keys.priv)),
      jWTSigningPubKey(std::move(keys.pub)) {}

base::Error objectConfig::persist() {
  auto text = entities::tokensToYAML(accessTokens->Entries);
  if (!text) return base::Wrap(errInternal(), text.error());
  base::StringReader reader(std::move(*text));
  auto size = static_cast<int64_t>(reader.size());
  if (auto err = objectSvc->UploadFileContentToVelmo(configKey, reader, size, {}))
    return base::Wrap(errFailedUploadingData(), err);
  return {};
}

base::Result<size_t> objectConfig::resolveIndex(int index, const std::string& accessKey) const {
  const auto& entries = accessTokens->Entries;
  auto at = static_cast<size_t>(index);
  if (at < entries.size() && entries[at].Info.Active && entries[at].Info.AccessKey == accessKey) return at;
  // The list changed since the index was taken: find the caller's entry again.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Info.Active && entries[i].Info.AccessKey == accessKey) return i;
  if (at >= entries.size()) return base::Fail(errIndexOutOfBounds());
  return base::Fail(errAssociatedTokenNotFound());
}

base::Result<entities::TokenEntry> objectConfig::AddTokenToConfig(const std::string& token,
                                                                  const std::string& accessKey) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  ListLock lock(*accessTokens);
  auto entry = newEntry(token, accessKey);
  accessTokens->Entries.push_back(entry);
  if (auto err = persist()) {
    accessTokens->Entries.pop_back();
    return base::Fail(err);
  }
  return entry;
}

base::Result<entities::TokenEntry> objectConfig::UpdateTokenInConfig(const std::string& token, int index,
                                                                     const std::string& accessKey) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (index < 0) return base::Fail(errMissingIndexValue());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  ListLock lock(*accessTokens);
  auto at = resolveIndex(index, accessKey);
  if (!at) return base::Fail(at.error());
  auto entry = newEntry(token, accessKey);
  auto& slot = accessTokens->Entries[*at];
  entities::TokenEntry kept = std::exchange(slot, entry);
  if (auto err = persist()) {
    accessTokens->Entries[*at] = std::move(kept);
    return base::Fail(err);
  }
  return entry;
}

base::Error objectConfig::DeleteTokenInConfig(int index, const std::string& accessKey) {
  if (index < 0) return errMissingIndexValue();
  if (accessKey.empty()) return errMissingAccessKey();
  ListLock lock(*accessTokens);
  auto at = resolveIndex(index, accessKey);
  if (!at) return at.error();
  auto& entries = accessTokens->Entries;
  auto pos = entries.begin() + static_cast<std::ptrdiff_t>(*at);
  entities::TokenEntry kept = std::move(*pos);
  entries.erase(pos);
  if (auto err = persist()) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(*at), std::move(kept));
    return err;
  }
  return {};
}

std::pair<int, std::optional<entities::TokenEntry>> objectConfig::GetToken(const std::string& accessKey) {
  ListLock lock(*accessTokens);
  const auto& entries = accessTokens->Entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Info.Active && entries[i].Info.AccessKey == accessKey) return {static_cast<int>(i), entries[i]};
  return {-1, std::nullopt};
}

std::pair<entities::TokenEntry, bool> objectConfig::TokenExists(const std::string& token) {
  return firstActive(*accessTokens, [&](const entities::TokenEntry& e) { return e.Token == token; });
}

std::pair<entities::TokenEntry, bool> objectConfig::TokenExistsByAccessKey(const std::string& accessKey) {
  return firstActive(*accessTokens, [&](const entities::TokenEntry& e) { return e.Info.AccessKey == accessKey; });
}

std::vector<entities::TokenEntry> objectConfig::GetAllTokens() {
  ListLock lock(*accessTokens);
  return accessTokens->Entries;
}

base::Error loadTokenList(interfaces::ServiceObject& objectSvc, const std::string& key, entities::Tokens& into) {
  {
    ListLock lock(into);
    into.Entries.clear();
  }
  // An unreachable store is not "absent": the read below then reports it.
  if (objectSvc.DoesNotExist(key)) return {};
  auto object = objectSvc.GetFileFromVelmo(key);
  if (!object) return base::Wrap(errInternal(), object.error());
  auto text = readObject(**object);
  (*object)->close();
  if (!text) return base::Wrap(errInternal(), text.error());
  auto entries = entities::tokensFromYAML(*text);
  if (!entries) return base::Wrap(errInternal(), entries.error());
  ListLock lock(into);
  into.Entries = std::move(*entries);
  return {};
}

}  // namespace credentials
