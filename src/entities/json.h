// The one JSON encoder of records the system stores or sends: compact text
// with HTML-safe escapes (base::escapeJSONForHTML), invalid UTF-8 replaced.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace entities {

base::Result<std::string> marshal(const nlohmann::ordered_json& value);

// Parses JSON text; the parser's message becomes the error's text.
base::Result<nlohmann::json> unmarshal(std::string_view text);

// Sets one top-level member of a JSON object text: the value of a member
// with that key is replaced (every one, should the text repeat the key), or
// the member is added at the end. Every other byte of the text stays as it
// was, so members this system does not know survive unchanged. An error
// (kInvalidArgument) when the text is not one JSON object.
base::Result<std::string> setTopLevelMember(std::string_view objectText, std::string_view key,
                                            const nlohmann::ordered_json& value);

}  // namespace entities
