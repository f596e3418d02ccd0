#include "entities/json.h"

#include "base/strings.h"

namespace entities {

base::Result<std::string> marshal(const nlohmann::ordered_json& value) {
  try {
    return base::escapeJSONForHTML(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf(std::string("json: ") + e.what(), base::Code::kInternal));
  }
}

base::Result<nlohmann::json> unmarshal(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf(e.what(), base::Code::kInvalidArgument));
  }
}

}  // namespace entities
