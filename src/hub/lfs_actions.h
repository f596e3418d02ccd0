// The Git LFS batch's pieces: pairing the client's objects with the files
// of a revision's upload record, and the upload actions handed out for them
// (a signed link to this server for content up to 16 MiB, presigned store
// URLs for the 16 MiB parts of larger content).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "entities/lfs_batch.h"
#include "entities/upload_info.h"
#include "hub/app.h"

namespace hub {

// Largest content sent in one PUT through this server; larger content is a
// multipart upload in parts of this size.
inline constexpr int64_t kMaxSinglePartSize = 16LL << 20;
inline constexpr int64_t kPartSize = 16LL << 20;

// The query parameters of the two signed links.
inline constexpr std::string_view kLinkRecord = "record";  // the upload record's revision name
inline constexpr std::string_view kLinkOid = "oid";        // the object's id
inline constexpr std::string_view kLinkSize = "size";      // the object's size in bytes
inline constexpr std::string_view kLinkBucket = "bucket";
inline constexpr std::string_view kLinkPrefix = "prefix";  // the object key
inline constexpr std::string_view kLinkUploadID = "uploadId";

// For each record file, the index of the request object it is paired with:
// first by object id (a file that already carries the object's oid), then
// by size, files without an oid before files with another one, each object
// used for at most one file, in record and request order.
std::vector<std::optional<size_t>> pairBatchObjects(const std::vector<entities::File>& files,
                                                    const std::vector<entities::LFSBatchReqObject>& objects);

// Where the objects of one batch go.
struct UploadTarget {
  std::string Type;      // the type of the route's repository path (object keys use it)
  std::string ID;        // canonical repository id
  std::string Revision;  // the revision in object keys (a mirrored branch's commit hash)
  std::string Record;    // the name of the upload record the files were found under
  std::string CommitID;  // the record's commit id
};

// The answer entry of one object: a single-part action up to 16 MiB, a
// multipart action above; a failure becomes the entry's error (code 500,
// "error preparing upload url: <cause>") with empty actions.
entities::LFSBatchRespObject getLFSBatchRespObj(const App& app, const UploadTarget& target, const std::string& path,
                                                const std::string& oid, int64_t size, const std::string& key,
                                                const std::string& authorization);

// A PUT of the whole content to this server's upload route, as a link
// signed for the record, the object id and its size, valid `validity`;
// header "x-commit-id" and, when the request had one, "Authorization". The
// repository id must have two segments and the revision one (the route's
// form).
base::Result<entities::LFSBatchAction> getActionForSinglePartUpload(const App& app, const UploadTarget& target,
                                                                    const std::string& path, const std::string& oid,
                                                                    int64_t size, std::chrono::seconds validity,
                                                                    const std::string& authorization);

// Starts a multipart upload of `key` (user metadata "commit") and answers
// one presigned PUT URL per 16 MiB part on the store's public host (header
// keys "00001", ...; "chunk_size" "16777216") and, as href, a signed link to
// the completion route for the key, the upload and the size.
base::Result<entities::LFSBatchAction> getActionForMultiPartUpload(const App& app, const std::string& key,
                                                                   int64_t size, std::chrono::seconds validity,
                                                                   const std::string& commitID);

}  // namespace hub
