// An HTTP router with ordered path templates.
//
// A template is literal text with variables: "{name}" matches one path
// segment (one or more characters other than "/"), "{name:regex}" matches the
// expression, which may span segments. The template is anchored at both ends
// and matched against the decoded request path. Routes are tried in
// registration order; the first whose template and method both match wins.
// A template match with the wrong method is remembered: when nothing matches
// fully the answer is 405 (empty body, "Allow" listing the methods of the
// routes whose template matched), otherwise 404 "404 page not found".
// Matching takes time linear in the path for templates whose variables are
// separated by literal text.
// Paths that are not in canonical form are answered 301 to the cleaned path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/http.h"

namespace web {

class Router {
 public:
  Router();

  // Adds a route. Empty `methods` accepts every method; `name` is handed to
  // the handler in Request::route (the template when empty). A malformed
  // template or expression is an error and adds nothing.
  base::Error handle(const std::string& pathTemplate, Handler handler, std::vector<std::string> methods = {},
                     std::string name = "");

  // Sets the middleware applied to the handler of every matched route (and
  // to nothing else: redirects, 404 and 405 answers bypass it).
  void use(Middleware middleware);

  size_t size() const;

  // Routes one request.
  void serve(ResponseWriter& w, Request& r) const;

  // A handler serving through a snapshot of the routes as they are now.
  Handler handler() const;

 private:
  struct Route;
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace web
