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

}  // namespace entities
