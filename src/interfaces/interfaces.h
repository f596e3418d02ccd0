// The service interfaces handlers depend on. Start-up wires the concrete
// services; tests may substitute their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "entities/tokens.h"
#include "entities/upload_info.h"
#include "httpc/client.h"
#include "s3/client.h"

namespace interfaces {

// The one door to the object store.
class ServiceVelmo {
 public:
  virtual ~ServiceVelmo() = default;

  virtual std::string Bucket() const = 0;
  virtual std::string Prefix() const = 0;
  virtual std::string PublicHost() const = 0;

  virtual base::Result<std::unique_ptr<s3::Object>> ClientGetObject(const base::Context& ctx,
                                                                    const std::string& bucket,
                                                                    const std::string& key,
                                                                    const s3::GetObjectOptions& opts) = 0;
  virtual std::unique_ptr<s3::ObjectLister> ClientListObjects(const base::Context& ctx, const std::string& bucket,
                                                              const s3::ListObjectsOptions& opts) = 0;
  virtual base::Result<std::string> ClientPresignedGetObject(const base::Context& ctx, const std::string& bucket,
                                                             const std::string& key, std::chrono::seconds expiry,
                                                             const s3::QueryValues& query) = 0;
  virtual base::Result<s3::UploadInfo> ClientPutObject(const base::Context& ctx, const std::string& bucket,
                                                       const std::string& key, base::Reader& reader,
                                                       int64_t size, const s3::PutObjectOptions& opts) = 0;
  virtual base::Error ClientRemoveObject(const base::Context& ctx, const std::string& bucket,
                                         const std::string& key, const s3::RemoveObjectOptions& opts) = 0;
  // Removes up to s3::kMaxRemoveObjects objects (or versions) in one
  // request; the result lists those the store did not remove.
  virtual base::Result<std::vector<s3::RemoveObjectError>> ClientRemoveObjects(
      const base::Context& ctx, const std::string& bucket, const std::vector<s3::ObjectToRemove>& objects) = 0;
  virtual base::Result<s3::ObjectInfo> ClientStatObject(const base::Context& ctx, const std::string& bucket,
                                                        const std::string& key,
                                                        const s3::GetObjectOptions& opts) = 0;
  virtual base::Result<std::string> CoreNewMultipartUpload(const base::Context& ctx, const std::string& bucket,
                                                           const std::string& key,
                                                           const s3::PutObjectOptions& opts) = 0;
  virtual base::Result<s3::ListObjectPartsResult> CoreListObjectParts(const base::Context& ctx,
                                                                      const std::string& bucket,
                                                                      const std::string& key,
                                                                      const std::string& uploadID,
                                                                      int partNumberMarker, int maxParts) = 0;
  virtual base::Result<s3::UploadInfo> CoreCompleteMultipartUpload(const base::Context& ctx,
                                                                   const std::string& bucket,
                                                                   const std::string& key,
                                                                   const std::string& uploadID,
                                                                   std::vector<s3::CompletePart> parts,
                                                                   const s3::PutObjectOptions& opts) = 0;
  virtual base::Result<std::string> CorePresign(const base::Context& ctx, const std::string& method,
                                                const std::string& bucket, const std::string& key,
                                                std::chrono::seconds expiry, const s3::QueryValues& query) = 0;
  virtual bool IsErrNoSuchKey(const base::Error& err) const = 0;
  // Proves a pair of store keys against the store with the given transport.
  virtual base::Error ValidateCredentials(const std::string& accessKey, const std::string& secretKey,
                                          std::shared_ptr<httpc::Transport> transport) = 0;
};

// Whole-object operations on the bucket: read, write, remove, existence
// tests and the upload records. Keys are bucket keys, as layout::Keys builds
// them. Safe for concurrent use from any number of threads.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;

  // The store prefix's key for a relative key (layout::Keys::KeyWithPrefix).
  virtual std::string KeyWithPrefix(const std::string& key) const = 0;

  virtual base::Error DeleteFileFromVelmo(const std::string& key) = 0;
  virtual base::Error DeleteUploadInfo(const std::string& id, const std::string& revision,
                                       const std::string& type) = 0;
  // True only when the store says the key does not exist; false for a
  // present object and for any other failure.
  virtual bool DoesNotExist(const std::string& key) = 0;
  // True when a stat of the key succeeds; false for any failure.
  virtual bool Exists(const std::string& key) = 0;
  // The object's size, ETag and metadata (a HEAD); kNotFound when the store
  // says the key does not exist.
  virtual base::Result<s3::ObjectInfo> StatFile(const std::string& key) = 0;
  // Opens the object lazily: a missing key is reported by the first read.
  virtual base::Result<std::unique_ptr<s3::Object>> GetFileFromVelmo(const std::string& key) = 0;
  // The upload record of a revision; the store's error (kNotFound for a
  // missing record) or the decoding error.
  virtual base::Result<entities::UploadInfo> GetUploadInfo(const std::string& id, const std::string& revision,
                                                           const std::string& type) = 0;
  virtual base::Error UploadFileContentToVelmo(const std::string& key, base::Reader& stream, int64_t size,
                                               const std::map<std::string, std::string>& metadata) = 0;
};

// A verified token's claims.
struct ParsedToken {
  std::string Subject;
  std::string Issuer;
  long long IssuedAt = 0;
  long long Expiry = 0;
};

// The token list and the token signer.
class ServiceCredentials {
 public:
  virtual ~ServiceCredentials() = default;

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

}  // namespace interfaces
