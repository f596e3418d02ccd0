#include "credentials/errors.h"

#include "interfaces/errors.h"

namespace credentials {

#define CREDENTIALS_ERROR(name, text)             \
  const base::Error& name() {                     \
    static const base::Error e = base::Error::New(text); \
    return e;                                     \
  }

CREDENTIALS_ERROR(errMissingToken, "missing token")
CREDENTIALS_ERROR(errMissingAccessKey, "missing access key")
CREDENTIALS_ERROR(errMissingIndexValue, "missing index value")
CREDENTIALS_ERROR(errIndexOutOfBounds, "index value out of bounds")
CREDENTIALS_ERROR(errTokenExpired, "token has expired")
CREDENTIALS_ERROR(errTokenWithoutExpiry, "token has no expiry")
CREDENTIALS_ERROR(errAssociatedTokenNotFound, "associated token not found")
CREDENTIALS_ERROR(errKeyStateUnknown, "cannot tell whether the signing key is stored")

#undef CREDENTIALS_ERROR

// Shared with the other services: one identity per text.
const base::Error& errInternal() { return interfaces::errInternal(); }
const base::Error& errFailedUploadingData() { return interfaces::errFailedUploadingData(); }
const base::Error& errNilService() { return interfaces::errNilService(); }
const base::Error& errMissingInitCall() { return interfaces::errMissingInitCall(); }

}  // namespace credentials
