// The signer half of the credentials service, the signing key pair in the
// bucket, and the once-only initialisation of the process's credentials.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "credentials/object_io.h"
#include "credentials/refresher.h"

namespace credentials {

namespace {

constexpr size_t kPrivateKeySize = 64;
constexpr size_t kPublicKeySize = 32;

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

base::Result<std::string> readKey(interfaces::ServiceObject& svc, const std::string& key) {
  auto obj = svc.GetFileFromVelmo(key);
  if (!obj) return base::Fail(obj.error());
  auto bytes = readObject(**obj);
  (*obj)->close();
  return bytes;
}

// Opens the objects of both keys, then reads the public key and the private
// key whole; both streams are closed on return.
base::Result<KeyPair> readKeyPair(interfaces::ServiceObject& svc, const std::string& privKey,
                                  const std::string& pubKey) {
  auto privObj = svc.GetFileFromVelmo(privKey);
  if (!privObj) return base::Fail(privObj.error());
  auto pubObj = svc.GetFileFromVelmo(pubKey);
  if (!pubObj) {
    (*privObj)->close();
    return base::Fail(pubObj.error());
  }
  auto pub = readObject(**pubObj);
  auto priv = pub ? readObject(**privObj) : base::Result<std::string>(std::string());
  (*pubObj)->close();
  (*privObj)->close();
  if (!pub) return base::Fail(pub.error());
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

base::Error writeKey(interfaces::ServiceObject& svc, const std::string& key, const std::string& bytes) {
  base::StringReader reader(bytes);
  return svc.UploadFileContentToVelmo(key, reader, static_cast<int64_t>(bytes.size()), {});
}

base::Error initOnce(const std::shared_ptr<interfaces::ServiceObject>& objectSvc) {
  if (!objectSvc) return errNilService();
  auto& s = processState();
  base::Error keyErr;
  if (auto keys = prepareSigningKeys(*objectSvc)) s.keys = std::move(*keys);
  else keyErr = keys.error();
  if (auto err = loadAccessTokens(objectSvc)) return err;
  if (keyErr) return keyErr;
  s.ready.store(true);
  return {};
}

}  // namespace

base::Result<KeyPair> prepareSigningKeys(interfaces::ServiceObject& svc, std::chrono::milliseconds settle) {
  const std::string privKey = svc.KeyWithPrefix(kSigningPrivKeyKey);
  const std::string pubKey = svc.KeyWithPrefix(kSigningPubKeyKey);
  const bool privThere = svc.Exists(privKey);
  const bool pubThere = privThere && svc.Exists(pubKey);
  if (privThere && pubThere) return readKeyPair(svc, privKey, pubKey);

  // Exists is also false while the store cannot be reached: a key is
  // replaced only when it is known to be missing, never because of that.
  if (privThere) {
    // Only the public key is gone; it is the second half of the private
    // one. A new pair here would silently invalidate every issued token.
    if (!svc.DoesNotExist(pubKey)) return base::Fail(errKeyStateUnknown());
    auto priv = readKey(svc, privKey);
    if (!priv) return base::Fail(priv.error());
    auto keys = pairOf(std::move(*priv));
    if (!keys) return base::Fail(keys.error());
    if (auto err = writeKey(svc, pubKey, keys->pub)) return base::Fail(err);
    return keys;
  }
  if (!svc.DoesNotExist(privKey)) return base::Fail(errKeyStateUnknown());

  // A new pair. Servers starting together on an empty bucket all get here;
  // the private key object decides which pair they share: each writes its
  // own, waits until the others' writes have landed, and adopts what is
  // stored then.
  auto fresh = generateKeyPair();
  if (!fresh) return base::Fail(fresh.error());
  if (auto err = writeKey(svc, privKey, fresh->priv)) return base::Fail(err);
  std::this_thread::sleep_for(settle);
  auto stored = readKey(svc, privKey);
  if (!stored) return base::Fail(stored.error());
  auto keys = pairOf(std::move(*stored));
  if (!keys) return base::Fail(keys.error());
  if (auto err = writeKey(svc, pubKey, keys->pub)) return base::Fail(err);
  return keys;
}

base::Error loadAccessTokens(std::shared_ptr<interfaces::ServiceObject> objectSvc) {
  if (!objectSvc) return errNilService();
  auto tokens = std::make_shared<entities::Tokens>();
  {
    auto& s = processState();
    std::lock_guard lock(s.tokensMu);
    s.tokens = tokens;
  }
  return loadTokenList(*objectSvc, objectSvc->KeyWithPrefix(kTokensConfigKey), *tokens);
}

base::Error InitService(std::shared_ptr<interfaces::ServiceObject> objectSvc) {
  base::Error result;
  std::call_once(processState().once, [&] { result = initOnce(objectSvc); });
  return result;
}

base::Result<std::shared_ptr<interfaces::ServiceCredentials>> NewService(
    std::shared_ptr<interfaces::ServiceObject> objectSvc) {
  auto& s = processState();
  if (!s.ready.load()) return base::Fail(errMissingInitCall());
  if (!objectSvc) return base::Fail(errNilService());
  auto configKey = objectSvc->KeyWithPrefix(kTokensConfigKey);
  return std::make_shared<objectConfig>(std::move(objectSvc), std::move(configKey), processTokens(), s.keys);
}

std::unique_ptr<TokenRefresher> StartTokenRefresh(std::shared_ptr<interfaces::ServiceObject> objectSvc,
                                                  std::chrono::milliseconds period) {
  auto tokens = processTokens();
  if (!objectSvc || !tokens || period.count() <= 0) return nullptr;
  auto key = objectSvc->KeyWithPrefix(kTokensConfigKey);
  return std::make_unique<TokenRefresher>(
      [objectSvc = std::move(objectSvc), key = std::move(key), tokens = std::move(tokens)] {
        return refreshTokenList(*objectSvc, key, *tokens);
      },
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

base::Result<interfaces::ParsedToken> objectConfig::validateJWTAt(const std::string& token,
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

base::Result<interfaces::ParsedToken> objectConfig::ValidateJWT(const std::string& token) {
  return validateJWTAt(token, std::chrono::system_clock::now());
}

std::string objectConfig::DeriveSecret(std::string_view purpose) const {
  return base::hmacSha256(jWTSigningPrivKey, purpose);
}

std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  constexpr std::string_view kHubPrefix = "hf_";
  std::string_view v = authorization;
  // The scheme is case-insensitive (RFC 9110, 11.1).
  if (v.size() >= kBearer.size() && base::equalsIgnoreCase(v.substr(0, kBearer.size()), kBearer))
    v.remove_prefix(kBearer.size());
  if (v.starts_with(kHubPrefix)) v.remove_prefix(kHubPrefix.size());
  return std::string(v);
}

}  // namespace credentials
