#include "utils/http.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace utils {

namespace {

// "<", ">" and "&" become \u003c, \u003e and \u0026, and the line and
// paragraph separators U+2028 and U+2029 become \u2028 and \u2029, so the
// text is safe inside HTML and JavaScript. None of them can occur outside a
// string in JSON, so the whole text is rewritten.
std::string escapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void WriteJSONResponse(web::ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.header().set("Content-Type", "application/json");
  std::string text;
  try {
    // Invalid UTF-8 in strings is replaced with U+FFFD; other text is kept
    // as UTF-8.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    TLOG(std::string("internal error: ") + e.what());
    return;
  }
  text = escapeForHTML(text);
  text.push_back('\n');
  (void)w.write(text);
}

void WriteErrorResponse(web::ResponseWriter& w, const base::Error& err, int status) {
  std::string text = base::Text(err);
  TLOG(text);
  w.writeHeader(status);
  nlohmann::ordered_json body;
  body["code"] = status;
  body["error"] = text;
  WriteJSONResponse(w, body);
}

}  // namespace utils
