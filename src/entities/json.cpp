#include "entities/json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace entities {

BASE_DEFINE_ERROR(errTooDeep, "json: nested too deeply", base::Code::kInvalidArgument)

void appendString(std::string& out, std::string_view s) {
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  out += s;
  out.push_back('"');
}

base::Result<std::string> marshal(const nlohmann::ordered_json& value) {
  try {
    return base::escapeJSONForHTML(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf(std::string("json: ") + e.what(), base::Code::kInternal));
  }
}

namespace {

// Builds a document from the parser's events as nlohmann's own parser does
// (a later member of an object with the same key wins), refusing the first
// array or object that opens beyond the bound: the parser stops there, so a
// deep document costs no more than its text.
class BoundedBuilder {
 public:
  using json = nlohmann::json;

  BoundedBuilder(json& root, size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = e.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  // Places a value where the parser is: the root, the next element of an
  // array, or the member whose key came last.
  template <class V>
  json* place(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(json(std::forward<V>(v)));
      return &parent.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t kind) {
    if (open_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  const size_t maxDepth_;
  std::vector<json*> open_;  // the arrays and objects being filled, outermost first
  json* member_ = nullptr;
  bool tooDeep_ = false;
  std::string error_;
};

}  // namespace

base::Result<nlohmann::json> unmarshal(std::string_view text, size_t maxDepth) {
  nlohmann::json doc;
  BoundedBuilder builder(doc, maxDepth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf(e.what(), base::Code::kInvalidArgument));
  }
  if (builder.tooDeep())
    return base::Fail(base::Wrap(errTooDeep(), base::Errorf("more than " + std::to_string(maxDepth) +
                                                            " levels of arrays and objects")));
  if (!ok) return base::Fail(base::Errorf(builder.error().empty() ? "json: not a JSON text" : builder.error(),
                                          base::Code::kInvalidArgument));
  return doc;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the string token that opens at t[i] ('"').
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    // The byte after a backslash is skipped, so the inner quote of "a\"b" does not close the
    // string.
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

// The end of the value that begins at t[i]. The text is known to be valid
// JSON, so brackets only need counting outside strings.
size_t valueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      if (t[i] == '"') {
        // Strings are jumped whole, so brackets inside them do not count; the 1 taken off is added
        // back by the loop.
        i = stringEnd(t, i) - 1;
      } else if (t[i] == '{' || t[i] == '[') {
        ++depth;
      } else if (t[i] == '}' || t[i] == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) ++i;
  return i;
}

}  // namespace

base::Result<std::string> setTopLevelMember(std::string_view text, std::string_view key,
                                            const nlohmann::ordered_json& value) {
  auto invalid = [](std::string why) { return base::Fail(base::Errorf("json: " + why, base::Code::kInvalidArgument)); };
  if (!nlohmann::json::accept(text)) return invalid("not a JSON text");
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return invalid("not a JSON object");
  auto keyText = marshal(nlohmann::ordered_json(std::string(key)));
  auto valueText = marshal(value);
  if (!keyText) return base::Fail(keyText.error());
  if (!valueText) return base::Fail(valueText.error());

  // Value ranges of the members with the key, and where the last member ends.
  std::vector<std::pair<size_t, size_t>> matches;
  // Just past '{', which is where the new member goes when the object has none.
  size_t lastEnd = i + 1;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = stringEnd(text, i);
    bool same = false;
    try {
      same = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>() == key;
    } catch (const nlohmann::json::exception&) {
      return invalid("bad member name");
    }
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past ':'
    const size_t end = valueEnd(text, i);
    if (same) matches.emplace_back(i, end);
    lastEnd = end;
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }

  std::string out;
  out.reserve(text.size() + keyText->size() + valueText->size() + 2);
  if (matches.empty()) {
    // lastEnd has moved unless there were no members. Adding b = 2 to {"a":1 } finds lastEnd 6 and
    // gives {"a":1,"b":2 }, while { } becomes {"b":2 } without a comma.
    const bool empty = lastEnd == skipSpace(text, 0) + 1;
    out.append(text.substr(0, lastEnd));
    if (!empty) out.push_back(',');
    out.append(*keyText).push_back(':');
    out.append(*valueText);
    out.append(text.substr(lastEnd));
    return out;
  }
  size_t from = 0;
  // The ranges were collected left to right and do not overlap, so copying the gaps between them
  // keeps the other bytes.
  for (auto [begin, end] : matches) {
    out.append(text.substr(from, begin - from));
    out.append(*valueText);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace entities
