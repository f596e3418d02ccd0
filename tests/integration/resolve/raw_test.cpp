// The raw route serves a repository's bytes from this server's own origin
// (the web page's): they go out as text that no browser may take for a page
// or a script (X-Content-Type-Options: nosniff), whatever they hold.
#include "integration/hub_fixture.h"

namespace {

using hubtest::Answer;

class RawTest : public hubtest::HubServerTest {};

TEST_F(RawTest, BytesAreNeverSniffed) {
  startServer();
  const std::string id = "team/pages";
  ASSERT_EQ(createRepo(id).status, 200);
  const std::string page = "<!doctype html><html><script>alert(document.cookie)</script></html>\n";
  const std::string script = "alert(1);\n";
  const std::string big = "<html>" + std::string(1000, 'x') + "</html>";
  auto inline_ = [](const std::string& path, const std::string& bytes) {
    return line("file", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}});
  };
  upload(id, big);
  auto c = commit(id, {inline_("index.html", page), inline_("app.js", script), lfsFile("big.html", big)});
  ASSERT_EQ(c.status, 200) << c.body;

  struct Case {
    const char* path;
    std::string body;  // what GET serves: the bytes, or an LFS file's pointer
  } const cases[] = {
      {"index.html", page},
      {"app.js", script},
      {"big.html", "version https://git-lfs.github.com/spec/v1\noid sha256:" + base::sha256Hex(big) + "\nsize " +
                       std::to_string(big.size()) + "\n"},
  };
  for (const auto& c : cases)
    for (const std::string method : {"GET", "HEAD"}) {
      const std::string what = method + " " + c.path;
      auto a = call(method, "/" + id + "/raw/main/" + c.path);
      ASSERT_EQ(a.status, 200) << what << ": " << a.body;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size())) << what;
      EXPECT_EQ(a.body, method == "GET" ? c.body : "") << what;
    }
}

}  // namespace
