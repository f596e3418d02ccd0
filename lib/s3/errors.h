// Error records of the store client: conversion of error answers and the
// argument errors the client itself raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/headers.h"
#include "s3/types.h"

namespace s3 {

// The standard message of an S3 error code, or "" when the code has none.
std::string_view standardMessage(std::string_view code);

// The parts of an HTTP answer the conversion looks at.
struct ErrorAnswer {
  int status = 0;
  std::string statusText;  // reason phrase, may be empty
  base::Headers headers;
  std::string body;
};

// "404 Not Found": the status line of an answer.
std::string statusLine(int status, std::string_view reason);

// Builds the error record of an error answer to a request on bucket/object.
ErrorResponse httpRespToErrorResponse(const ErrorAnswer& resp, const std::string& bucket,
                                      const std::string& object);
// The record for "no response at all".
ErrorResponse emptyResponseError(const std::string& bucket, const std::string& object);

// Client-side argument errors: StatusCode 400, RequestID "velmo".
base::Error errInvalidArgument(std::string message);
base::Error errInvalidBucketName(std::string message);
base::Error errEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, const std::string& bucket,
                              const std::string& object);
base::Error errUnexpectedEOF(int64_t totalRead, int64_t totalSize, const std::string& bucket,
                             const std::string& object);

}  // namespace s3
