// Error values shared across services and handlers, compared by identity.
#pragma once

#include "base/error.h"

namespace interfaces {

// "unauthorized": credentials or a token the server does not accept. The
// store service returns it for store keys the store rejects as unknown or
// wrongly signed; handlers answer it with 401.
inline const base::Error& errUnauthorized() {
  static const base::Error e = base::Error::New("unauthorized", base::Code::kUnauthenticated);
  return e;
}

// "failed validating Velmo credentials": the store could not decide on a
// pair of administrator keys; wraps the store's error.
inline const base::Error& errFailedValidatingCredentials() {
  static const base::Error e = base::Error::New("failed validating Velmo credentials");
  return e;
}

// "not found": the repository, revision, record or file asked for does not
// exist. Handlers answer it with 404.
inline const base::Error& errNotFound() {
  static const base::Error e = base::Error::New("not found", base::Code::kNotFound);
  return e;
}

// "missing repo ID": a request or call that names no repository, or names
// one that does not parse. Answered with 400.
inline const base::Error& errMissingRepoID() {
  static const base::Error e = base::Error::New("missing repo ID", base::Code::kInvalidArgument);
  return e;
}

// "internal error": a fault of this system; also the outer text of many
// answers that wrap a cause.
inline const base::Error& errInternal() {
  static const base::Error e = base::Error::New("internal error", base::Code::kInternal);
  return e;
}

// "failed uploading data": a record or file could not be written to the
// store.
inline const base::Error& errFailedUploadingData() {
  static const base::Error e = base::Error::New("failed uploading data");
  return e;
}

// "missing init call": a process-wide service asked for before its Init
// succeeded.
inline const base::Error& errMissingInitCall() {
  static const base::Error e = base::Error::New("missing init call", base::Code::kInternal);
  return e;
}

// "nil service provided": a service built without one it depends on.
inline const base::Error& errNilService() {
  static const base::Error e = base::Error::New("nil service provided", base::Code::kInternal);
  return e;
}

// "method not allowed": a handler reached with a method it does not serve.
inline const base::Error& errMethodNotAllowed() {
  static const base::Error e = base::Error::New("method not allowed");
  return e;
}

}  // namespace interfaces
