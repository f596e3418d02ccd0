// The credentials service: the process's access-token list, mirrored whole
// into config/tokens.yaml in the bucket, and the Ed25519 signer of access
// tokens whose key pair is kept in the bucket as well.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "credentials/errors.h"
#include "credentials/jwt.h"
#include "entities/tokens.h"
#include "credentials/files.h"
#include "credentials/token_request.h"

namespace credentials {

// Bucket keys (below the store prefix).
inline constexpr const char* kTokensConfigKey = "config/tokens.yaml";
inline constexpr const char* kSigningPrivKeyKey = "config/jwt-signing-key.pem";
inline constexpr const char* kSigningPubKeyKey = "config/jwt-signing-key.pub";

// The token list and the token signer. Safe for concurrent use.
//
// An account (a store access key) has one default token, managed by the
// index-based calls below (GetToken, UpdateTokenInConfig, ...), which never
// touch named tokens; and any number of named tokens, each with a role and
// the namespaces it is limited to, managed by name.
class Service {
 public:
  virtual ~Service() = default;

  // The active entry of a listed token (its signature is not checked here:
  // see authenticate); nullptr when none. The entry stays valid while the
  // caller holds it, whatever happens to the list meanwhile.
  virtual std::shared_ptr<const entities::TokenEntry> FindToken(std::string_view token) = 0;
  // A new named token of the account. The name must not be in use by any
  // token of the list, nor be the access key of a default token (the name
  // that token goes by): errTokenNameTaken.
  virtual base::Result<entities::TokenEntry> AddNamedToken(const std::string& token, const std::string& accessKey,
                                                           const TokenRequest& wanted) = 0;
  // Replaces the value of the account's token of that name (role and
  // namespaces kept, created now); errNamedTokenNotFound when the account
  // has none of that name.
  virtual base::Result<entities::TokenEntry> RotateNamedToken(const std::string& token, const std::string& accessKey,
                                                              const std::string& name) = 0;
  virtual base::Error DeleteNamedToken(const std::string& accessKey, const std::string& name) = 0;

  virtual base::Result<entities::TokenEntry> AddTokenToConfig(const std::string& token,
                                                              const std::string& accessKey) = 0;
  virtual base::Error DeleteTokenInConfig(int index, const std::string& accessKey) = 0;
  virtual base::Result<std::string> GenerateAccessToken(const std::string& accessKey) = 0;
  virtual std::vector<entities::TokenEntry> GetAllTokens() = 0;
  virtual std::pair<int, std::optional<entities::TokenEntry>> GetToken(const std::string& accessKey) = 0;
  virtual std::pair<entities::TokenEntry, bool> TokenExists(const std::string& token) = 0;
  virtual std::pair<entities::TokenEntry, bool> TokenExistsByAccessKey(const std::string& accessKey) = 0;
  virtual base::Result<entities::TokenEntry> UpdateTokenInConfig(const std::string& token, int index,
                                                                 const std::string& accessKey) = 0;
  virtual base::Result<ParsedToken> ValidateJWT(const std::string& token) = 0;
  // A 32-byte secret for one purpose, derived from the signing key, so that
  // every server on the bucket derives the same one: HMAC-SHA-256 keyed by
  // the private key over the purpose text.
  virtual std::string DeriveSecret(std::string_view purpose) const = 0;
};

// The token list and the signer behind Service.
class objectConfig : public Service {
 public:
  objectConfig(Files files, std::string configKey, std::shared_ptr<entities::Tokens> accessTokens, KeyPair keys);

  // Appends a new active entry and rewrites the token file; the list is
  // restored when the write fails.
  base::Result<entities::TokenEntry> AddTokenToConfig(const std::string& token,
                                                      const std::string& accessKey) override;
  // Removes the caller's entry at `index` (see UpdateTokenInConfig for how
  // the index is checked) and rewrites the token file.
  base::Error DeleteTokenInConfig(int index, const std::string& accessKey) override;
  base::Result<std::string> GenerateAccessToken(const std::string& accessKey) override;
  std::vector<entities::TokenEntry> GetAllTokens() override;
  // Position and copy of the access key's first active default entry; -1
  // when none.
  std::pair<int, std::optional<entities::TokenEntry>> GetToken(const std::string& accessKey) override;
  std::pair<entities::TokenEntry, bool> TokenExists(const std::string& token) override;
  std::pair<entities::TokenEntry, bool> TokenExistsByAccessKey(const std::string& accessKey) override;
  // Replaces the caller's entry at `index` with a fresh active entry and
  // rewrites the token file. An index comes from an earlier GetToken and the
  // list may have changed since: when the entry there is no longer an active
  // default entry of `accessKey`, the caller's first one is used instead,
  // and when the caller has none the call fails ("associated token not
  // found", or "index value out of bounds" for an index past the end), so
  // that no other administrator's entry is ever touched.
  base::Result<entities::TokenEntry> UpdateTokenInConfig(const std::string& token, int index,
                                                         const std::string& accessKey) override;
  base::Result<ParsedToken> ValidateJWT(const std::string& token) override;
  std::string DeriveSecret(std::string_view purpose) const override;
  std::shared_ptr<const entities::TokenEntry> FindToken(std::string_view token) override;
  base::Result<entities::TokenEntry> AddNamedToken(const std::string& token, const std::string& accessKey,
                                                   const TokenRequest& wanted) override;
  base::Result<entities::TokenEntry> RotateNamedToken(const std::string& token, const std::string& accessKey,
                                                      const std::string& name) override;
  base::Error DeleteNamedToken(const std::string& accessKey, const std::string& name) override;

