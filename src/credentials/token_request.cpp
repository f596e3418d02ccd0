/*
 * Checks the parts of a named-token request and parses its JSON body into a TokenRequest. Names
 * and namespaces go through one shared character check with different length limits, while a role
 * must equal one of two words. The parser checks each namespace as it reads it, but the name and
 * role only once the whole object is read. No state is kept, and the first failure ends the work.
 */
#include "credentials/token_request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "entities/json.h"

namespace credentials {

namespace {

// The ASCII ranges are spelled out so that the locale plays no part and a byte of a non-ASCII
// character, negative where char is signed, is simply false.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits, ".", "_", "-"; a letter or digit first; no "..".
base::Error checkIdentifier(std::string_view value, size_t maxLength, const char* what) {
  if (value.empty()) return base::Invalid(std::string("missing ") + what);
  // Tested before the messages that quote the value, so an overlong text is not echoed back.
  if (value.size() > maxLength)
    return base::Invalid(std::string(what) + " longer than " + std::to_string(maxLength) + " characters");
  if (!isAlnum(value.front()))
    return base::Invalid(std::string(what) + " " + base::quote(value) + " must begin with a letter or digit");
  for (char c : value)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-')
      return base::Invalid(std::string(what) + " " + base::quote(value) +
                           " may hold only letters, digits, \".\", \"_\" and \"-\"");
  // Single dots have passed the loop: "a.b" is accepted, "a..b" is not.
  if (value.find("..") != std::string_view::npos)
    return base::Invalid(std::string(what) + " " + base::quote(value) + " must not contain \"..\"");
  return {};
}

}  // namespace

base::Error validateTokenName(std::string_view name) { return checkIdentifier(name, kMaxTokenNameLength, "token name"); }

base::Error validateNamespace(std::string_view ns) { return checkIdentifier(ns, kMaxNamespaceLength, "namespace"); }

base::Error validateRole(std::string_view role) {
  if (role.empty()) return base::Invalid("missing role: \"read\" or \"write\"");
  if (role != "read" && role != "write")
    return base::Invalid("unknown role " + base::quote(role) + ": \"read\" or \"write\"");
  return {};
}

base::Result<TokenRequest> parseTokenRequest(std::string_view body) {
  auto parsed = entities::unmarshal(body);
  if (!parsed) {
    // Keeps its own identity so a caller can tell it from malformed JSON; other parse errors
    // become one general message.
    if (parsed.error().is(entities::errTooDeep())) return base::Fail(parsed.error());
    return base::Fail(base::Invalid("the body is not JSON"));
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return base::Fail(base::Invalid("the body is not a JSON object"));
  TokenRequest wanted;
  for (const auto& [key, value] : doc.items()) {
    if (key == "name" || key == "role") {
      if (!value.is_string()) return base::Fail(base::Invalid("\"" + key + "\" is not a string"));
      (key == "name" ? wanted.name : wanted.role) = value.get<std::string>();
    } else if (key == "namespaces") {
      // A null stops here, before the emptiness test.
      if (!value.is_array()) return base::Fail(base::Invalid("\"namespaces\" is not a list"));
      // An empty list (or null) would make a token of every owner: a script
      // that computed no owner must not get the widest token there is.
      if (value.empty())
        return base::Fail(base::Invalid("\"namespaces\" is empty; leave the member out for a token of every owner"));
      for (const auto& ns : value) {
        if (!ns.is_string()) return base::Fail(base::Invalid("a namespace is not a string"));
        std::string text = ns.get<std::string>();
        if (auto err = validateNamespace(text)) return base::Fail(err);
        // The comparison is exact: ["b", "a", "b"] gives b, a, while "A" and "a" both stay.
        if (std::find(wanted.namespaces.begin(), wanted.namespaces.end(), text) == wanted.namespaces.end())
          wanted.namespaces.push_back(std::move(text));
      }
      // Counted after repeats are dropped, so 150 entries with 100 distinct names pass.
      if (wanted.namespaces.size() > kMaxNamespaces)
        return base::Fail(base::Invalid("at most " + std::to_string(kMaxNamespaces) + " namespaces"));
    } else {
      return base::Fail(base::Invalid("unknown member " + base::quote(key) + " (name, role, namespaces)"));
    }
  }
  // A member absent from the body is still an empty string here, so it gets the same "missing"
  // error as an empty one.
  if (auto err = validateTokenName(wanted.name)) return base::Fail(err);
  if (auto err = validateRole(wanted.role)) return base::Fail(err);
  return wanted;
}

}  // namespace credentials
