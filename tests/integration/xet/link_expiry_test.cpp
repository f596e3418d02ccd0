// How long the presigned store links the server hands out stay valid: a
// link keeps working after its repository goes private or is deleted, so
// links to a private repository's files (downloads, xorb ranges) are short
// (TESSARY_PRIVATE_LINK_MINUTES, 5 minutes by default) and a public one's
// last an hour.
#include <gtest/gtest.h>

#include "integration/xet/fixture.h"
#include "web/url.h"

namespace {

using xettest::Answer;

class LinkExpiryTest : public xettest::XetTest {
 protected:
  // X-Amz-Expires of a presigned URL ("" when it has none).
  static std::string expiresOf(const std::string& url) {
    const auto q = url.find('?');
    if (q == std::string::npos) return "";
    for (const auto& [k, v] : web::parseQuery(url.substr(q + 1)))
      if (k == "X-Amz-Expires") return v;
    return "";
  }

  // A repository with one file uploaded through Xet and one through Git
  // LFS; the Xet file's hash.
  std::string makeRepo(const std::string& id, bool isPrivate) {
    const auto slash = id.find('/');
    auto made = callJSON("POST", "/api/repos/create",
                         {{"name", id.substr(slash + 1)}, {"organization", id.substr(0, slash)}, {"type", "model"},
                          {"private", isPrivate}});
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string viaXet = "stored through xet " + id;
    const std::string viaLfs = "stored through lfs " + id;
    auto up = xetUpload(id, {viaXet});
    upload(id, viaLfs);
    auto c = commit(id, {lfsFile("xet.txt", viaXet), lfsFile("lfs.txt", viaLfs)});
    EXPECT_EQ(c.status, 200) << c.body;
    return up.files.empty() ? std::string() : up.files[0].hash.hex();
  }

  // The validity of each link the server gives for the repository's files.
  std::vector<std::pair<std::string, std::string>> linkValidities(const std::string& id, const std::string& xetHash) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string path : {"lfs.txt", "xet.txt"}) {
      auto a = call("GET", "/" + id + "/resolve/main/" + path);
      EXPECT_EQ(a.status, 302) << path << ": " << a.body;
      out.emplace_back("resolve " + path, expiresOf(a.header("Location")));
    }
    auto read = xetToken(id, false);
    auto plan = cas("GET", read, "/v2/reconstructions/" + xetHash);
    EXPECT_EQ(plan.status, 200) << plan.body;
    for (const auto& [xorb, fetches] : plan.json()["xorbs"].items())
      for (const auto& f : fetches) out.emplace_back("xorb range", expiresOf(f.value("url", "")));
    auto v1 = cas("GET", read, "/v1/reconstructions/" + xetHash);
    for (const auto& [xorb, fetches] : v1.json()["fetch_info"].items())
      for (const auto& f : fetches) out.emplace_back("xorb range (v1)", expiresOf(f.value("url", "")));
    return out;
  }
};

TEST_F(LinkExpiryTest, PrivateRepositoriesGetShortLinks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string publicSeconds;
    std::string privateSeconds;
  } const cases[] = {
      {"by default", {}, "3600", "300"},
      {"TESSARY_PRIVATE_LINK_MINUTES=2", {{"TESSARY_PRIVATE_LINK_MINUTES", "2"}}, "3600", "120"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.env);
    const std::string suffix = std::to_string(n++);
    const std::string open = "team/open" + suffix, secret = "team/secret" + suffix;
    const std::string openHash = makeRepo(open, false);
    const std::string secretHash = makeRepo(secret, true);
    for (const auto& [id, hash, want] :
         {std::tuple{open, openHash, c.publicSeconds}, std::tuple{secret, secretHash, c.privateSeconds}}) {
      const auto links = linkValidities(id, hash);
      EXPECT_GE(links.size(), 4u) << id;
      for (const auto& [what, seconds] : links) EXPECT_EQ(seconds, want) << id << ", " << what;
    }
    // A repository made private gets short links from then on.
    ASSERT_EQ(callJSON("PUT", "/api/models/" + open + "/settings", {{"private", true}}).status, 200);
    for (const auto& [what, seconds] : linkValidities(open, openHash))
      EXPECT_EQ(seconds, c.privateSeconds) << open << " made private, " << what;
  }
}

TEST_F(LinkExpiryTest, BadSettingsStopTheServer) {
  for (const std::string value : {"0", "61", "five"}) {
    // The process ends before it listens; the error carries its output.
    auto p = testsupport::ServerProcess::Start(processOptions({{"TESSARY_PRIVATE_LINK_MINUTES", value}}));
    ASSERT_FALSE(p) << value;
    EXPECT_NE(p.error().text().find("invalid TESSARY_PRIVATE_LINK_MINUTES"), std::string::npos)
        << value << ": " << p.error().text();
  }
}

}  // namespace
