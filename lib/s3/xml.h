// The XML documents of the S3 REST API, read and written with pugixml.
// Parsers return nullopt/an error for text that is not the expected document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "s3/types.h"

namespace s3::xml {

// An "Error" document; nullopt when the text is not one.
std::optional<ErrorResponse> parseError(std::string_view text);

// The text of a "LocationConstraint" document.
base::Result<std::string> parseLocation(std::string_view text);

struct ListPage {
  std::vector<ObjectInfo> objects;         // versions and delete markers in document order
  std::vector<std::string> commonPrefixes;  // as sent (still encoded when url encoding was asked)
  bool isTruncated = false;
  std::string nextContinuationToken;  // ListObjectsV2
  std::string nextKeyMarker;          // ListObjectVersions
  std::string nextVersionIdMarker;
  std::string encodingType;
};

// ListBucketResult (ListObjectsV2) and ListVersionsResult. Keys are returned
// as sent; the caller decodes them.
base::Result<ListPage> parseListObjectsV2(std::string_view text);
base::Result<ListPage> parseListVersions(std::string_view text);

// InitiateMultipartUploadResult: the upload ID.
base::Result<std::string> parseInitiateMultipartUpload(std::string_view text);

base::Result<ListObjectPartsResult> parseListParts(std::string_view text);

// CompleteMultipartUpload request body (S3 2006-03-01 namespace).
std::string completeMultipartUploadBody(const std::vector<CompletePart>& parts);
// CompleteMultipartUploadResult.
base::Result<UploadInfo> parseCompleteMultipartUpload(std::string_view text);

// Delete request body (multi-object delete, quiet mode).
std::string deleteObjectsBody(const std::vector<ObjectToRemove>& objects);
// DeleteResult: the objects not removed, with their errors.
base::Result<std::vector<RemoveObjectError>> parseDeleteResult(std::string_view text, const std::string& bucket);

// CopyObjectResult and CopyPartResult: the ETag (an error document inside
// a 200 answer is an error).
base::Result<std::string> parseCopyResult(std::string_view text);

// ListMultipartUploadsResult: one page.
struct UploadsPage {
  std::vector<PendingUpload> uploads;  // keys as sent
  bool isTruncated = false;
  std::string nextKeyMarker;
  std::string nextUploadIdMarker;
  std::string encodingType;
};
base::Result<UploadsPage> parseListMultipartUploads(std::string_view text);

}  // namespace s3::xml
