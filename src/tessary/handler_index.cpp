/*
 * Answers the index route with a fixed status, reading no state.
 */
#include <nlohmann/json.hpp>

#include "tessary/handlers.h"
#include "reply/reply.h"

namespace tessary {

void handlerIndex(const App&, ResponseWriter& w, Request&) {
  reply::json(w, 200, {{"status", "ok"}});
}

}  // namespace tessary
