/*
 * Connects the process to its S3 store. InitVelmo reads the settings from the environment, builds
 * a transport and two clients, and keeps the resulting service in process-wide state, from which
 * GetVelmoService hands out that one instance. The service forwards plain object calls to one
 * client, and multipart steps and general presigning to the other. Its own logic lies in
 * recognising a missing key and in checking keys that a caller presents. InitVelmo has to finish
 * before the accessors that read the shared state are of use.
 */
#include "service/velmo.h"

#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "env/env.h"
#include "interfaces/errors.h"
#include "utils/tls.h"

namespace service {

// The errors forwarded to interfaces are the same objects under a second name, so code that tests
// for either name means the same error.
const base::Error& errUnauthorized() { return interfaces::errUnauthorized(); }
const base::Error& errFailedCreatingClient() {
  static const base::Error e = base::Error::New("failed creating Velmo client");
  return e;
}
const base::Error& errFailedValidating() { return interfaces::errFailedValidatingCredentials(); }
const base::Error& errMissingInitCall() { return interfaces::errMissingInitCall(); }

namespace {

// The Client and Core methods are plain forwards: they add neither the prefix nor any translation
// of errors, so callers pass full bucket keys and get the client's own errors back. The members
// are not reassigned after construction.
class velmoConfig final : public interfaces::ServiceVelmo {
 public:
  velmoConfig(std::shared_ptr<s3::Client> client, std::shared_ptr<s3::Client> core, VelmoConfig cfg)
      : client_(std::move(client)), core_(std::move(core)), cfg_(std::move(cfg)) {}

  std::string Bucket() const override { return cfg_.bucket; }
  std::string Prefix() const override { return cfg_.prefix; }
  std::string PublicHost() const override { return cfg_.publicHost; }

