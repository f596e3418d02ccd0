// The route table of the HTTP API.
#pragma once

#include "tessary/app.h"
#include "tessary/handlers.h"
#include "web/router.h"

namespace tessary {

// The router with every route of the API in registration order, each handler
// wrapped by `middleware`. The router keeps a reference to app, which must
// outlive it.
web::Router NewRouter(const App& app, web::Middleware middleware);

// The router of the running server: authMW is its only middleware.
inline web::Router NewRouter(const App& app) {
  return NewRouter(app, [&app](web::Handler next) { return authMW(app, std::move(next)); });
}

}  // namespace tessary
