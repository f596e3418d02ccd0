// The access-token list and the whoami answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/timefmt.h"

namespace entities {

// What a token may do: read, or read and write.
inline constexpr std::string_view kRoleRead = "read";
inline constexpr std::string_view kRoleWrite = "write";

struct TokenDetails {
  std::string AccessKey;  // "access_key": the account (store access key) the token belongs to
  base::TimePoint CreatedAt{};  // "created_at"
  bool Active = false;    // "active"
  // "name": "" for the account's default token (the /admin/token routes);
  // else the name an administrator gave it, unique in the list.
  std::string Name;
  // "role": kRoleRead or kRoleWrite; "" (files of earlier versions, and the
  // default tokens) is a write token.
  std::string Role;
  // "namespaces": the owners whose repositories the token may write and
  // read privately; empty: every owner.
  std::vector<std::string> Namespaces;

  bool isDefault() const { return Name.empty(); }
  std::string_view role() const { return Role.empty() ? kRoleWrite : std::string_view(Role); }
  // The name a request of this token goes by (logs, commit authors): its
  // own, or the account's access key for the default token.
  const std::string& displayName() const { return Name.empty() ? AccessKey : Name; }
};

struct TokenEntry {
  std::string Token;  // "token"
  TokenDetails Info;  // "info"
};

// Hashes a token by its last 32 bytes: the tail of the Ed25519 signature,
// distinct for every token this server signs, so a look-up hashes 32 bytes
// instead of the whole token (about 300). Strings that share a tail only
// share a bucket; equality still compares them whole.
struct TokenTailHash {
  using is_transparent = void;
  size_t operator()(std::string_view token) const {
    constexpr size_t kTail = 32;
    return std::hash<std::string_view>{}(token.size() > kTail ? token.substr(token.size() - kTail) : token) ^
           token.size();
  }
};

// The active entries of one state of the list by token value. Built once,
// never changed: a look-up keeps the index it found an entry in alive.
class TokenIndex {
 public:
  explicit TokenIndex(const std::vector<TokenEntry>& entries);
  TokenIndex(const TokenIndex&) = delete;
  TokenIndex& operator=(const TokenIndex&) = delete;

  // The active entry of the token; nullptr when none.
  const TokenEntry* find(std::string_view token) const;

 private:
  std::vector<TokenEntry> active_;
  std::unordered_map<std::string_view, const TokenEntry*, TokenTailHash, std::equal_to<>> byToken_;
};

// The one in-memory token list of the process with its lock.
struct Tokens {
  std::vector<TokenEntry> Entries;
  // The ETag of the token file the entries were read from: "" when there
  // was no file, nullopt when not known (after a write of this process).
  std::optional<std::string> FileETag;
  // Entries by token value; whoever changes Entries calls Reindex (under
  // the lock) before unlocking.
  std::shared_ptr<const TokenIndex> Index = std::make_shared<const TokenIndex>(std::vector<TokenEntry>{});
  void Reindex() { Index = std::make_shared<const TokenIndex>(Entries); }
  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }
  std::mutex mu;
};

struct AccessTokenInfo {
  std::string DisplayName;  // "displayName"
  std::string Role;         // "role"
  base::TimePoint CreatedAt{};  // "createdAt"
};

struct TokenAuth {
  std::string Type;       // "type"
  AccessTokenInfo Token;  // "accessToken"
};

// An owner a token may write, as whoami lists the caller's organisations.
struct OrgInfo {
  std::string ID;         // "id"
  std::string Name;       // "name" (and "fullname")
  std::string RoleInOrg;  // "roleInOrg"
};

struct TokenInfo {
  std::string Type;  // "type"
  // "id": an opaque id of the account, never the token or anything that
  // gives it back (clients log whoami answers).
  std::string ID;
  std::string Name;           // "name" (and "fullname")
  std::vector<OrgInfo> Orgs;  // "orgs"
  TokenAuth Auth;             // "auth"
};

}  // namespace entities
