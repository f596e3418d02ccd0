// Headers of PutObjectOptions and their validation.
#pragma once

#include "base/error.h"
#include "base/headers.h"
#include "s3/types.h"

namespace s3 {

// Refuses metadata names that are not header tokens or that the protocol
// reserves ("<name> unsupported user defined metadata name") and values
// that are not valid header values ("<value> unsupported user defined
// metadata value").
base::Error validatePutOptions(const PutObjectOptions& opts);

// Content-Type (default "application/octet-stream") and the user metadata:
// S3 header names as they are, every other key as "X-Amz-Meta-" + key in
// canonical header case.
base::Headers putOptionHeaders(const PutObjectOptions& opts);

}  // namespace s3
