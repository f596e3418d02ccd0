// The access-token list and the whoami answer.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace entities {

struct TokenDetails {
  std::string AccessKey;  // "access_key"
  base::TimePoint CreatedAt{};  // "created_at"
  bool Active = false;    // "active"
};

struct TokenEntry {
  std::string Token;  // "token"
  TokenDetails Info;  // "info"
};

// The one in-memory token list of the process with its lock.
struct Tokens {
  std::vector<TokenEntry> Entries;
  // The ETag of the token file the entries were read from: "" when there
  // was no file, nullopt when not known (after a write of this process).
  std::optional<std::string> FileETag;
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

struct TokenInfo {
  std::string Type;  // "type"
  std::string ID;    // "id"
  std::string Name;  // "name"
  TokenAuth Auth;    // "auth"
};

}  // namespace entities
