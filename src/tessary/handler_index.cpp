/*
 * Answers two requests without touching the app: a fixed JSON status, and a not-found error that
 * repeats the request's method and path.
 */
#include <nlohmann/json.hpp>

#include "tessary/handlers.h"
#include "reply/reply.h"

namespace tessary {

void handlerIndex(const App&, ResponseWriter& w, Request&) {
  reply::json(w, 200, {{"status", "ok"}});
}

void handlerUnknownRepoRoute(const App&, ResponseWriter& w, Request& r) {
  reply::error(w, base::Errorf("Sorry, we can't find the page you are looking for: " + r.method + " " + r.path,
                               base::Code::kNotFound));
}

}  // namespace tessary
