// Records of custom repositories written straight into the bucket, for the
// metadata, listing, refs and tree tests (the upload routes are tested on
// their own; these tests need only the records they leave behind).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commits/model.h"
#include "integration/hub_fixture.h"
#include "layout/keys.h"

namespace metatest {

struct FileEntry {
  std::string path;
  int64_t size = 0;
  bool ignored = false;
};

class MetadataTest : public hubtest::HubServerTest {
 protected:
  // metadata/repo/<id>.json: the record that makes an id custom.
  void createRepo(const std::string& id) { putObject("metadata/repo/" + id + ".json", R"({"id":")" + id + R"(","private":false})"); }

  // metadata/upload/<type>/<id>/<revision>.json with the commit and files
  // (oid "oid:<path>").
  void putUploadRecord(const std::string& type, const std::string& id, const std::string& revision,
                       const std::string& commit, const std::vector<FileEntry>& files) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : files)
      list.push_back({{"uploadMode", "regular"},
                      {"path", f.path},
                      {"oid", "oid:" + f.path},
                      {"shouldIgnore", f.ignored},
                      {"size", f.size},
                      {"sample", ""}});
    nlohmann::ordered_json record = {{"commitID", commit}, {"files", list}, {"id", id}};
    putObject("metadata/upload/" + type + "/" + id + "/" + revision + ".json", record.dump());
  }

  // metadata/<type>/<id>/<revision>.json as given.
  void putResourceRecord(const std::string& type, const std::string& id, const std::string& revision,
                         const std::string& bytes) {
    putObject("metadata/" + type + "/" + id + "/" + revision + ".json", bytes);
  }

  // A branch in the commit layout (repos/<type>/<id>/...): one commit
  // holding `files` (sorted here), its file list and the branch head, as a
  // commit writes them; and the repository record.
  void putCommit(const std::string& type, const std::string& id, const std::string& branch,
                 const std::string& commitID, commits::Manifest files) {
    createRepo(id);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (auto& f : files)
      if (f.commit.empty()) f.commit = commitID;
    const layout::Keys keys;
    const layout::RepoRef repo{type, id};
    commits::Commit c;
    c.id = commitID;
    c.title = "files";
    c.date = std::chrono::system_clock::now();
    c.fileCount = files.size();
    putObject(keys.commitFiles(repo, commitID), commits::encodeManifest(files));
    putObject(keys.commit(repo, commitID), commits::encodeCommit(c));
    putObject(keys.branchHead(repo, branch), commitID);
  }

  static std::string commit(char c) { return std::string(40, c); }

  // Follows Link rel="next" from the first page, collecting every element;
  // each link must be absolute and point at this server.
  std::vector<nlohmann::json> followPages(const std::string& first, int maxPages = 50) {
    std::vector<nlohmann::json> all;
    std::string target = first;
    for (int page = 0; page < maxPages && !target.empty(); ++page) {
      auto a = call("GET", target);
      EXPECT_EQ(a.status, 200) << target << ": " << a.body;
      auto items = a.json();
      EXPECT_TRUE(items.is_array()) << a.body;
      if (!items.is_array()) break;
      for (auto& it : items) all.push_back(it);
      target.clear();
      std::string link = a.header("Link");
      if (link.empty()) break;
      const std::string prefix = "<" + baseUrl();
      EXPECT_TRUE(base::startsWith(link, prefix)) << link;
      EXPECT_TRUE(base::endsWith(link, ">; rel=\"next\"")) << link;
      if (!base::startsWith(link, prefix)) break;
      target = link.substr(prefix.size(), link.find('>') - prefix.size());
    }
    return all;
  }
};

}  // namespace metatest