  base::Result<std::unique_ptr<s3::Object>> ClientGetObject(const base::Context& ctx, const std::string& bucket,
                                                            const std::string& key,
                                                            const s3::GetObjectOptions& opts) override {
    return client_->GetObject(ctx, bucket, key, opts);
  }
  std::unique_ptr<s3::ObjectLister> ClientListObjects(const base::Context& ctx, const std::string& bucket,
                                                      const s3::ListObjectsOptions& opts) override {
    return client_->ListObjects(ctx, bucket, opts);
  }
  base::Result<std::string> ClientPresignedGetObject(const base::Context& ctx, const std::string& bucket,
                                                     const std::string& key, std::chrono::seconds expiry,
                                                     const s3::QueryValues& query) override {
    return client_->PresignedGetObject(ctx, bucket, key, expiry, query);
  }
  base::Result<s3::UploadInfo> ClientPutObject(const base::Context& ctx, const std::string& bucket,
                                               const std::string& key, base::Reader& reader, int64_t size,
                                               const s3::PutObjectOptions& opts) override {
    return client_->PutObject(ctx, bucket, key, reader, size, opts);
  }
  base::Error ClientRemoveObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                                 const s3::RemoveObjectOptions& opts) override {
    return client_->RemoveObject(ctx, bucket, key, opts);
  }
  base::Result<std::vector<s3::RemoveObjectError>> ClientRemoveObjects(
      const base::Context& ctx, const std::string& bucket, const std::vector<s3::ObjectToRemove>& objects) override {
    return client_->RemoveObjects(ctx, bucket, objects);
  }
  base::Result<s3::ObjectInfo> ClientStatObject(const base::Context& ctx, const std::string& bucket,
                                                const std::string& key, const s3::GetObjectOptions& opts) override {
    return client_->StatObject(ctx, bucket, key, opts);
  }
  base::Result<std::string> CoreNewMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                   const std::string& key,
                                                   const s3::PutObjectOptions& opts) override {
    return core_->NewMultipartUpload(ctx, bucket, key, opts);
  }
  base::Result<s3::ListObjectPartsResult> CoreListObjectParts(const base::Context& ctx, const std::string& bucket,
                                                              const std::string& key, const std::string& uploadID,
                                                              int partNumberMarker, int maxParts) override {
    return core_->ListObjectParts(ctx, bucket, key, uploadID, partNumberMarker, maxParts);
  }
  // The part list is taken by value and moved on, so a caller that no longer needs its list can
  // give it up without a copy.
  base::Result<s3::UploadInfo> CoreCompleteMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                           const std::string& key, const std::string& uploadID,
                                                           std::vector<s3::CompletePart> parts,
                                                           const s3::PutObjectOptions& opts) override {
    return core_->CompleteMultipartUpload(ctx, bucket, key, uploadID, std::move(parts), opts);
  }
  base::Result<std::string> CorePresign(const base::Context& ctx, const std::string& method,
                                        const std::string& bucket, const std::string& key,
                                        std::chrono::seconds expiry, const s3::QueryValues& query) override {
    // The header set is empty, so a caller can bind the URL to a method, bucket, key, expiry and
    // query, but not to extra headers.
    return core_->Presign(ctx, method, bucket, key, expiry, query, base::Headers{});
  }

  bool IsErrNoSuchKey(const base::Error& err) const override {
    // Null means that the error carries no store response, as when the connection failed, and this
    // does not count as a missing key. Only the code "NoSuchKey" does, whatever the status; the
    // object service relies on this to tell absence from trouble.
    const s3::ErrorResponse* rec = s3::asErrorResponse(err);
    return rec != nullptr && rec->Code == "NoSuchKey";
  }

  base::Error ValidateCredentials(const std::string& accessKey, const std::string& secretKey,
                                  std::shared_ptr<httpc::Transport> transport) override {
    // Empty keys would make an anonymous request, which a publicly readable
    // bucket answers with success: they are never valid administrator keys.
    if (accessKey.empty() || secretKey.empty()) return errUnauthorized();
    // The same endpoint as the service's own client, with the presented keys.
    std::string endpoint = client_->EndpointURL();
    bool secure = base::startsWith(endpoint, "https://");
    std::string host = endpoint.substr(endpoint.find("://") + 3);
    // A separate client is built for each check, so the presented keys never replace those of the
    // service's own clients.
    s3::Options opts;
    opts.accessKey = accessKey;
    opts.secretKey = secretKey;
    opts.secure = secure;
    opts.transport = std::move(transport);
    auto client = s3::New(host, &opts);
    if (!client) return base::Wrap(errFailedCreatingClient(), client.error());

    // The caller's request context, when it installed one: the check then
    // ends with the request and within the caller's time limit.
    auto [exists, err] = (*client)->BucketExists(base::Context::Current(), cfg_.bucket);
    (void)exists;  // The keys are good whether or not the bucket exists.
    if (!err) return {};
    // Only an answer from the store can prove the keys wrong. An error without one, such as a
    // timeout, skips this block and leaves the question open.
    if (const s3::ErrorResponse* rec = s3::findErrorResponse(err)) {
      // These two codes are tested apart from the status, so they mean wrong keys whatever status
      // comes with them.
      if (rec->Code == "InvalidAccessKeyId" || rec->Code == "SignatureDoesNotMatch") return errUnauthorized();
      // Keys the store cannot even parse (malformed credentials, refused
      // requests) are wrong keys as well; only trouble on the store's side
      // (5xx) leaves the question open.
      if (rec->StatusCode == 400 || rec->StatusCode == 401 || rec->StatusCode == 403) return errUnauthorized();
    }
    // Reached when the keys were neither accepted nor refused: on 5xx, on other statuses such as
    // 429, and when no answer came. The distinct error keeps an outage from being reported as
    // wrong keys.
    return base::Wrap(errFailedValidating(), err);
  }

 private:
  std::shared_ptr<s3::Client> client_;
  std::shared_ptr<s3::Client> core_;
  VelmoConfig cfg_;
};

// An unset variable and an empty one both give "", so InitVelmo can test the required settings
// with empty() alone.
std::string plainLookup(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The outcome of the single InitVelmo run. svc is set only on success and err only on failure, so
// both are empty until it has run; useSSL and timeout hold their defaults until the settings are
// read.
struct InitState {
  std::once_flag once;
  base::Error err;
  std::shared_ptr<interfaces::ServiceVelmo> svc;
  bool useSSL = false;
  std::chrono::milliseconds timeout = utils::kDefaultStoreTimeout;
};

InitState& initState() {
  // Built on first use, so the accessors can be called before InitVelmo and then see the defaults.
  static InitState s;
  return s;
}

}  // namespace

