// The Git LFS batch exchange: the client's request for the objects it wants
// to upload and the answer with an upload action per object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace entities {

struct LFSBatchRef {
  std::string Name;  // "name": the revision the upload is for
};

struct LFSBatchReqObject {
  std::string Oid;   // "oid"
  int64_t Size = 0;  // "size", bytes
};

struct LFSBatchRequest {
  std::string Operation;               // "operation": "upload", "download", ...
  std::vector<std::string> Transfers;  // "transfers" (not consulted)
  LFSBatchRef Ref;                     // "ref"
  std::vector<LFSBatchReqObject> Objects;  // "objects"
  std::string HashAlgo;                // "hash_algo"
};

struct LFSBatchAction {
  std::string Href;                           // "href"
  int64_t ExpiresIn = 0;                      // "expires_in", seconds
  std::map<std::string, std::string> Header;  // "header" (keys in ascending order)
};

struct LFSBatchRespError {
  int Code = 0;         // "code"
  std::string Message;  // "message"
};

struct LFSBatchRespActions {
  std::optional<LFSBatchAction> Upload;    // "upload", left out when absent
  std::optional<LFSBatchAction> Download;  // "download", left out when absent
  std::optional<LFSBatchAction> Verify;    // "verify", left out when absent
};

struct LFSBatchRespObject {
  std::string Oid;                         // "oid"
  int64_t Size = 0;                        // "size"
  bool Authenticated = true;               // "authenticated"
  std::optional<LFSBatchRespError> Error;  // "error", left out when absent
  LFSBatchRespActions Actions;             // "actions", left out when it holds none
};

struct LFSBatchResponse {
  std::string Transfer = "multipart";  // "transfer"
  // "objects": null when absent, [] when empty.
  std::optional<std::vector<LFSBatchRespObject>> Objects;
  std::string HashAlgo;  // "hash_algo"
};

// Decodes a batch request; unknown keys are ignored, missing ones keep their
// zero values, a member of the wrong type is an error.
base::Result<LFSBatchRequest> lfsBatchRequestFromJSON(const nlohmann::json& j);

// The written forms, members in the order of the records above.
nlohmann::ordered_json toJSON(const LFSBatchAction& a);
nlohmann::ordered_json toJSON(const LFSBatchRespObject& o);
nlohmann::ordered_json toJSON(const LFSBatchResponse& r);

}  // namespace entities
