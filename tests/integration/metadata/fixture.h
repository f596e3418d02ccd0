// Records of custom repositories written straight into the bucket, for the
// metadata, listing, refs and tree tests (the upload routes are tested on
// their own; these tests need only the records they leave behind).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/hub_fixture.h"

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
