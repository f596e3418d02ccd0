// /metrics on the server binary: the counters after a few requests, the
// exposition format as a scraper reads it, and the three access settings.
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "base/strings.h"
#include "integration/hub_fixture.h"

namespace {

using hubtest::Answer;

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// A parsed exposition; every rule of the text format a scraper relies on is
// checked while parsing (a failed check is a test failure).
struct Exposition {
  std::map<std::string, std::string> types;  // family -> TYPE
  std::vector<Sample> samples;

  // The value of the sample with this name and exactly these labels; -1
  // when there is none.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples)
      if (s.name == name && s.labels == labels) return s.value;
    return -1;
  }
  // The sum over every sample of the name.
  double total(const std::string& name) const {
    double t = 0;
    for (const auto& s : samples)
      if (s.name == name) t += s.value;
    return t;
  }
};

Exposition parse(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kSample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$)");
  static const std::regex kLabel(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  Exposition e;
  std::map<std::string, bool> helped;
  std::istringstream in(text);
  std::string line;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line ends with a newline";
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      auto parts = base::split(line.substr(7), ' ');
      EXPECT_TRUE(std::regex_match(parts[0], kName)) << line;
      if (line[2] == 'H') {
        helped[parts[0]] = true;
      } else {
        EXPECT_TRUE(helped[parts[0]]) << "HELP before TYPE: " << line;
        EXPECT_EQ(parts.size(), 2u) << line;
        EXPECT_TRUE(parts[1] == "counter" || parts[1] == "gauge" || parts[1] == "histogram") << line;
        EXPECT_FALSE(e.types.count(parts[0])) << "one TYPE per family: " << line;
        e.types[parts[0]] = parts.size() > 1 ? parts[1] : "";
      }
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    Sample s;
    s.name = m[1];
    std::string labels = m[3];
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), kLabel); it != std::sregex_iterator(); ++it)
      s.labels[(*it)[1]] = (*it)[2];
    s.value = m[4] == "+Inf" ? INFINITY : std::stod(m[4]);
    // The sample belongs to a family declared before it.
    std::string family = s.name;
    for (std::string suffix : {"_bucket", "_sum", "_count"})
      if (!e.types.count(family) && family.ends_with(suffix) && e.types.count(family.substr(0, family.size() - suffix.size())))
        family = family.substr(0, family.size() - suffix.size());
    EXPECT_TRUE(e.types.count(family)) << "sample without TYPE: " << line;
    e.samples.push_back(std::move(s));
  }
  // Histograms: buckets cumulative, ending in +Inf equal to _count.
  for (const auto& [family, type] : e.types) {
    if (type != "histogram") continue;
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
    for (const auto& s : e.samples) {
      if (s.name != family + "_bucket") continue;
      auto labels = s.labels;
      EXPECT_TRUE(labels.count("le")) << family;
      double le = labels["le"] == "+Inf" ? INFINITY : std::stod(labels["le"]);
      labels.erase("le");
      series[labels].push_back({le, s.value});
    }
    EXPECT_FALSE(series.empty()) << family;
    for (const auto& [labels, buckets] : series) {
      for (size_t i = 1; i < buckets.size(); ++i) {
        EXPECT_LT(buckets[i - 1].first, buckets[i].first) << family << ": bounds in order";
        EXPECT_LE(buckets[i - 1].second, buckets[i].second) << family << ": cumulative";
      }
      EXPECT_TRUE(std::isinf(buckets.back().first)) << family << ": last bucket is +Inf";
      EXPECT_EQ(buckets.back().second, e.value(family + "_count", labels)) << family << ": +Inf equals _count";
      EXPECT_GE(e.value(family + "_sum", labels), 0) << family;
    }
  }
  return e;
}

class Metrics : public hubtest::HubServerTest {};

TEST_F(Metrics, CountsRequestsStoreAndMirrorInTheTextFormat) {
  auto& repo = hub().addModel("acme/demo").file("a.txt", "hello");
  startServer();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call("GET", "/api/whoami-v2").status, 200);
  ASSERT_EQ(call("GET", "/api/whoami-v2", "", {}, false).status, 401);
  ASSERT_EQ(call("GET", "/nosuch").status, 404);
  // A mirrored file not in the bucket yet: redirected upstream, copied in
  // the background.
  ASSERT_EQ(call("GET", "/acme/demo/resolve/main/a.txt").status, 302);
  ASSERT_TRUE(eventually([&] { return exists("models/acme/demo/" + repo.sha() + "/a.txt"); }));

  // The copy lets go of its file just after storing it.
  Answer a;
  Exposition e;
  ASSERT_TRUE(eventually([&] {
    a = call("GET", "/metrics");
    e = parse(a.body);
    return a.status == 200 && e.value("tessary_mirror_copies_running") == 0;
  })) << a.status << " " << a.body;
  EXPECT_EQ(a.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u) << a.header("Content-Type");

  using L = std::map<std::string, std::string>;
  EXPECT_EQ(e.value("tessary_http_requests_total", L{{"route", "handlerWhoAmI"}, {"status", "200"}}), 3);
  EXPECT_EQ(e.value("tessary_http_requests_total", L{{"route", "handlerWhoAmI"}, {"status", "401"}}), 1);
  EXPECT_EQ(e.value("tessary_http_requests_total", L{{"route", "handlerResolve"}, {"status", "302"}}), 1);
  EXPECT_EQ(e.value("tessary_http_requests_total", L{{"route", "unmatched"}, {"status", "404"}}), 1);
  EXPECT_EQ(e.value("tessary_http_request_duration_seconds_count", L{{"route", "handlerWhoAmI"}}), 4);
  // Route names, never paths.
  for (const auto& s : e.samples)
    if (s.labels.count("route")) {
      EXPECT_EQ(s.labels.at("route").find('/'), std::string::npos) << s.labels.at("route");
    }
  EXPECT_EQ(e.types["tessary_http_requests_total"], "counter");
  EXPECT_EQ(e.types["tessary_http_request_duration_seconds"], "histogram");

  EXPECT_GT(e.total("tessary_store_requests_total"), 0);
  EXPECT_GE(e.value("tessary_store_requests_total", L{{"method", "PUT"}}), 1);  // the token list, the copy
  EXPECT_GE(e.total("tessary_upstream_requests_total"), 2);  // revision info and the file
  EXPECT_EQ(e.value("tessary_mirror_copied_bytes_total"), 5);
  EXPECT_EQ(e.value("tessary_tokens"), 1);
}

// TESSARY_METRICS: open needs nothing, token (the default) a listed token,
// off has no such route.
TEST_F(Metrics, AccessSetting) {
  struct Case {
    std::string setting;
    int withoutToken;
    int withToken;
  };
  for (const Case& c : {Case{"", 401, 200}, Case{"token", 401, 200}, Case{"open", 200, 200}, Case{"off", 404, 404}}) {
    std::map<std::string, std::string> env;
    if (!c.setting.empty()) env["TESSARY_METRICS"] = c.setting;
    startServer(env);
    EXPECT_EQ(call("GET", "/metrics", "", {}, false).status, c.withoutToken) << c.setting;
    EXPECT_EQ(call("GET", "/metrics").status, c.withToken) << c.setting;
    base::Headers bad;
    bad.set("Authorization", "Bearer not-a-token");
    EXPECT_EQ(call("GET", "/metrics", "", bad).status, c.setting == "open" ? 200 : c.withoutToken) << c.setting;
  }
}

}  // namespace
