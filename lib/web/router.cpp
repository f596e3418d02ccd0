#include "web/router.h"

#include <algorithm>

// GCC 12 reports a false "maybe-uninitialized" inside <regex> when built
// with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string_view>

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

// "." does not match a newline, as in the usual regex engines.
bool noNewline(std::string_view s) { return s.find('\n') == std::string_view::npos; }

bool tokenAccepts(const Token& t, std::string_view s) {
  switch (t.kind) {
    case Token::Segment:
      return !s.empty() && s.find('/') == std::string_view::npos;
    case Token::Any:
      return noNewline(s);
    case Token::NonEmpty:
      return !s.empty() && noNewline(s);
    case Token::Regex:
      return std::regex_match(s.begin(), s.end(), *t.re);
    case Token::Literal:
      break;
  }
  return false;
}

// Longest candidate end for a variable starting at pos (the matchers above
// never accept text beyond it).
size_t maxEnd(const Token& t, std::string_view path, size_t pos) {
  size_t stop = std::string_view::npos;
  if (t.kind == Token::Segment) stop = path.find('/', pos);
  if (t.kind == Token::Any || t.kind == Token::NonEmpty) stop = path.find('\n', pos);
  return stop == std::string_view::npos ? path.size() : stop;
}

// Greedy, leftmost-first matching: each variable takes the longest text that
// lets the rest of the template match, like ".+" in a backtracking engine.
bool matchFrom(const std::vector<Token>& tokens, size_t ti, std::string_view path, size_t pos,
               std::vector<std::string_view>& caps) {
  if (ti == tokens.size()) return pos == path.size();
  const Token& t = tokens[ti];
  if (t.kind == Token::Literal) {
    if (path.substr(pos, t.text.size()) != t.text) return false;
    return matchFrom(tokens, ti + 1, path, pos + t.text.size(), caps);
  }
  const Token* next = ti + 1 < tokens.size() ? &tokens[ti + 1] : nullptr;
  for (size_t end = maxEnd(t, path, pos) + 1; end-- > pos;) {
    if (next == nullptr && end != path.size()) return false;
    if (next && next->kind == Token::Literal && path.substr(end, next->text.size()) != next->text) continue;
    std::string_view cand = path.substr(pos, end - pos);
    if (!tokenAccepts(t, cand)) continue;
    caps.push_back(cand);
    if (matchFrom(tokens, ti + 1, path, end, caps)) return true;
    caps.pop_back();
  }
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
    std::vector<std::string_view> caps;
    for (const Route& route : routes) {
      caps.clear();
      if (!matchFrom(route.tokens, 0, r.path, 0, caps)) continue;
      if (!route.methods.empty() &&
          std::find(route.methods.begin(), route.methods.end(), r.method) == route.methods.end()) {
        methodMismatch = true;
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