  // ValidateJWT against a given clock reading.
  base::Result<ParsedToken> validateJWTAt(const std::string& token, base::TimePoint now) const;
  // GenerateAccessToken with a given issue time.
  base::Result<std::string> generateAccessTokenAt(const std::string& accessKey, base::TimePoint now) const;
  std::string pubKeyID() const;
  base::Result<VerificationKey> pubKeySet() const;

 private:
  // Writes the token file with these entries.
  base::Error persist(const std::vector<entities::TokenEntry>& entries);
  // Applies `edit` to a copy of the list, writes the file, then puts the
  // copy in place; nothing changes when the edit or the write fails.
  template <class Edit>
  base::Error rewrite(Edit edit);
  // The position of the caller's entry (see UpdateTokenInConfig).
  static base::Result<size_t> resolveIndex(const std::vector<entities::TokenEntry>& entries, int index,
                                           const std::string& accessKey);

  Files files_;
  std::string configKey;
  std::shared_ptr<entities::Tokens> accessTokens;
  std::string jWTSigningPrivKey;
  std::string jWTSigningPubKey;

  // Tokens whose signature already verified under the key pair, which never
  // changes while the process runs. Only genuinely signed tokens get in, so
  // the map holds at most the tokens this server issued; it is emptied when
  // it reaches its bound. Expiry is still checked on every use.
  static constexpr size_t kVerifiedCacheLimit = 4096;
  mutable std::mutex verifiedMu;
  mutable std::unordered_map<std::string, VerifiedToken, entities::TokenTailHash, std::equal_to<>> verified;
};

// Reads config/tokens.yaml into `into` (emptied first). A key the store
// reports absent leaves the list empty; any other read or parse failure is
// "internal error: <cause>".
base::Error loadTokenList(const Files& files, const std::string& key, entities::Tokens& into);

// Reads config/tokens.yaml again when its ETag (a HEAD) differs from the one
// the list was read from, and puts the new entries in place; a file that is
// gone is an empty list. True when the list was replaced. A failure leaves
// the list as it was. Takes its turn with the writers of the file.
base::Result<bool> refreshTokenList(const Files& files, const std::string& key, entities::Tokens& tokens);

// Creates the process's token list and fills it from the bucket.
base::Error loadAccessTokens(const Files& files);

// Reads the signing key pair from the bucket. When only the public key is
// known to be absent, it is derived from the private key and stored again,
// so issued tokens stay valid. When the private key is known to be absent,
// a new pair is made and its private key written only if there is still
// none: of servers starting together on one bucket the first write wins and
// the others adopt its pair. The winner reads the key back after `settle`,
// so that a store that ignores the condition (the last write wins there)
// still ends with one pair. When the store cannot say whether the objects
// exist, it fails rather than replacing a stored pair.
base::Result<KeyPair> prepareSigningKeys(const Files& files,
                                         std::chrono::milliseconds settle = std::chrono::seconds(1));

// Once per process: prepares the key pair and loads the token list.
// Concurrent callers wait; later calls return no error and do nothing.
base::Error InitService(const Files& files);

// The credentials service over the state InitService prepared; "missing init
// call" before a successful InitService.
base::Result<std::shared_ptr<Service>> NewService(const Files& files);

// The listed entry of a token whose signature verifies and that has not
// expired: what a request's bearer token proves. nullptr otherwise.
std::shared_ptr<const entities::TokenEntry> authenticate(Service& svc, const std::string& token);

// The token of an Authorization value: without a leading "Bearer " (the
// scheme in any letter case, with the blank), or the password of "Basic
// base64(user:password)" (git's form; any user name), and then without the
// "hf_" prefix Hub clients may put before a token. A Basic value that does
// not decode to "user:password" (or whose password holds control
// characters) gives "", which no token matches.
std::string BearerToken(std::string_view authorization);

// The stable, opaque id of an account (a store access key) or an owner, as
// whoami answers it: 24 hex digits of an HMAC-SHA-256 keyed by a secret
// derived from the signing key, so every server on the bucket gives the same
// id and nobody can compute it, or get the name (or any token) back from it.
// `kind` keeps the ids of accounts and owners of one name apart.
std::string opaqueID(const Service& svc, std::string_view kind, std::string_view name);

}  // namespace credentials
