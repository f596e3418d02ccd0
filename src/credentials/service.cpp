// The signer half of the credentials service, the signing key pair in the
// bucket, and the once-only initialisation of the process's credentials.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "credentials/refresher.h"

namespace credentials {

namespace {

// The process's credentials state: written once by InitService, read-only
// afterwards.
struct ProcessState {
  std::once_flag once;
  std::atomic<bool> ready{false};
  KeyPair keys;
  std::mutex tokensMu;
  std::shared_ptr<entities::Tokens> tokens;
};

ProcessState& processState() {
  static ProcessState s;
  return s;
}

std::shared_ptr<entities::Tokens> processTokens() {
  auto& s = processState();
  std::lock_guard lock(s.tokensMu);
  return s.tokens;
}

// The pair of a stored private key (seed and public key); an error when it
// is damaged: a wrong size, or a public half that is not the seed's.
base::Result<KeyPair> pairOf(std::string priv) {
  if (priv.size() == kPrivateKeySize) {
    auto derived = publicKeyOf(priv);
    if (derived && *derived == std::string_view(priv).substr(32))
      return KeyPair{std::move(priv), std::move(*derived)};
  }
  return base::Fail(base::Wrap(errInternal(), base::Errorf("the stored signing key is damaged (" +
                                                            std::to_string(priv.size()) + " bytes)")));
}

base::Result<std::string> readKey(const Files& files, const std::string& key) {
  auto blob = files.read(key);
  if (!blob) return base::Fail(blob.error());
  return std::move(blob->bytes);
}

// Reads the public key and the private key whole.
base::Result<KeyPair> readKeyPair(const Files& files, const std::string& privKey, const std::string& pubKey) {
  auto pub = readKey(files, pubKey);
  if (!pub) return base::Fail(pub.error());
  auto priv = readKey(files, privKey);
  if (!priv) return base::Fail(priv.error());
  // A damaged pair would leave the server unable to issue or check any
  // token; refuse to start with it rather than run so.
  if (priv->size() != kPrivateKeySize || pub->size() != kPublicKeySize ||
      std::string_view(*priv).substr(32) != *pub)
    return base::Fail(base::Wrap(errInternal(), base::Errorf("the stored signing key pair is damaged (" +
                                                              std::to_string(priv->size()) + " and " +
                                                              std::to_string(pub->size()) + " bytes)")));
  return KeyPair{std::move(*priv), std::move(*pub)};
}

base::Error writeKey(const Files& files, const std::string& key, const std::string& bytes) {
  return files.write(key, bytes);
}

base::Error initOnce(const Files& files) {
  auto& s = processState();
  base::Error keyErr;
  if (auto keys = prepareSigningKeys(files)) s.keys = std::move(*keys);
  else keyErr = keys.error();
  if (auto err = loadAccessTokens(files)) return err;
  if (keyErr) return keyErr;
  s.ready.store(true);
  return {};
}

}  // namespace

base::Result<KeyPair> prepareSigningKeys(const Files& svc, std::chrono::milliseconds settle) {
  const std::string privKey = svc.key(kSigningPrivKeyKey);
  const std::string pubKey = svc.key(kSigningPubKeyKey);
  // A key is replaced only when it is known to be missing, never because
  // the store could not say.
  auto privThere = svc.exists(privKey);
  if (!privThere) return base::Fail(base::Wrap(errKeyStateUnknown(), privThere.error()));
  auto pubThere = svc.exists(pubKey);
  if (!pubThere) return base::Fail(base::Wrap(errKeyStateUnknown(), pubThere.error()));
  if (*privThere && *pubThere) return readKeyPair(svc, privKey, pubKey);

  if (*privThere) {
    // Only the public key is gone; it is the second half of the private
    // one. A new pair here would silently invalidate every issued token.
    auto priv = readKey(svc, privKey);
    if (!priv) return base::Fail(priv.error());
    auto keys = pairOf(std::move(*priv));
    if (!keys) return base::Fail(keys.error());
    if (auto err = writeKey(svc, pubKey, keys->pub)) return base::Fail(err);
    return keys;
  }
  // A new pair. Servers starting together on an empty bucket all get here;
  // the private key object decides which pair they share: the first to
  // create it wins and the others adopt what it stored. The winner waits
  // before reading back, for stores that ignore the condition and keep the
  // last write.
  auto fresh = generateKeyPair();
  if (!fresh) return base::Fail(fresh.error());
  if (auto err = svc.write(privKey, fresh->priv, store::Precondition::absent())) {
    if (err.code() != base::Code::kFailedPrecondition) return base::Fail(err);
  } else {
    std::this_thread::sleep_for(settle);
  }
  auto stored = readKey(svc, privKey);
  if (!stored) return base::Fail(stored.error());
  auto keys = pairOf(std::move(*stored));
  if (!keys) return base::Fail(keys.error());
  if (auto err = writeKey(svc, pubKey, keys->pub)) return base::Fail(err);
  return keys;
}

base::Error loadAccessTokens(const Files& files) {
  auto tokens = std::make_shared<entities::Tokens>();
  {
    auto& s = processState();
    std::lock_guard lock(s.tokensMu);
    s.tokens = tokens;
  }
  return loadTokenList(files, files.key(kTokensConfigKey), *tokens);
}

base::Error InitService(const Files& files) {
  base::Error result;
  std::call_once(processState().once, [&] { result = initOnce(files); });
  return result;
}

base::Result<std::shared_ptr<Service>> NewService(const Files& files) {
  auto& s = processState();
  if (!s.ready.load()) return base::Fail(errMissingInitCall());
  auto configKey = files.key(kTokensConfigKey);
  return std::shared_ptr<Service>(std::make_shared<objectConfig>(files, std::move(configKey), processTokens(), s.keys));
}

std::unique_ptr<TokenRefresher> StartTokenRefresh(const Files& files, std::chrono::milliseconds period) {
  auto tokens = processTokens();
  if (!tokens || period.count() <= 0) return nullptr;
  auto key = files.key(kTokensConfigKey);
  return std::make_unique<TokenRefresher>(
      [files, key = std::move(key), tokens = std::move(tokens)] { return refreshTokenList(files, key, *tokens); },
      period);
}

std::string objectConfig::pubKeyID() const { return keyIDFor(jWTSigningPubKey); }

base::Result<VerificationKey> objectConfig::pubKeySet() const {
  auto key = verificationKeyFor(jWTSigningPubKey);
  if (!key) return base::Fail(base::Wrap(errInternal(), key.error()));
  return key;
}

base::Result<std::string> objectConfig::generateAccessTokenAt(const std::string& accessKey,
                                                              base::TimePoint now) const {
  if (accessKey.empty()) return base::Fail(errMissingAccessKey());
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto wholeSeconds = [](base::TimePoint t) {
    auto s = duration_cast<seconds>(t.time_since_epoch());
    if (base::TimePoint(s) > t) s -= seconds(1);
    return static_cast<long long>(s.count());
  };
  // nlohmann::json objects keep their members sorted by name, as the token
  // format requires.
  // "jti" makes every token unique: Ed25519 signatures are deterministic
  // and the times count whole seconds, so without it a rotation within the
  // same second would hand back the very token it replaces.
  std::string jti = base::randomBytes(16);
  if (jti.size() != 16) return base::Fail(base::Errorf("cannot make a token ID: no random bytes"));
  nlohmann::json claims = {{"exp", wholeSeconds(expiryAfterOneYear(now))},
                           {"iat", wholeSeconds(now)},
                           {"iss", kIssuer},
                           {"jti", base::base64UrlEncode(jti)},
                           {"sub", accessKey}};
  nlohmann::json header = {{"alg", kAlgorithm}, {"kid", pubKeyID()}, {"typ", "JWT"}};
  return signCompact(jWTSigningPrivKey, header, claims);
}

base::Result<std::string> objectConfig::GenerateAccessToken(const std::string& accessKey) {
  return generateAccessTokenAt(accessKey, std::chrono::system_clock::now());
}

base::Result<ParsedToken> objectConfig::validateJWTAt(const std::string& token,
                                                                  base::TimePoint now) const {
  std::optional<VerifiedToken> known;
  {
    std::lock_guard lk(verifiedMu);
    if (auto it = verified.find(token); it != verified.end()) known = it->second;
  }
  if (!known) {
    auto keySet = pubKeySet();
    if (!keySet) return base::Fail(keySet.error());
    auto checked = verifyCompact(token, *keySet);
    if (!checked) return base::Fail(checked.error());
    known = *checked;
    std::lock_guard lk(verifiedMu);
    if (verified.size() >= kVerifiedCacheLimit) verified.clear();
    verified.emplace(token, *checked);
  }
  // Every token this server issues expires; one without "exp" is refused.
  if (!known->hasExpiry) return base::Fail(errTokenWithoutExpiry());
  if (expiredAt(known->claims.Expiry, now)) return base::Fail(errTokenExpired());
  return known->claims;
}

base::Result<ParsedToken> objectConfig::ValidateJWT(const std::string& token) {
  return validateJWTAt(token, std::chrono::system_clock::now());
}

std::string objectConfig::DeriveSecret(std::string_view purpose) const {
  return base::hmacSha256(jWTSigningPrivKey, purpose);
}

std::shared_ptr<const entities::TokenEntry> authenticate(Service& svc, const std::string& token) {
  if (token.empty() || !svc.ValidateJWT(token)) return nullptr;
  return svc.FindToken(token);
}

std::string opaqueID(const Service& svc, std::string_view kind, std::string_view name) {
  const std::string secret = svc.DeriveSecret("whoami ids");
  return base::hexEncode(base::hmacSha256(secret, std::string(kind) + '\0' + std::string(name))).substr(0, 24);
}

std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kBasic = "Basic ";
  constexpr std::string_view kHubPrefix = "hf_";
  std::string_view v = authorization;
  std::string decoded;
  // The scheme is case-insensitive (RFC 9110, 11.1).
  if (v.size() >= kBearer.size() && base::equalsIgnoreCase(v.substr(0, kBearer.size()), kBearer)) {
    v.remove_prefix(kBearer.size());
  } else if (v.size() >= kBasic.size() && base::equalsIgnoreCase(v.substr(0, kBasic.size()), kBasic)) {
    // git sends the token as the password of any user name (RFC 7617):
    // base64 of "user:password". Anything else is no token at all, never
    // the header's text taken as one.
    if (!base::base64Decode(base::trimSpace(v.substr(kBasic.size())), decoded)) return {};
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return {};
    v = std::string_view(decoded).substr(colon + 1);
    for (char c : v)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  if (v.starts_with(kHubPrefix)) v.remove_prefix(kHubPrefix.size());
  return std::string(v);
}

}  // namespace credentials
