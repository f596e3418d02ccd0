// The .env file reader: KEY=VALUE (or KEY: VALUE) lines with an optional
// "export " prefix, comments, single-quoted literal values, double-quoted
// values with escapes, and $NAME / ${NAME} references in unquoted and
// double-quoted values.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "env/env.h"

namespace env {

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the text in one forward pass. pos_ is the shared cursor, and values_ holds what has been
// parsed so far, for references in later values. s_ is only a view, so the text must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Error parse(std::vector<std::pair<std::string, std::string>>& out) {
    for (;;) {
      skipBlankLinesAndComments();
      if (pos_ >= s_.size()) return {};
      std::string key, value;
      if (auto e = parseKey(key)) return e;
      if (auto e = parseValue(value)) return e;
      out.emplace_back(key, value);
      // Stored after its value was expanded, so a key that refers to itself sees its earlier value
      // or the environment's.
      values_[key] = value;
    }
  }

 private:
  base::Error fail(const std::string& what) const {
    return base::Errorf("line " + std::to_string(line()) + ": " + what);
  }
  int line() const {
    int n = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
      if (s_[i] == '\n') ++n;
    return n;
  }

  void skipBlankLinesAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skipToLineEnd();
      } else {
        return;
      }
    }
  }
  void skipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }

  base::Error parseKey(std::string& key) {
    // Only a prefix when a blank follows, so "export=1" and "exported=1" are plain keys.
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && isBlank(s_[pos_ + 6])) {
      pos_ += 6;
      while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && isKeyChar(s_[pos_])) ++pos_;
    key = std::string(s_.substr(start, pos_ - start));
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    if (key.empty() || pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':'))
      return fail("expected KEY=VALUE");
    // Newlines are not skipped after the separator, so "A=" at a line's end is an empty value and
    // the next line stays its own.
    ++pos_;
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    return {};
  }

  base::Error parseValue(std::string& value) {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char quote = s_[pos_++];
      std::string raw;
      bool closed = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_++];
        // Keeps the pair unresolved so that \" does not close the value; expand turns it into the
        // character later.
        if (quote == '"' && c == '\\' && pos_ < s_.size()) {
          raw += c;
          raw += s_[pos_++];
          continue;
        }
        if (c == quote) {
          closed = true;
          break;
        }
        raw += c;
      }
      if (!closed) return fail("unterminated quoted value");
      // The rest of the line may only hold a comment.
      skipToLineEnd();
      value = quote == '\'' ? raw : expand(raw, /*escapes=*/true);
      return {};
    }
    size_t start = pos_;
    skipToLineEnd();
    std::string_view raw = s_.substr(start, pos_ - start);
    // " #" starts a comment in an unquoted value.
    for (size_t i = 0; i < raw.size(); ++i) {
      // "a#b" stays whole, while "a #b" is cut to "a " and then trimmed, which also removes the
      // '\r' of a CRLF line.
      if (raw[i] == '#' && (i == 0 || isBlank(raw[i - 1]))) {
        raw = raw.substr(0, i);
        break;
      }
    }
    value = expand(base::trimSpace(raw), /*escapes=*/false);
    return {};
  }

  // Resolves escapes (double quotes only) and variable references.
  std::string expand(std::string_view raw, bool escapes) const {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Outside double quotes only \$ is an escape, so a path such as C:\new keeps its backslash.
      if (c == '\\' && i + 1 < raw.size() && (escapes || raw[i + 1] == '$')) {
        char n = raw[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += n; break;  // \" \\ \' \$ and any other character as itself
        }
        continue;
      }
      if (c == '$' && i + 1 < raw.size()) {
        size_t j = i + 1;
        bool braced = raw[j] == '{';
        if (braced) ++j;
        size_t nameStart = j;
        while (j < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[j])) || raw[j] == '_')) ++j;
        if (j > nameStart && (!braced || (j < raw.size() && raw[j] == '}'))) {
          // The text found is appended without another scan, so a '$' inside it stays literal.
          out += lookup(std::string(raw.substr(nameStart, j - nameStart)));
          // Leaves i on the last character used, as the loop adds one: in "$AB/c", j = 3 and i =
          // 2, so '/' comes next.
          i = braced ? j : j - 1;
          continue;
        }
      }
      // An unfinished reference such as "${A" also lands here, and its '$' is kept.
      out += c;
    }
    return out;
  }

  // Earlier values of the file, then the environment.
  std::string lookup(const std::string& name) const {
    auto it = values_.find(name);
    if (it != values_.end()) return it->second;
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::map<std::string, std::string> values_;
};

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace

// Parses the whole file before setting anything, so a syntax error leaves the environment
// unchanged. setenv changes the whole process, so no other thread may be reading the environment
// meanwhile.
base::Error LoadDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open " + path + ": " + errnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Errorf("read " + path + ": " + errnoText(errno));
  std::string text = buf.str();

  std::vector<std::pair<std::string, std::string>> entries;
  if (auto e = Parser(text).parse(entries)) return base::Errorf(path + ": " + e.text());

  // Later lines win within the file; the environment wins over the file.
  std::map<std::string, std::string> last;
  for (auto& [k, v] : entries) last[k] = v;
  // Walks in file order and sets each key at most once: A=1, B=2, A=3 sets A to 3, then B to 2,
  // and skips the second A.
  for (const auto& [k, v] : entries) {
    auto it = last.find(k);
    if (it == last.end()) continue;  // already applied
    // A variable that is set but empty also counts as set and stays.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), it->second.c_str(), 0);
    last.erase(it);
  }
  return {};
}

}  // namespace env
