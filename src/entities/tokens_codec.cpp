/*
 * Converts the token list between memory and its YAML file, and builds the JSON answers made from
 * its entries. Reading goes from the parsed document through one function per entry, which hands
 * each field to a small typed parser; writing quotes strings where needed so that they come back
 * as the same strings. The YAML and JSON forms share one time format. Exceptions from yaml-cpp are
 * caught in the two public YAML functions and become error results, so the helpers need no
 * handlers of their own.
 */
#include "entities/tokens_codec.h"

#include <nlohmann/json.hpp>

#include <yaml-cpp/yaml.h>

#include <regex>

namespace entities {

namespace {

// Stands for a default TimePoint in both directions. Year 1 lies outside the range parseTokenTime
// accepts, so this text has to be recognised before the year is checked.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// True when a plain scalar with this text would be read back as something
// other than a string (null, boolean, number, timestamp), so it must be
// quoted to stay a string for every YAML reader of the file.
bool resolvesToNonString(const std::string& s) {
  // An empty plain scalar reads back as null.
  if (s.empty()) return true;
  static const char* const kWords[] = {
      "~",    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",     "Y",
      "yes",  "Yes",  "YES",  "n",    "N",    "no",   "No",   "NO",    "on",    "On",    "ON",    "off",
      "Off",  "OFF",  ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
      ".NaN", ".NAN"};
  for (const char* w : kWords)
    if (s == w) return true;
  char c = s[0];
  // Every number or timestamp form below starts with a sign, a dot or a digit, so other strings
  // skip the regular expressions.
  if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return false;
  // Three forms: integers, with or without a base prefix ("0x1F", "10_000"); decimals with an
  // optional exponent ("1e5", ".5"); and base-60 numbers ("12:30:45"). The whole string must
  // match, so "123abc" stays plain.
  static const std::regex kNumber(
      R"([-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)|)"
      R"([-+]?(\.[0-9_]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|)"
      R"([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  // Anything may follow the date after a T or a space, so "2024-01-05 note" is quoted too. The
  // extra quotes do not change the value read back.
  static const std::regex kTimestamp(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?)");
  return std::regex_match(s, kNumber) || std::regex_match(s, kTimestamp);
}

void emitString(YAML::Emitter& out, const std::string& s) {
  // The manipulator holds for the next scalar only, so it must come directly before the string.
  if (resolvesToNonString(s)) out << YAML::DoubleQuoted;
  out << s;
}

base::Error yamlError(const std::string& what) { return base::Errorf("yaml: " + what); }

base::Result<std::string> scalarString(const YAML::Node& n, const char* key) {
  // A missing key and an explicit null both give the empty string.
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return base::Fail(yamlError(std::string("cannot decode ") + key + " as a string"));
  // The scalar's text is returned whatever type it looks like: an unquoted 123 comes back as
  // "123".
  return n.Scalar();
}

base::Result<base::TimePoint> parseTokenTime(const YAML::Node& n) {
  if (!n || n.IsNull()) return base::TimePoint{};
  if (!n.IsScalar()) return base::Fail(yamlError("cannot decode created_at as a time"));
  const std::string& s = n.Scalar();
  if (s == kZeroTime) return base::TimePoint{};
  // The clock covers the years 1678 to 2261; other years cannot be held.
  if (s.size() >= 4) {
    // atoi gives 0 for text that does not start with digits, so "soon" is reported as out of
    // range; text under four characters goes straight to the parser.
    int year = std::atoi(s.substr(0, 4).c_str());
    if (year < 1678 || year > 2261)
      return base::Fail(yamlError("created_at out of range: " + s));
  }
  auto t = base::parseRFC3339(s);
  if (!t) return base::Fail(yamlError("cannot parse created_at: " + s));
  return *t;
}

// Absent or null means inactive, and TokenIndex leaves such entries out. The yaml-cpp conversion
// also takes words such as "yes" and "off", but not 1 or 0.
base::Result<bool> parseActive(const YAML::Node& n) {
  if (!n || n.IsNull()) return false;
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v))
    return base::Fail(yamlError("cannot decode active as a boolean"));
  return v;
}

base::Result<std::vector<std::string>> parseNamespaces(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return base::Fail(yamlError("cannot decode namespaces as a list"));
  for (const auto& item : n) {
    // A null item is not a scalar and fails the whole list. Skipping it could leave the list
    // empty, which stands for every owner.
    if (!item.IsScalar()) return base::Fail(yamlError("cannot decode a namespace as a string"));
    out.push_back(item.Scalar());
  }
  return out;
}

base::Result<TokenEntry> entryFromNode(const YAML::Node& n) {
  TokenEntry e;
  // A null list item becomes an empty, inactive entry, not an error.
  if (n.IsNull()) return e;
  if (!n.IsMap()) return base::Fail(yamlError("cannot decode a token entry from a non-mapping"));
  auto token = scalarString(n["token"], "token");
  if (!token) return base::Fail(token.error());
  e.Token = *token;
  YAML::Node info = n["info"];
  // Without info the entry keeps its token value but stays inactive.
  if (!info || info.IsNull()) return e;
  if (!info.IsMap()) return base::Fail(yamlError("cannot decode info from a non-mapping"));
  auto ak = scalarString(info["access_key"], "access_key");
  if (!ak) return base::Fail(ak.error());
  auto created = parseTokenTime(info["created_at"]);
  if (!created) return base::Fail(created.error());
  auto active = parseActive(info["active"]);
  if (!active) return base::Fail(active.error());
  auto name = scalarString(info["name"], "name");
  if (!name) return base::Fail(name.error());
  auto role = scalarString(info["role"], "role");
  if (!role) return base::Fail(role.error());
  auto namespaces = parseNamespaces(info["namespaces"]);
  if (!namespaces) return base::Fail(namespaces.error());
  e.Info.AccessKey = *ak;
  e.Info.CreatedAt = *created;
  e.Info.Active = *active;
  e.Info.Name = std::move(*name);
  e.Info.Role = std::move(*role);
  e.Info.Namespaces = std::move(*namespaces);
  return e;
}

}  // namespace

