// The token list: look-ups, the writers (default and named tokens) with
// rollback, and the start-up read of config/tokens.yaml.
#include <chrono>
#include <mutex>

#include "base/io.h"
#include "credentials/credentials.h"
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

// The account's default token: the one the index-based calls manage.
bool isDefaultOf(const entities::TokenEntry& e, const std::string& accessKey) {
  return e.Info.Active && e.Info.isDefault() && e.Info.AccessKey == accessKey;
}

// Whether a name is taken: by a named token's name, or by the access key a
// default token goes by (logs and commit authors show either alone).
bool nameInUse(const std::vector<entities::TokenEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.Info.Name == name || (e.Info.isDefault() && e.Info.AccessKey == name)) return true;
  return false;
}

// The position of the account's named token.
std::optional<size_t> namedOf(const std::vector<entities::TokenEntry>& entries, const std::string& accessKey,
                              const std::string& name) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (!name.empty() && entries[i].Info.Name == name && entries[i].Info.AccessKey == accessKey) return i;
  return std::nullopt;
}

template <class Match>
std::pair<entities::TokenEntry, bool> firstActive(entities::Tokens& tokens, Match match) {
  ListLock lock(tokens);
  for (const auto& e : tokens.Entries)
    if (e.Info.Active && match(e)) return {e, true};
  return {entities::TokenEntry{}, false};
}

// Reads the token file whole, with the ETag of the answer the bytes came in.
base::Result<std::pair<std::vector<entities::TokenEntry>, std::string>> readTokenFile(const Files& files,
                                                                                      const std::string& key) {
  auto blob = files.read(key);
  if (!blob) return base::Fail(base::Wrap(errInternal(), blob.error()));
  auto entries = entities::tokensFromYAML(blob->bytes);
  if (!entries) return base::Fail(base::Wrap(errInternal(), entries.error()));
  return std::pair{std::move(*entries), std::move(blob->etag)};
}

// The refresh itself; the caller takes its turn among the writers.
base::Result<bool> reloadIfChanged(const Files& files, const std::string& key, entities::Tokens& tokens) {
  std::optional<std::string> seen;
  {
    ListLock lock(tokens);
    seen = tokens.FileETag;
  }
  auto info = files.etag(key);
  if (!info && info.error().code() != base::Code::kNotFound) return base::Fail(info.error());
  // No file is an empty list, as at start-up.
  std::string current = info ? *info : std::string();
  if (seen && *seen == current) return false;
  std::vector<entities::TokenEntry> entries;
  if (info) {
    auto file = readTokenFile(files, key);
    if (!file) return base::Fail(file.error());
    entries = std::move(file->first);
    current = std::move(file->second);
  }
  ListLock lock(tokens);
  tokens.Entries = std::move(entries);
  tokens.Reindex();
  tokens.FileETag = std::move(current);
  return true;
}

}  // namespace

objectConfig::objectConfig(Files files, std::string configKey,
                           std::shared_ptr<entities::Tokens> accessTokens, KeyPair keys)
    : files_(std::move(files)),
      configKey(std::move(configKey)),
      accessTokens(std::move(accessTokens)),
      jWTSigningPrivKey(std::move(keys.priv)),
      jWTSigningPubKey(std::move(keys.pub)) {}

// Writers of the token file take turns (one list per process). They hold
// the list's lock only to copy the list and to put the new one in place, so
// look-ups on every request never wait for a store write in progress. A
// write that fails leaves the list as it was: the change is rolled back by
// never becoming visible.
std::mutex& tokenFileWriters() {
  static std::mutex mu;
  return mu;
}

base::Error objectConfig::persist(const std::vector<entities::TokenEntry>& entries) {
  auto text = entities::tokensToYAML(entries);
  if (!text) return base::Wrap(errInternal(), text.error());
  if (auto err = files_.write(configKey, *text)) return base::Wrap(errFailedUploadingData(), err);
  return {};
}

template <class Edit>
base::Error objectConfig::rewrite(Edit edit) {
  std::lock_guard writing(tokenFileWriters());
  // Other servers on the bucket may have changed the file since the last
  // refresh; the edit starts from theirs. When the store cannot say, the
  // write below fails too, or stores the list as this server knows it.
  (void)reloadIfChanged(files_, configKey, *accessTokens);
  std::vector<entities::TokenEntry> next;
  {
    ListLock lock(*accessTokens);
    next = accessTokens->Entries;
  }
  if (auto err = edit(next)) return err;
  if (auto err = persist(next)) return err;
  ListLock lock(*accessTokens);
  accessTokens->Entries = std::move(next);
  accessTokens->Reindex();
  // The store's answer to the write carries no ETag here: the next refresh
  // reads the file once more.
  accessTokens->FileETag.reset();
  return {};
}

base::Result<size_t> objectConfig::resolveIndex(const std::vector<entities::TokenEntry>& entries, int index,
                                                const std::string& accessKey) {
  auto at = static_cast<size_t>(index);
  if (at < entries.size() && isDefaultOf(entries[at], accessKey)) return at;
  // The list changed since the index was taken: find the caller's entry again.
  for (size_t i = 0; i < entries.size(); ++i)
    if (isDefaultOf(entries[i], accessKey)) return i;
  if (at >= entries.size()) return base::Fail(errIndexOutOfBounds());
  return base::Fail(errAssociatedTokenNotFound());
}

