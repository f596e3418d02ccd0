// One HTTP answer, read whole: what the fixtures hand their tests, whether
// the answer came over a connection (support/server_fixture.h) or from the
// router in this process (support/app/hub_app.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/headers.h"

namespace testsupport {

struct Answer {
  int status = 0;
  std::string body;
  base::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(std::string_view name) const { return headers.get(name); }
};

}  // namespace testsupport