std::string formatTokenTime(base::TimePoint t) {
  // A default TimePoint means that no time is known, so a real time equal to it would also be
  // written as the zero time.
  if (t == base::TimePoint{}) return kZeroTime;
  return base::formatRFC3339Nano(t);
}

base::Result<std::string> tokensToYAML(const std::vector<TokenEntry>& entries) {
  if (entries.empty()) return std::string("[]\n");
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    out << YAML::BeginSeq;
    for (const auto& e : entries) {
      out << YAML::BeginMap;
      out << YAML::Key << "token" << YAML::Value;
      emitString(out, e.Token);
      out << YAML::Key << "info" << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "access_key" << YAML::Value;
      emitString(out, e.Info.AccessKey);
      // Does not go through emitString: the value is a time, and stays a plain scalar.
      out << YAML::Key << "created_at" << YAML::Value << formatTokenTime(e.Info.CreatedAt);
      out << YAML::Key << "active" << YAML::Value << YAML::TrueFalseBool << YAML::LowerCase << e.Info.Active;
      // Default tokens keep the form of earlier versions, which still read
      // such a file.
      if (!e.Info.Name.empty()) {
        out << YAML::Key << "name" << YAML::Value;
        emitString(out, e.Info.Name);
      }
      // An empty role is left out and not written as "write", so the entry reads back unchanged;
      // role() supplies the default.
      if (!e.Info.Role.empty()) {
        out << YAML::Key << "role" << YAML::Value;
        emitString(out, e.Info.Role);
      }
      // Leaving out an empty list loses nothing, as a missing key reads back as an empty list.
      if (!e.Info.Namespaces.empty()) {
        out << YAML::Key << "namespaces" << YAML::Value << YAML::BeginSeq;
        for (const auto& ns : e.Info.Namespaces) emitString(out, ns);
        out << YAML::EndSeq;
      }
      out << YAML::EndMap << YAML::EndMap;
    }
    out << YAML::EndSeq;
    // The emitter records misuse in its state, so its text may be incomplete unless good() holds.
    if (!out.good()) return base::Fail(yamlError(out.GetLastError()));
    std::string text = out.c_str();
    // The emitter does not end its output with a newline.
    text.push_back('\n');
    return text;
  } catch (const std::exception& ex) {
    return base::Fail(yamlError(ex.what()));
  }
}

