// Helpers of the upload tests: the steps of an upload as the Hub's clients
// send them (create, preupload, batch, single-part PUT, parts to presigned
// store URLs, completion, commit), on top of the Hub endpoint fixture.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "integration/hub_fixture.h"

namespace uploadtest {

using hubtest::Answer;

// A file to upload: repository path and content.
struct Content {
  std::string path;
  std::string bytes;
  std::string oid() const { return base::sha256Hex(bytes); }
  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
};

class UploadsTest : public hubtest::HubServerTest {
 protected:
  // Any method to an absolute URL (an href of a batch answer, a presigned
  // part URL), without the token unless given in `headers`.
  Answer send(const std::string& method, const std::string& url, const std::string& body = "",
              base::Headers headers = {}, long long contentLength = -2) {
    httpc::Request req;
    req.method = method;
    req.url = url;
    req.followRedirects = false;
    req.headers = std::move(headers);
    base::StringReader reader(body);
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body = &reader;
      req.contentLength = contentLength == -2 ? static_cast<long long>(body.size()) : contentLength;
    }
    auto resp = http_->roundTrip(std::move(req));
    EXPECT_TRUE(resp) << method << " " << url << ": " << (resp ? "" : resp.error().text());
    if (!resp) return {};
    Answer a;
    a.status = (*resp)->status;
    a.headers = (*resp)->headers;
    a.body = base::readAll((*resp)->body()).value_or("");
    return a;
  }

  Answer createRepo(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    auto slash = id.find('/');
    extra["organization"] = id.substr(0, slash);
    extra["name"] = id.substr(slash + 1);
    return callJSON("POST", "/api/repos/create", extra);
  }

  Answer preupload(const std::string& id, const std::vector<Content>& files, const std::string& rev = "main",
                   const std::string& type = "models") {
    nlohmann::json body = {{"files", nlohmann::json::array()}};
    for (const auto& f : files)
      body["files"].push_back({{"path", f.path}, {"size", f.size()}, {"sample", base::base64Encode(f.bytes.substr(0, 512))}});
    return callJSON("POST", "/api/" + type + "/" + id + "/preupload/" + rev, body);
  }

  // The batch request of the files; `repoPath` is the path the Git LFS
  // client addresses ("acme/demo" or "datasets/acme/demo").
  Answer batch(const std::string& repoPath, const std::vector<Content>& files, const std::string& ref = "main",
               const std::string& operation = "upload") {
    nlohmann::json body = {{"operation", operation},
                           {"transfers", {"basic", "multipart"}},
                           {"ref", {{"name", ref}}},
                           {"hash_algo", "sha_256"},
                           {"objects", nlohmann::json::array()}};
    for (const auto& f : files) body["objects"].push_back({{"oid", f.oid()}, {"size", f.size()}});
    return callJSON("POST", "/" + repoPath + ".git/info/lfs/objects/batch", body);
  }

  // The upload action of an object in a batch answer (null when none).
  static nlohmann::json actionOf(const Answer& batchAnswer, const std::string& oid) {
    const nlohmann::json doc = batchAnswer.json();
    for (const auto& o : doc["objects"])
      if (o["oid"] == oid && o.contains("actions") && o["actions"].contains("upload")) return o["actions"]["upload"];
    return nullptr;
  }

  // Puts the parts of a multipart action straight into the store in the
  // given order (part numbers from 1) and returns {partNumber, etag} of each.
  nlohmann::json putParts(const nlohmann::json& action, const std::string& bytes, std::vector<int> order) {
    const size_t chunk = std::stoul(action["header"]["chunk_size"].get<std::string>());
    nlohmann::json parts = nlohmann::json::array();
    for (int n : order) {
      char name[8];
      std::snprintf(name, sizeof name, "%05d", n);
      auto a = send("PUT", action["header"][name].get<std::string>(), bytes.substr((n - 1) * chunk, chunk));
      EXPECT_EQ(a.status, 200) << "part " << n << ": " << a.body;
      parts.push_back({{"partNumber", n}, {"etag", a.header("ETag")}});
    }
    return parts;
  }

  Answer complete(const nlohmann::json& action, const std::string& oid, const nlohmann::json& parts) {
    base::Headers h;
    h.set("Content-Type", "application/vnd.git-lfs+json");
    return send("POST", action["href"].get<std::string>(), nlohmann::json{{"oid", oid}, {"parts", parts}}.dump(), h);
  }

  // Uploads every file a batch answer asks for, the way the clients do.
  void uploadAll(const Answer& batchAnswer, const std::vector<Content>& files) {
    for (const auto& f : files) {
      auto action = actionOf(batchAnswer, f.oid());
      if (action.is_null()) continue;
      if (action["header"].contains("chunk_size")) {
        std::vector<int> order;
        for (auto& [k, v] : action["header"].items())
          if (k != "chunk_size") order.push_back(std::stoi(k));
        auto parts = putParts(action, f.bytes, order);
        auto done = complete(action, f.oid(), parts);
        ASSERT_EQ(done.status, 200) << f.path << ": " << done.body;
      } else {
        auto put = send("PUT", action["href"].get<std::string>(), f.bytes);
        ASSERT_EQ(put.status, 200) << f.path << ": " << put.body;
      }
    }
  }

  // The NDJSON commit of lfsFile lines for the files (no final line feed,
  // as the JavaScript client sends it).
  Answer commit(const std::string& id, const std::vector<Content>& files, const std::string& rev = "main",
                const std::string& type = "models") {
    std::string body = nlohmann::json{{"key", "header"}, {"value", {{"summary", "upload"}}}}.dump();
    for (const auto& f : files)
      body += "\n" + nlohmann::json{{"key", "lfsFile"},
                                    {"value", {{"path", f.path}, {"algo", "sha256"}, {"oid", f.oid()}, {"size", f.size()}}}}
                         .dump();
    return commitRaw(id, body, rev, type);
  }
  Answer commitRaw(const std::string& id, const std::string& body, const std::string& rev = "main",
                   const std::string& type = "models") {
    base::Headers h;
    h.set("Content-Type", "application/x-ndjson");
    return call("POST", "/api/" + type + "/" + id + "/commit/" + rev, body, h);
  }

  // The upload record of a revision, as stored (null when absent).
  nlohmann::json record(const std::string& id, const std::string& rev = "main", const std::string& type = "models") {
    auto bytes = getObject("metadata/upload/" + type + "/" + id + "/" + rev + ".json");
    return bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
  }
  nlohmann::json resourceInfo(const std::string& id, const std::string& rev = "main",
                              const std::string& type = "models") {
    auto bytes = getObject("metadata/" + type + "/" + id + "/" + rev + ".json");
    return bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
  }

  // The secret the server signs upload links with (derived from the
  // signing key it keeps in the bucket).
  std::string linkSecret() {
    auto priv = getObject("config/jwt-signing-key.pem");
    EXPECT_TRUE(priv);
    return base::hmacSha256(priv.value_or(""), "tessary upload links v1");
  }

  // Creates acme/demo, announces the files, runs the batch, uploads and
  // commits; returns the commit answer.
  Answer uploadFlow(const std::string& id, const std::vector<Content>& files) {
    EXPECT_EQ(createRepo(id).status, 200);
    EXPECT_EQ(preupload(id, files).status, 201);
    auto b = batch(id, files);
    EXPECT_EQ(b.status, 201) << b.body;
    uploadAll(b, files);
    return commit(id, files);
  }
};

}  // namespace uploadtest
