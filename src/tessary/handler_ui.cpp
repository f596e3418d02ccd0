// The web page under /ui/: static files from the binary, open to everyone.
// The page itself holds no data; what it shows comes from the API with the
// token the user pastes into it.
#include <cctype>
#include <string>

#include "base/log.h"
#include "tessary/handlers.h"
#include "reply/reply.h"
#include "webui/assets.h"

namespace tessary {

namespace {

// The store's public origin ("http://host:port"), which the page reads file
// bytes from through presigned addresses; "" when the host has characters
// no host name has (it goes into a header).
std::string storeOrigin(const App& app) {
  const std::string& origin = app.storeOrigin;
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos) return "";
  for (char c : origin.substr(scheme + 3))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return "";
  return origin;
}

// Scripts and styles only from the server's own files (no inline code, so
// an injected tag could not run, no style attribute applied), images only
// from the server or the blobs the page made of files it read from it,
// connections only to the server and the store, never framed.
std::string contentSecurityPolicy(const App& app) {
  std::string connect = "'self'";
  if (std::string origin = storeOrigin(app); !origin.empty()) connect += " " + origin;
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src " + connect +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void setPageHeaders(const App& app, web::Headers& h) {
  h.set("Content-Security-Policy", contentSecurityPolicy(app));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Cache-Control", "no-cache");
  // Links out of the page (presigned download addresses) carry no referrer.
  h.set("Referrer-Policy", "no-referrer");
}

}  // namespace

void handlerUI(const App& app, ResponseWriter& w, Request& r) {
  auto file = r.vars.find("file");
  std::string name = file == r.vars.end() ? std::string() : file->second;
  if (auto folder = r.vars.find("folder"); folder != r.vars.end()) name = folder->second + "/" + name;
  setPageHeaders(app, w.header());
  const webui::Asset* asset = webui::findAsset(name);
  if (!asset) return reply::error(w, base::errNotFound());
  w.header().set("Content-Type", std::string(asset->contentType));
  w.header().set("Content-Length", std::to_string(asset->body.size()));
  w.writeHeader(200);
  if (r.method == "HEAD") return;
  if (base::Error err = w.write(asset->body)) TLOG("handlerUI: writing " + name + " failed: " + err.text());
}

void handlerUIRedirect(const App&, ResponseWriter& w, Request&) {
  w.header().set("Location", "/ui/");
  w.writeHeader(301);
}

}  // namespace tessary
