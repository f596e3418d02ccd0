#include "web/router.h"

#include <algorithm>

// GCC 12 reports a false "maybe-uninitialized" inside <regex> when built
// with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "web/url.h"

namespace web {

namespace {

// One piece of a compiled template: literal text or a variable. The common
// variable expressions get dedicated matchers; any other expression is a
// std::regex matched against the candidate text as a whole.
struct Token {
  enum Kind { Literal, Segment, Any, NonEmpty, Regex };
  Kind kind = Literal;
  std::string text;  // literal text, or the variable's name
  std::shared_ptr<const std::regex> re;
};

// A path as the matchers see it. "." does not match a newline; newlines
// are rare (the server refuses them), so their positions are kept to find
// the next one in constant time when there are none.
struct PathIndex {
  explicit PathIndex(std::string_view p) : path(p) {
    for (size_t at = p.find('\n'); at != std::string_view::npos; at = p.find('\n', at + 1)) newlines.push_back(at);
  }

  size_t nextNewline(size_t pos) const {
    auto it = std::lower_bound(newlines.begin(), newlines.end(), pos);
    return it == newlines.end() ? path.size() : *it;
  }

  // Longest candidate end for a variable starting at pos (the matchers
  // never accept text beyond it). A segment follows a literal ending in
  // "/" in every template, so the regions searched for the next "/" never
  // overlap and the searches stay linear in the path.
  size_t maxEnd(const Token& t, size_t pos) const {
    if (t.kind == Token::Segment) {
      size_t slash = path.find('/', pos);
      return slash == std::string_view::npos ? path.size() : slash;
    }
    if (t.kind == Token::Any || t.kind == Token::NonEmpty) return nextNewline(pos);
    return path.size();
  }

  // Whether the variable accepts path[pos, end), for end <= maxEnd(t, pos).
  bool accepts(const Token& t, size_t pos, size_t end) const {
    switch (t.kind) {
      case Token::Segment:
      case Token::NonEmpty:
        return end > pos;
      case Token::Any:
        return true;
      case Token::Regex:
        return std::regex_match(path.begin() + pos, path.begin() + end, *t.re);
      case Token::Literal:
        break;
    }
    return false;
  }

  std::string_view path;
  std::vector<size_t> newlines;
};

// Greedy, leftmost-first matching: each variable takes the longest text that
// lets the rest of the template match, like ".+" in a backtracking engine.
// A variable followed by literal text only tries the ends where that text
// occurs, found from the right, so with checks in constant time a template
// whose variables are separated by literals matches in time linear in the
// path.
bool matchFrom(const std::vector<Token>& tokens, size_t ti, const PathIndex& idx, size_t pos,
               std::vector<std::string_view>& caps) {
  std::string_view path = idx.path;
  if (ti == tokens.size()) return pos == path.size();
  const Token& t = tokens[ti];
  if (t.kind == Token::Literal) {
    if (path.substr(pos, t.text.size()) != t.text) return false;
    return matchFrom(tokens, ti + 1, idx, pos + t.text.size(), caps);
  }
  auto attempt = [&](size_t end) {
    if (!idx.accepts(t, pos, end)) return false;
    caps.push_back(path.substr(pos, end - pos));
    if (matchFrom(tokens, ti + 1, idx, end, caps)) return true;
    caps.pop_back();
    return false;
  };
  const size_t hi = idx.maxEnd(t, pos);
  const Token* next = ti + 1 < tokens.size() ? &tokens[ti + 1] : nullptr;
  if (next == nullptr) return hi == path.size() && attempt(hi);
  if (next->kind == Token::Literal) {
    const std::string& lit = next->text;
    if (lit.size() > path.size() - pos) return false;
    for (size_t end = path.rfind(lit, std::min(hi, path.size() - lit.size()));
         end != std::string_view::npos && end >= pos; end = end == 0 ? std::string_view::npos : path.rfind(lit, end - 1)) {
      if (attempt(end)) return true;
    }
    return false;
  }
  for (size_t end = hi + 1; end-- > pos;)
    if (attempt(end)) return true;
  return false;
}

base::Result<std::vector<Token>> compileTemplate(const std::string& tpl) {
  std::vector<Token> tokens;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) tokens.push_back(Token{Token::Literal, std::move(literal), nullptr});
    literal.clear();
  };
  auto unbalanced = [&] { return base::Fail(base::Errorf("unbalanced braces in \"" + tpl + "\"")); };
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '}') return unbalanced();
    if (tpl[i] != '{') {
      literal.push_back(tpl[i]);
      continue;
    }
    size_t level = 1, j = i + 1;
    for (; j < tpl.size() && level > 0; ++j) {
      if (tpl[j] == '{') ++level;
      if (tpl[j] == '}') --level;
    }
    if (level != 0) return unbalanced();
    std::string_view inner = std::string_view(tpl).substr(i + 1, j - i - 2);
    i = j - 1;
    size_t colon = inner.find(':');
    Token var;
    var.text = std::string(inner.substr(0, colon));
    std::string pattern = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (var.text.empty() || pattern.empty())
      return base::Fail(base::Errorf("missing name or pattern in \"" + tpl + "\""));
    if (pattern == "[^/]+") {
      var.kind = Token::Segment;
    } else if (pattern == ".*") {
      var.kind = Token::Any;
    } else if (pattern == ".+") {
      var.kind = Token::NonEmpty;
    } else {
      var.kind = Token::Regex;
      try {
        var.re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        return base::Fail(base::Errorf("bad expression \"" + pattern + "\" in \"" + tpl + "\": " + e.what()));
      }
    }
    flush();
    tokens.push_back(std::move(var));
  }
  flush();
  return tokens;
}

void notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");
}

}  // namespace

struct Router::Route {
  std::vector<Token> tokens;
  std::vector<std::string> methods;
  std::string name;
  Handler handler;
  Handler wrapped;  // handler under the middleware
};

struct Router::Table {
  std::vector<Route> routes;
  Middleware middleware;

  void serve(ResponseWriter& w, Request& r) const {
    std::string cleaned = cleanPath(r.path);
    if (cleaned != r.path) {
      std::string location = r.target == "*" ? std::string() : originOf(r);
      location += escapePath(cleaned);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.header().set("Location", location);
      w.writeHeader(301);
      return;
    }
    bool methodMismatch = false;
    std::vector<std::string> allowed;  // methods of the routes whose template matched
    std::vector<std::string_view> caps;
    const PathIndex index(r.path);
    for (const Route& route : routes) {
      caps.clear();
      if (!matchFrom(route.tokens, 0, index, 0, caps)) continue;
      if (!route.methods.empty() &&
          std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end()) {
        methodMismatch = true;
        for (const auto& m : route.methods)
          if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
        continue;
      }
      std::map<std::string, std::string> vars;
      size_t k = 0;
      for (const Token& t : route.tokens)
        if (t.kind != Token::Literal) vars[t.text] = std::string(caps[k++]);
      r.vars = std::move(vars);
      r.route = route.name;
      route.wrapped(w, r);
      return;
    }
    if (methodMismatch) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.header().set("Allow", allow);
      w.writeHeader(405);
      return;
    }
    notFound(w);
  }

  // "scheme://authority" when the request came in absolute form.
  static std::string originOf(const Request& r) {
    if (r.target.empty() || r.target[0] == '/') return {};
    size_t slash = r.target.find("//");
    if (slash == std::string::npos) return {};
    size_t end = r.target.find_first_of("/?", slash + 2);
    return r.target.substr(0, end);
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

base::Error Router::handle(const std::string& pathTemplate, Handler handler, std::vector<std::string> methods,
                           std::string name) {
  auto tokens = compileTemplate(pathTemplate);
  if (!tokens) return tokens.error();
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  Route route;
  route.tokens = std::move(*tokens);
  for (auto& m : methods) {
    std::string up = m;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    route.methods.push_back(std::move(up));
  }
  route.name = name.empty() ? pathTemplate : std::move(name);
  route.handler = std::move(handler);
  route.wrapped = table_->middleware ? table_->middleware(route.handler) : route.handler;
  table_->routes.push_back(std::move(route));
  return {};
}

void Router::use(Middleware middleware) {
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  table_->middleware = std::move(middleware);
  for (Route& route : table_->routes)
    route.wrapped = table_->middleware ? table_->middleware(route.handler) : route.handler;
}

size_t Router::size() const { return table_->routes.size(); }

void Router::serve(ResponseWriter& w, Request& r) const { table_->serve(w, r); }

Handler Router::handler() const {
  std::shared_ptr<const Table> table = table_;
  return [table](ResponseWriter& w, Request& r) { table->serve(w, r); };
}

}  // namespace web
