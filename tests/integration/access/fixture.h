// Helpers of the access tests: named tokens made through the admin routes,
// and calls as a given token or as nobody, on top of the Hub endpoint
// fixture (the server binary on loopback against the real store).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/hub_fixture.h"

namespace accesstest {

using hubtest::Answer;

// A commit line of a small file sent inline.
inline std::string inlineFile(const std::string& path, const std::string& bytes) {
  return nlohmann::json{{"key", "file"},
                        {"value", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}}}}
      .dump();
}
// The body of a one-file commit.
inline std::string commitBody(const std::string& path, const std::string& bytes) {
  return nlohmann::json{{"key", "header"}, {"value", {{"summary", "a commit"}, {"description", ""}}}}.dump() + "\n" +
         inlineFile(path, bytes);
}

class AccessTest : public hubtest::HubServerTest {
 protected:
  // POST /admin/tokens as the store's administrator.
  Answer createNamed(const nlohmann::json& body) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    return call("POST", "/admin/tokens", body.dump(), std::move(h), false);
  }
  // A named token's value; a test failure when it cannot be made.
  std::string named(const std::string& name, const std::string& role, std::vector<std::string> namespaces = {}) {
    nlohmann::json body = {{"name", name}, {"role", role}};
    // Left out for every owner: an empty list is refused.
    if (!namespaces.empty()) body["namespaces"] = namespaces;
    auto a = createNamed(body);
    EXPECT_EQ(a.status, 201) << name << ": " << a.body;
    return a.json()["token"].get<std::string>();
  }

  // One request as `tok` ("" for a request without any Authorization).
  Answer as(const std::string& tok, const std::string& method, const std::string& path, const std::string& body = "") {
    return asAt(*server_, tok, method, path, body);
  }
  Answer asAt(const testsupport::ServerProcess& at, const std::string& tok, const std::string& method,
              const std::string& path, const std::string& body = "") {
    base::Headers h;
    if (!tok.empty()) h.set("Authorization", "Bearer " + tok);
    if (!body.empty() && body[0] == '{') h.set("Content-Type", "application/json");
    return callAt(at, method, path, body, std::move(h), false);
  }

  // Creates a repository with the default token, private or not, with one
  // small file on main.
  void makeRepo(const std::string& id, bool isPrivate) {
    const auto slash = id.find('/');
    auto made = callJSON("POST", "/api/repos/create",
                         {{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}, {"type", "model"},
                          {"private", isPrivate}});
    ASSERT_EQ(made.status, 200) << id << ": " << made.body;
    auto c = commit(id, {inlineFile("a.txt", "hello")});
    ASSERT_EQ(c.status, 200) << id << ": " << c.body;
  }

  // The ids GET /api/models lists to `tok`.
  std::vector<std::string> listedModels(const std::string& tok) {
    auto a = as(tok, "GET", "/api/models");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    for (const auto& e : a.json()) ids.push_back(e.value("id", ""));
    return ids;
  }
};

}  // namespace accesstest
