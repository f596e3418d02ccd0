// Serialised forms of the token list: the YAML file config/tokens.yaml and
// the JSON answers of the admin and whoami endpoints.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "entities/tokens.h"

namespace entities {

// The created time as written in YAML and JSON: RFC 3339 in local time with
// up to nine fractional digits; the zero time is "0001-01-01T00:00:00Z".
std::string formatTokenTime(base::TimePoint t);

// The token file: a block sequence, one mapping per entry with the keys
// token, info (access_key, created_at, active, and for named tokens name,
// role, namespaces) in that order, two-space indentation, a final newline;
// "[]\n" for an empty list. A default token's entry has only the first
// three info keys, as files of earlier versions do. Strings that would
// read back as another type (numbers, booleans, null, timestamps) are
// double-quoted.
base::Result<std::string> tokensToYAML(const std::vector<TokenEntry>& entries);
// Parses the token file. An empty document is an empty list; missing keys
// keep their zero values (an entry without "active" is inactive, one
// without "role" a write token, one without "namespaces" unlimited);
// unknown keys are ignored. Any other shape is an error.
base::Result<std::vector<TokenEntry>> tokensFromYAML(std::string_view text);

// {"token":..., "info":{"access_key":..., "created_at":..., "active":...}},
// for a named token with "name", "role" and "namespaces" after "active".
nlohmann::ordered_json toJSON(const TokenEntry& e);
// An entry as the token list shows it, without its value:
// {"name", "default", "role", "namespaces", "access_key", "created_at"};
// the default token goes by its account's access key.
nlohmann::ordered_json toListedJSON(const TokenEntry& e);
// The whoami answer.
nlohmann::ordered_json toJSON(const TokenInfo& i);
// The whoami answer for a token list entry: its account, under the account's
// opaque id (credentials::opaqueID), with the owners a write token limited
// to some is held to as organisations, each with its id from `ownerID`.
TokenInfo tokenInfoFor(const TokenEntry& e, std::string accountID,
                       const std::function<std::string(std::string_view)>& ownerID);

}  // namespace entities
