/*
 * Defines the error values the credentials code returns, giving each a fixed text and a status
 * code that callers can branch on. An expired token and one without expiry both carry
 * kUnauthenticated, while a failed upload and an undecided key state carry kUnavailable.
 * errInternal forwards to base instead of defining its own object, so comparing identities gives
 * the same answer in both namespaces.
 */
#include "credentials/errors.h"

namespace credentials {

BASE_DEFINE_ERROR(errMissingToken, "missing token", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errMissingAccessKey, "missing access key", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errMissingIndexValue, "missing index value", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errIndexOutOfBounds, "index value out of bounds", base::Code::kNotFound)
BASE_DEFINE_ERROR(errTokenExpired, "token has expired", base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errTokenWithoutExpiry, "token has no expiry", base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errAssociatedTokenNotFound, "associated token not found", base::Code::kNotFound)
BASE_DEFINE_ERROR(errTokenNameTaken, "token name already in use", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errNamedTokenNotFound, "no token of this name", base::Code::kNotFound)
BASE_DEFINE_ERROR(errKeyStateUnknown, "cannot tell whether the signing key is stored", base::Code::kUnavailable)

// Shared with the other modules: one identity per text.
const base::Error& errInternal() { return base::errInternal(); }
BASE_DEFINE_ERROR(errFailedUploadingData, "failed uploading data", base::Code::kUnavailable)
BASE_DEFINE_ERROR(errMissingInitCall, "missing init call", base::Code::kInternal)

}  // namespace credentials
