// The one JSON encoder of records the system stores or sends: compact text
// with HTML-safe escapes (base::escapeJSONForHTML), invalid UTF-8 replaced.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace entities {

base::Result<std::string> marshal(const nlohmann::ordered_json& value);

// Appends s as a JSON string for text assembled by hand (long lists):
// compact, invalid UTF-8 replaced, without the HTML-safe escapes of
// marshal. Printable ASCII without quotes or backslashes, which paths and
// digests nearly always are, is the same text unescaped and goes in as it
// is: a document per entry cost a file list of 10,000 entries 11 ms, this 2.
void appendString(std::string& out, std::string_view s);

// How deeply arrays and objects may nest in a document this system reads
// (every request body and every stored document): far beyond any it writes
// or any client sends, and shallow enough that nothing which walks a
// document recursively (copies, comparisons, dumps) can exhaust a
// connection thread's stack. A line of 60,000 nested objects did.
inline constexpr size_t kMaxJSONDepth = 64;

// "json: nested too deeply" (kInvalidArgument).
const base::Error& errTooDeep();

// Parses JSON text; the parser's message becomes the error's text
// (kInvalidArgument). A document nested deeper than `maxDepth` is refused
// while it is read, before anything deeper is built (errTooDeep).
base::Result<nlohmann::json> unmarshal(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// Sets one top-level member of a JSON object text: the value of a member
// with that key is replaced (every one, should the text repeat the key), or
// the member is added at the end. Every other byte of the text stays as it
// was, so members this system does not know survive unchanged. An error
// (kInvalidArgument) when the text is not one JSON object.
base::Result<std::string> setTopLevelMember(std::string_view objectText, std::string_view key,
                                            const nlohmann::ordered_json& value);

// Reads one member of a decoded object into `out`; absent and null members
// leave `out` as it is. A value of the wrong kind is an error
// (kInvalidArgument). Integer members take integers, and floats only when
// they hold a whole number in range: converting any other float is
// undefined behaviour (measured: "size": 1e98 in a batch request).
template <class T>
base::Error takeMember(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto invalid = [key](const std::string& why) {
    return base::Errorf(std::string("json: cannot decode \"") + key + "\": " + why, base::Code::kInvalidArgument);
  };
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number_float()) {
      const double d = it->get<double>();
      // The bounds are powers of two, exact as doubles.
      constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
      constexpr double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d >= hi) return invalid("not a whole number in range");
      out = static_cast<T>(d);
      return {};
    }
  }
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  return {};
}

}  // namespace entities
