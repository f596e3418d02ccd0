// Request targets through target parsing, path cleaning and the route
// table. The first byte picks the method; the rest is the target as sent.
// A middleware records the match instead of running the handlers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessary/routes.h"
#include "web/testing.h"
#include "web/url.h"

namespace {

const web::Router& router() {
  static tessary::App app;
  static const web::Router r = tessary::NewRouter(app, [](web::Handler) {
    return [](web::ResponseWriter& w, web::Request&) { w.writeHeader(299); };
  });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"};
  const std::string method = kMethods[data[0] % 8];
  const std::string target(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto t = web::parseTarget(target)) {
    const std::string cleaned = web::cleanPath(t->path);
    // Cleaning is idempotent and never leaves a dot segment behind.
    if (web::cleanPath(cleaned) != cleaned) __builtin_trap();
    if (cleaned.find("/../") != std::string::npos || cleaned.ends_with("/..")) __builtin_trap();
    (void)web::parseQuery(t->rawQuery);
  }
  web::Request r = web::newTestRequest(method, target);
  web::ResponseRecorder w;
  router().serve(w, r);
  return 0;
}
