#include "store/key_check.h"

#include "s3/client.h"

namespace store {

BASE_DEFINE_ERROR(errFailedValidatingCredentials, "failed validating Velmo credentials", base::Code::kInternal)

KeyChecker::KeyChecker(Config cfg, std::shared_ptr<httpc::Transport> transport)
    : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

base::Error KeyChecker::check(const base::Context& ctx, const std::string& accessKey,
                              const std::string& secretKey) const {
  if (accessKey.empty() || secretKey.empty()) return base::errUnauthorized();
  s3::Options opts;
  opts.accessKey = accessKey;
  opts.secretKey = secretKey;
  opts.secure = cfg_.useSSL;
  opts.transport = transport_;
  auto client = s3::New(cfg_.host, &opts);
  if (!client) return base::Wrap(errFailedValidatingCredentials(), storeError(client.error()));
  auto [exists, err] = (*client)->BucketExists(ctx, cfg_.bucket);
  (void)exists;  // The keys are good whether or not the bucket exists.
  if (!err) return {};
  if (const s3::ErrorResponse* rec = s3::findErrorResponse(err)) {
    // Keys the store cannot even parse (malformed credentials, refused
    // requests) are wrong keys as well; only trouble on the store's side
    // (5xx) leaves the question open.
    if (rec->Code == "InvalidAccessKeyId" || rec->Code == "SignatureDoesNotMatch" || rec->StatusCode == 400 ||
        rec->StatusCode == 401 || rec->StatusCode == 403)
      return base::errUnauthorized();
  }
  return base::Wrap(errFailedValidatingCredentials(), storeError(err));
}

}  // namespace store
