// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

std::string hexEncode(std::string_view bytes);  // lower case
std::string base64Encode(std::string_view bytes);
bool base64Decode(std::string_view text, std::string& out);
std::string base64UrlEncode(std::string_view bytes);  // no padding
bool base64UrlDecode(std::string_view text, std::string& out);

// Percent-decoding of a URL path or query component; false on a bad escape.
// With plusAsSpace, "+" decodes to a blank (query form).
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace = false);

// Percent-encodes every byte except ASCII letters, digits and the
// characters in `keep` (upper-case hex digits).
std::string percentEncode(std::string_view in, std::string_view keep);

bool isValidUtf8(std::string_view s);

// Escapes text for logs and messages: '"' and '\\' get a backslash; \\a \\b
// \\t \\n \\v \\f \\r; other controls and bytes that are not valid UTF-8 as
// \\xNN; other non-printable characters as \\uNNNN or \\UNNNNNNNN; the rest
// as is.
std::string escapeText(std::string_view s);
// escapeText in double quotes.
std::string quote(std::string_view s);
// A byte count or other non-negative decimal number that is the whole of
// text; nullopt for anything else (empty, a sign, spaces, overflow).
std::optional<int64_t> parseCount(std::string_view text);
// s without one pair of double quotes around it (an ETag as sent), else s.
std::string_view unquote(std::string_view s);

// Rewrites JSON text so that it is safe inside HTML and JavaScript: "<", ">"
// and "&" become \u003c, \u003e and \u0026, and the line and paragraph
// separators U+2028 and U+2029 become \u2028 and \u2029. None of them can
// occur outside a string in JSON, so the whole text is rewritten. Every JSON
// text the system sends or stores passes through it.
std::string escapeJSONForHTML(std::string_view json);

}  // namespace base