base::Result<entities::TokenEntry> objectConfig::AddTokenToConfig(const std::string& token,
                                                                  const std::string& accessKey) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  auto entry = newEntry(token, accessKey);
  base::Error err = rewrite([&](std::vector<entities::TokenEntry>& entries) {
    entries.push_back(entry);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return entry;
}

base::Result<entities::TokenEntry> objectConfig::UpdateTokenInConfig(const std::string& token, int index,
                                                                     const std::string& accessKey) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (index < 0) return base::Fail(errMissingIndexValue());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  auto entry = newEntry(token, accessKey);
  base::Error err = rewrite([&](std::vector<entities::TokenEntry>& entries) {
    auto at = resolveIndex(entries, index, accessKey);
    if (!at) return at.error();
    entries[*at] = entry;
    return base::Error();
  });
  if (err) return base::Fail(err);
  return entry;
}

base::Error objectConfig::DeleteTokenInConfig(int index, const std::string& accessKey) {
  if (index < 0) return errMissingIndexValue();
  if (accessKey.empty()) return errMissingAccessKey();
  return rewrite([&](std::vector<entities::TokenEntry>& entries) {
    auto at = resolveIndex(entries, index, accessKey);
    if (!at) return at.error();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at));
    return base::Error();
  });
}

std::pair<int, std::optional<entities::TokenEntry>> objectConfig::GetToken(const std::string& accessKey) {
  ListLock lock(*accessTokens);
  const auto& entries = accessTokens->Entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (isDefaultOf(entries[i], accessKey)) return {static_cast<int>(i), entries[i]};
  return {-1, std::nullopt};
}

std::shared_ptr<const entities::TokenEntry> objectConfig::FindToken(std::string_view token) {
  std::shared_ptr<const entities::TokenIndex> index;
  {
    ListLock lock(*accessTokens);
    index = accessTokens->Index;
  }
  const entities::TokenEntry* found = index ? index->find(token) : nullptr;
  if (!found) return nullptr;
  // Shares the index's lifetime: no copy of the entry.
  return std::shared_ptr<const entities::TokenEntry>(std::move(index), found);
}

std::pair<entities::TokenEntry, bool> objectConfig::TokenExists(const std::string& token) {
  if (auto found = FindToken(token)) return {*found, true};
  return {entities::TokenEntry{}, false};
}

std::pair<entities::TokenEntry, bool> objectConfig::TokenExistsByAccessKey(const std::string& accessKey) {
  return firstActive(*accessTokens, [&](const entities::TokenEntry& e) { return isDefaultOf(e, accessKey); });
}

base::Result<entities::TokenEntry> objectConfig::AddNamedToken(const std::string& token, const std::string& accessKey,
                                                               const TokenRequest& wanted) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  if (auto err = validateTokenName(wanted.name)) return base::Fail(err);
  if (auto err = validateRole(wanted.role)) return base::Fail(err);
  for (const auto& ns : wanted.namespaces)
    if (auto err = validateNamespace(ns)) return base::Fail(err);
  auto entry = newEntry(token, accessKey);
  entry.Info.Name = wanted.name;
  entry.Info.Role = wanted.role;
  entry.Info.Namespaces = wanted.namespaces;
  base::Error err = rewrite([&](std::vector<entities::TokenEntry>& entries) {
    if (wanted.name == accessKey || nameInUse(entries, wanted.name))
      return base::Wrap(errTokenNameTaken(), base::Errorf(wanted.name));
    entries.push_back(entry);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return entry;
}

base::Result<entities::TokenEntry> objectConfig::RotateNamedToken(const std::string& token,
                                                                  const std::string& accessKey,
                                                                  const std::string& name) {
  if (token.empty()) return base::Fail(errMissingToken());
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  entities::TokenEntry entry;
  base::Error err = rewrite([&](std::vector<entities::TokenEntry>& entries) {
    auto at = namedOf(entries, accessKey, name);
    if (!at) return base::Wrap(errNamedTokenNotFound(), base::Errorf(name));
    entry = newEntry(token, accessKey);
    entry.Info.Name = entries[*at].Info.Name;
    entry.Info.Role = entries[*at].Info.Role;
    entry.Info.Namespaces = entries[*at].Info.Namespaces;
    entries[*at] = entry;
    return base::Error();
  });
  if (err) return base::Fail(err);
  return entry;
}

base::Error objectConfig::DeleteNamedToken(const std::string& accessKey, const std::string& name) {
  if (accessKey.empty()) return errMissingAccessKey();
  return rewrite([&](std::vector<entities::TokenEntry>& entries) {
    auto at = namedOf(entries, accessKey, name);
    if (!at) return base::Wrap(errNamedTokenNotFound(), base::Errorf(name));
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at));
    return base::Error();
  });
}

std::vector<entities::TokenEntry> objectConfig::GetAllTokens() {
  ListLock lock(*accessTokens);
  return accessTokens->Entries;
}

base::Error loadTokenList(const Files& files, const std::string& key, entities::Tokens& into) {
  {
    ListLock lock(into);
    into.Entries.clear();
    into.Reindex();
    into.FileETag.reset();
  }
  // An unreachable store is not "absent": the read below then reports it.
  if (auto there = files.exists(key); there && !*there) {
    ListLock lock(into);
    into.FileETag = std::string();
    return {};
  }
  auto file = readTokenFile(files, key);
  if (!file) return file.error();
  ListLock lock(into);
  into.Entries = std::move(file->first);
  into.Reindex();
  into.FileETag = std::move(file->second);
  return {};
}

base::Result<bool> refreshTokenList(const Files& files, const std::string& key, entities::Tokens& tokens) {
  std::lock_guard writing(tokenFileWriters());
  return reloadIfChanged(files, key, tokens);
}

}  // namespace credentials
