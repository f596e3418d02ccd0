// Error values of the token list and the signer, compared by identity.
#pragma once

#include "base/error.h"

namespace credentials {

const base::Error& errMissingToken();            // "missing token"
const base::Error& errMissingAccessKey();        // "missing access key"
const base::Error& errMissingIndexValue();       // "missing index value"
const base::Error& errIndexOutOfBounds();        // "index value out of bounds"
const base::Error& errInternal();                // "internal error"
const base::Error& errFailedUploadingData();     // "failed uploading data"
const base::Error& errMissingInitCall();         // "missing init call"
const base::Error& errTokenExpired();            // "token has expired"
const base::Error& errTokenWithoutExpiry();      // "token has no expiry"
const base::Error& errAssociatedTokenNotFound();  // "associated token not found"
const base::Error& errTokenNameTaken();         // "token name already in use" (kInvalidArgument)
const base::Error& errNamedTokenNotFound();      // "no token of this name" (kNotFound)
// The store answered neither "present" nor "absent" for a signing key.
const base::Error& errKeyStateUnknown();  // "cannot tell whether the signing key is stored"

}  // namespace credentials