base::Result<std::vector<TokenEntry>> tokensFromYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& ex) {
    return base::Fail(yamlError(ex.what()));
  }
  std::vector<TokenEntry> entries;
  // Loading empty text gives a null node, which counts as an empty list.
  if (!root || root.IsNull()) return entries;
  if (!root.IsSequence()) return base::Fail(yamlError("cannot decode the token list from a non-sequence"));
  try {
    // One bad entry fails the whole load. A shortened list, once written back, would drop tokens
    // from the file.
    for (const auto& item : root) {
      auto e = entryFromNode(item);
      if (!e) return base::Fail(e.error());
      entries.push_back(std::move(*e));
    }
  } catch (const std::exception& ex) {
    return base::Fail(yamlError(ex.what()));
  }
  return entries;
}

// Carries the token value itself, unlike toListedJSON. For a named token the role is the effective
// one, so an empty role appears as "write" here though the YAML file omits it.
nlohmann::ordered_json toJSON(const TokenEntry& e) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["access_key"] = e.Info.AccessKey;
  info["created_at"] = formatTokenTime(e.Info.CreatedAt);
  info["active"] = e.Info.Active;
  if (!e.Info.isDefault()) {
    info["name"] = e.Info.Name;
    info["role"] = std::string(e.Info.role());
    info["namespaces"] = e.Info.Namespaces;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["token"] = e.Token;
  j["info"] = std::move(info);
  return j;
}

nlohmann::ordered_json toListedJSON(const TokenEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = e.Info.displayName();
  // Tells a default token, listed under its access key, from a named token that happens to have
  // the same text as its name.
  j["default"] = e.Info.isDefault();
  j["role"] = std::string(e.Info.role());
  j["namespaces"] = e.Info.Namespaces;
  j["access_key"] = e.Info.AccessKey;
  j["created_at"] = formatTokenTime(e.Info.CreatedAt);
  return j;
}

nlohmann::ordered_json toJSON(const TokenInfo& i) {
  nlohmann::ordered_json at = nlohmann::ordered_json::object();
  at["displayName"] = i.Auth.Token.DisplayName;
  at["role"] = i.Auth.Token.Role;
  at["createdAt"] = formatTokenTime(i.Auth.Token.CreatedAt);
  nlohmann::ordered_json auth = nlohmann::ordered_json::object();
  auth["type"] = i.Auth.Type;
  auth["accessToken"] = std::move(at);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json orgs = nlohmann::ordered_json::array();
  // Each inner pair starts with a string, which makes nlohmann build an object and not a nested
  // array.
  for (const auto& o : i.Orgs)
    orgs.push_back({{"type", "org"}, {"id", o.ID}, {"name", o.Name}, {"fullname", o.Name}, {"roleInOrg", o.RoleInOrg}});
  j["type"] = i.Type;
  j["id"] = i.ID;
  j["name"] = i.Name;
  j["fullname"] = i.Name;
  j["orgs"] = std::move(orgs);
  j["auth"] = std::move(auth);
  return j;
}

// Calls ownerID once per namespace of a write token and not at all for other roles; an empty
// function would throw there. A write token limited to "a" and "b" yields two organisations, both
// with the role "write", while one without namespaces yields none.
TokenInfo tokenInfoFor(const TokenEntry& e, std::string accountID,
                       const std::function<std::string(std::string_view)>& ownerID) {
  TokenInfo i;
  i.Type = "user";
  i.ID = std::move(accountID);
  // The user is named by the account's access key, while the token's own name appears only as the
  // display name below.
  i.Name = e.Info.AccessKey;
  // An unlimited token writes every owner, and a read token none: neither
  // has organisations to name.
  if (e.Info.role() == kRoleWrite)
    for (const auto& owner : e.Info.Namespaces) i.Orgs.push_back({ownerID(owner), owner, std::string(kRoleWrite)});
  i.Auth.Type = "access_token";
  i.Auth.Token.DisplayName = e.Info.displayName();
  i.Auth.Token.Role = std::string(e.Info.role());
  i.Auth.Token.CreatedAt = e.Info.CreatedAt;
  return i;
}

}  // namespace entities
