// Helpers of the mirror tests: the server binary against the real store and
// the fake upstream hub, with named tokens (access fixture), waiting for
// copies, and reading the fake's record of what reached it.
#pragma once

#include <string>
#include <vector>

#include "integration/access/fixture.h"

namespace mirrortest {

using hubtest::Answer;
using testsupport::FileFaults;
using testsupport::HubCall;

constexpr int64_t kMiB = 1 << 20;

class MirrorServerTest : public accesstest::AccessTest {
 protected:
  std::string storeURL() const { return "http://" + env_.host + "/"; }

  // Waits for the copy of a file (a key relative to the prefix).
  bool copied(const std::string& key) {
    return eventually([&] { return exists(key); }, std::chrono::seconds(60));
  }
  std::string storedSha256(const std::string& key) {
    auto bytes = getObject(key);
    return bytes ? base::sha256Hex(*bytes) : "";
  }
  // The key of a mirrored model's file under the fake's commit of main.
  std::string fileKey(const std::string& id, const std::string& path) {
    return "models/" + id + "/" + hub().repo("models", id)->sha() + "/" + path;
  }

  // The Authorization values that reached the fake, hub and CDN apart.
  std::vector<std::string> authorizations(const std::string& server) {
    std::vector<std::string> out;
    for (const auto& r : hub().requests())
      if (r.server == server) out.push_back(r.headers.get("Authorization"));
    return out;
  }

  // A value of a /metrics series ("name{labels}" as printed), -1 when absent.
  double metric(const std::string& series) {
    auto a = call("GET", "/metrics");
    for (const auto& line : base::split(a.body, '\n'))
      if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    return -1;
  }
  // The sum of every series of a metric name.
  double metricSum(const std::string& name) {
    auto a = call("GET", "/metrics");
    double sum = 0;
    bool seen = false;
    for (const auto& line : base::split(a.body, '\n')) {
      if (!line.starts_with(name)) continue;
      auto rest = std::string_view(line).substr(name.size());
      if (!rest.empty() && rest[0] != ' ' && rest[0] != '{') continue;
      sum += std::stod(line.substr(line.rfind(' ') + 1));
      seen = true;
    }
    return seen ? sum : -1;
  }
};

}  // namespace mirrortest
