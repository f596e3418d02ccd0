// Error values shared across services and handlers, compared by identity.
#pragma once

#include "base/error.h"

namespace interfaces {

// "unauthorized": credentials or a token the server does not accept. The
// store service returns it for store keys the store rejects as unknown or
// wrongly signed; handlers answer it with 401.
inline const base::Error& errUnauthorized() {
  static const base::Error e = base::Error::New("unauthorized");
  return e;
}

// "failed validating Velmo credentials": the store could not decide on a
// pair of administrator keys; wraps the store's error.
inline const base::Error& errFailedValidatingCredentials() {
  static const base::Error e = base::Error::New("failed validating Velmo credentials");
  return e;
}

// "method not allowed": a handler reached with a method it does not serve.
inline const base::Error& errMethodNotAllowed() {
  static const base::Error e = base::Error::New("method not allowed");
  return e;
}

}  // namespace interfaces
