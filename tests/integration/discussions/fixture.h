// Helpers of the discussion and pull request tests, on top of the access
// fixture (named tokens; the server binary on loopback against the real
// store).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "integration/access/fixture.h"

namespace discussiontest {

using hubtest::Answer;

class DiscussionTest : public accesstest::AccessTest {
 protected:
  static std::string api(const std::string& id) { return "/api/models/" + id; }
  static std::string header(const std::string& summary, const std::string& description = "",
                            const std::string& parent = "") {
    nlohmann::json v = {{"summary", summary}, {"description", description}};
    if (!parent.empty()) v["parentCommit"] = parent;
    return nlohmann::json{{"key", "header"}, {"value", v}}.dump();
  }
  static std::string deleted(const std::string& path) {
    return nlohmann::json{{"key", "deletedFile"}, {"value", {{"path", path}}}}.dump();
  }
  // A commit of inline files as `tok` to a revision (sent escaped as the
  // clients send it), with a query ("create_pr=1").
  Answer commitAs(const std::string& tok, const std::string& id, const std::string& revision,
                  const std::vector<std::string>& lines, const std::string& query = "",
                  const std::string& summary = "a change") {
    std::string body = header(summary);
    for (const auto& l : lines) body += "\n" + l;
    return as(tok, "POST",
              api(id) + "/commit/" + base::percentEncode(revision, "-._~") + (query.empty() ? "" : "?" + query), body);
  }
  // The pull request a create_pr commit of one file opens; its number.
  uint64_t openPullRequest(const std::string& tok, const std::string& id, const std::vector<std::string>& lines,
                           const std::string& summary = "a proposal") {
    auto a = commitAs(tok, id, "main", lines, "create_pr=1", summary);
    EXPECT_EQ(a.status, 200) << a.body;
    const std::string ref = a.json().value("pullRequestRevision", "");
    EXPECT_TRUE(ref.starts_with("refs/pr/")) << a.body;
    return ref.starts_with("refs/pr/") ? std::stoull(ref.substr(8)) : 0;
  }
  std::string headOf(const std::string& id, const std::string& revision) {
    auto a = call("GET", api(id) + "/revision/" + base::percentEncode(revision, "-._~"));
    return a.status == 200 ? a.json().value("sha", "") : "<" + std::to_string(a.status) + ">";
  }
  nlohmann::json details(const std::string& id, uint64_t num, const std::string& tok = "") {
    auto a = tok.empty() ? call("GET", api(id) + "/discussions/" + std::to_string(num) + "?diff=1")
                         : as(tok, "GET", api(id) + "/discussions/" + std::to_string(num) + "?diff=1");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  Answer post(const std::string& tok, const std::string& id, const std::string& rest, const nlohmann::json& body) {
    return as(tok, "POST", api(id) + "/discussions" + rest, body.dump());
  }
  // The paths of a revision's tree, recursively.
  std::vector<std::string> paths(const std::string& id, const std::string& revision) {
    auto a = call("GET", api(id) + "/tree/" + base::percentEncode(revision, "-._~") + "?recursive=true");
    std::vector<std::string> out;
    for (const auto& e : a.json())
      if (e.value("type", "") == "file") out.push_back(e.value("path", ""));
    return out;
  }
};

}  // namespace discussiontest
