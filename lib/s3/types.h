// Records of the object-store client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/headers.h"
#include "base/timefmt.h"

namespace s3 {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// The error record every failed store call yields.
struct ErrorResponse {
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string Key;
  std::string Resource;
  std::string RequestID;
  std::string HostID;
  std::string Region;
  std::string Server;
  int StatusCode = 0;

  // Message, else the standard message of Code, else "Error response code X.".
  std::string Error() const;
};

// The kind of failure a store error record stands for (NoSuchKey is
// kNotFound, SlowDown kUnavailable, a refused signature kUnauthenticated ...).
base::Code codeOf(const ErrorResponse& r);
// Wraps an ErrorResponse into an error value whose payload is the record and
// whose code is codeOf(record).
base::Error toError(ErrorResponse r);
// The record when `err` itself is one (not a wrapper), else nullptr.
const ErrorResponse* asErrorResponse(const base::Error& err);
// The record carried by `err` or by any error it wraps, else nullptr.
const ErrorResponse* findErrorResponse(const base::Error& err);

struct ObjectInfo {
  std::string ETag;
  std::string Key;
  base::TimePoint LastModified{};
  int64_t Size = 0;
  std::string ContentType;
  base::TimePoint Expires{};
  base::Headers Metadata;
  std::map<std::string, std::string> UserMetadata;
  std::map<std::string, std::string> UserTags;
  int UserTagCount = 0;
  std::string OwnerDisplayName, OwnerID;
  std::string StorageClass;
  bool IsLatest = false;
  bool IsDeleteMarker = false;
  std::string VersionID;
  std::string ReplicationStatus;
  bool ReplicationReady = false;
  base::TimePoint Expiration{};
  std::string ExpirationRuleID;
  int NumVersions = 0;
  std::string ChecksumCRC32, ChecksumCRC32C, ChecksumSHA1, ChecksumSHA256, ChecksumCRC64NVME, ChecksumMode;
  // Set on the one record that reports a listing failure.
  base::Error Err;
};

struct ListObjectsOptions {
  std::string Prefix;
  bool Recursive = false;
  bool WithVersions = false;
  // Objects listing only: start after this key (keys sort in byte order).
  std::string StartAfter;
  // Keys per page (max-keys); 0 lets the store choose (1,000 on S3).
  int MaxKeys = 0;
};

struct GetObjectOptions {
  // One version of the key (versioned buckets); empty: the current object.
  std::string VersionID;
};

struct RemoveObjectOptions {
  std::string VersionID;
  bool ForceDelete = false;
  bool GovernanceBypass = false;
};

// One object of a multi-object removal: its key and, in a versioned bucket,
// the version to remove (empty: the current object, which leaves a delete
// marker there).
struct ObjectToRemove {
  std::string Key;
  std::string VersionID;
};

// An object a multi-object removal did not remove, with the store's error
// for it (an ErrorResponse, so NoSuchKey is kNotFound).
struct RemoveObjectError {
  std::string Key;
  std::string VersionID;
  base::Error Err;
};

struct PutObjectOptions {
  std::map<std::string, std::string> UserMetadata;
  std::string ContentType;
  uint64_t PartSize = 0;
  unsigned NumThreads = 0;
  bool DisableMultipart = false;
  // The SHA-256 of the content (64 hex digits), when the caller knows it
  // beforehand. The write is then one PUT signed with it as the payload
  // hash, sent as it is read (no hashing or chunk signing here), and the
  // store refuses content that does not match (XAmzContentSHA256Mismatch)
  // without storing anything. Needs a known size.
  std::string ContentSHA256;
  // Conditional writes (compare-and-swap): the write happens only when the
  // key's current object has this ETag (quotes are dropped before sending:
  // Ceph RGW compares the bare value), or only when the key holds no object.
  // A failed condition is the store's PreconditionFailed (412).
  std::string IfMatch;
  bool IfNoneMatchAny = false;
};

// A multipart upload started and neither completed nor aborted.
struct PendingUpload {
  std::string Key;
  std::string UploadID;
  base::TimePoint Initiated{};
};

// The result of a write.
struct UploadInfo {
  std::string Bucket;
  std::string Key;
  std::string ETag;
  int64_t Size = 0;
  base::TimePoint LastModified{};
  std::string Location;
  std::string VersionID;
  base::TimePoint Expiration{};
  std::string ExpirationRuleID;
  std::string ChecksumCRC32, ChecksumCRC32C, ChecksumSHA1, ChecksumSHA256, ChecksumCRC64NVME, ChecksumMode;
};

struct CompletePart {
  int PartNumber = 0;
  std::string ETag;
  std::string ChecksumCRC32, ChecksumCRC32C, ChecksumSHA1, ChecksumSHA256, ChecksumCRC64NVME;
};

struct ObjectPart {
  int PartNumber = 0;
  base::TimePoint LastModified{};
  std::string ETag;
  int64_t Size = 0;
  std::string ChecksumCRC32, ChecksumCRC32C, ChecksumSHA1, ChecksumSHA256, ChecksumCRC64NVME;
};

struct ListObjectPartsResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
  std::string InitiatorID, InitiatorDisplayName;
  std::string OwnerDisplayName, OwnerID;
  std::string StorageClass;
  int PartNumberMarker = 0;
  int NextPartNumberMarker = 0;
  int MaxParts = 0;
  std::string ChecksumAlgorithm;
  std::string ChecksumType;
  bool IsTruncated = false;
  std::vector<ObjectPart> ObjectParts;
  std::string EncodingType;
};

}  // namespace s3