// Fails only when a setting read through env cannot be obtained. Host, keys and bucket may come
// back empty; InitVelmo is what insists on them.
base::Result<VelmoConfig> ReadVelmoConfig() {
  VelmoConfig cfg;
  cfg.host = plainLookup("VELMO_HOST");
  cfg.publicHost = plainLookup("VELMO_HOST_PUBLIC");
  // With no separate public host the store's own host serves, so PublicHost() is empty only if
  // VELMO_HOST is.
  if (cfg.publicHost.empty()) cfg.publicHost = cfg.host;
  cfg.accessKey = plainLookup("VELMO_ACCESS_KEY");
  cfg.secretKey = plainLookup("VELMO_SECRET_KEY");
  cfg.bucket = plainLookup("VELMO_BUCKET");
  // A remote prefix that cannot be fetched must not fall back to the bucket
  // root: that is where another deployment's keys and tokens would be.
  auto prefix = env::GetStrict("VELMO_PREFIX", "");
  if (!prefix) return base::Fail(prefix.error());
  cfg.prefix = *prefix;
  auto useSSL = env::GetStrict("VELMO_USE_SSL", "off");
  // A setting that cannot be fetched ends the start instead of passing for "off", which would mean
  // connections without TLS.
  if (!useSSL) return base::Fail(useSSL.error());
  // The comparison is exact: "true" or "ON" leaves TLS off.
  cfg.useSSL = *useSSL == "on";
  auto timeout = env::GetDuration("TESSARY_STORE_TIMEOUT", utils::kDefaultStoreTimeout);
  if (!timeout) return base::Fail(timeout.error());
  cfg.timeout = *timeout;
  return cfg;
}

// Does not touch the process-wide state, so it can be called repeatedly with different settings.
// It does not test for empty values either; InitVelmo does that before calling it.
base::Result<std::shared_ptr<interfaces::ServiceVelmo>> NewVelmoService(
    const VelmoConfig& cfg, std::shared_ptr<httpc::Transport> transport) {
  // Both clients are built from this one value, so they agree on keys, TLS and transport.
  s3::Options opts;
  opts.accessKey = cfg.accessKey;
  opts.secretKey = cfg.secretKey;
  opts.secure = cfg.useSSL;
  opts.transport = std::move(transport);
  auto client = s3::New(cfg.host, &opts);
  if (!client) return base::Fail(client.error());
  auto core = s3::NewCore(cfg.host, &opts);
  if (!core) return base::Fail(core.error());
  return std::make_shared<velmoConfig>(std::move(*client), std::move(*core), cfg);
}

base::Error InitVelmo() {
  InitState& st = initState();
  // Concurrent callers wait here until the first one is done, and later calls return the stored
  // result. A failure is as final as a success: leaving the lambda by return counts as having run,
  // so corrected settings take effect only after a restart.
  std::call_once(st.once, [&st] {
    auto read = ReadVelmoConfig();
    if (!read) {
      st.err = read.error();
      return;
    }
    VelmoConfig cfg = std::move(*read);
    // Stored before the steps that can still fail, so StoreUsesTLS and StoreTimeout report the
    // configured values even if the start fails later.
    st.useSSL = cfg.useSSL;
    st.timeout = cfg.timeout;
    // Tested before any client is built, so an incomplete setup is reported with the names of the
    // variables.
    if (cfg.host.empty() || cfg.accessKey.empty() || cfg.secretKey.empty() || cfg.bucket.empty()) {
      st.err = base::Error::New(
          "environment variables VELMO_HOST, VELMO_ACCESS_KEY, VELMO_SECRET_KEY and VELMO_BUCKET must be set");
      return;
    }
    // The time limit takes effect through the transport, which both clients then share.
    auto transport = utils::PrepareSTSClientTransport(cfg.useSSL, cfg.timeout);
    if (!transport) {
      st.err = transport.error();
      return;
    }
    auto svc = NewVelmoService(cfg, std::move(*transport));
    if (!svc) {
      st.err = svc.error();
      return;
    }
    st.svc = std::move(*svc);
  });
  return st.err;
}

base::Result<std::shared_ptr<interfaces::ServiceVelmo>> GetVelmoService() {
  InitState& st = initState();
  // svc is also empty after a failed InitVelmo, so that case gives the same error; the real cause
  // is what InitVelmo returned.
  if (!st.svc) return base::Fail(errMissingInitCall());
  return st.svc;
}

// False until InitVelmo has read the settings, so it must not be asked earlier.
bool StoreUsesTLS() { return initState().useSSL; }

std::chrono::milliseconds StoreTimeout() { return initState().timeout; }

std::string WithPublicHost(const std::string& url, const std::string& publicHost) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  // The host ends at the first of these characters, so a query directly after the host is kept as
  // well; with none of them, the host runs to the end of the text.
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  return url.substr(0, hostStart) + publicHost + url.substr(hostEnd);
}

}  // namespace service
