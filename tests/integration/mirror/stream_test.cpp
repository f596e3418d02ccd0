// TESSARY_MIRROR_MISS=stream: a file not copied yet streams through the
// server from the copy's single upstream pass, to every client that waits
// for it, ranges included; no client is sent upstream, and in neither mode
// does an upstream storage address or Xet header reach a client.
#include <thread>

#include "integration/mirror/fixture.h"

namespace {

using namespace mirrortest;

class StreamTest : public MirrorServerTest {
 protected:
  // A GET whose body may end short: the status, headers and what arrived,
  // and whether the transfer ended cleanly.
  struct Raw {
    Answer a;
    bool whole = false;
  };
  Raw get(const std::string& path, base::Headers headers = {}) {
    httpc::Request req;
    req.url = baseUrl() + path;
    req.followRedirects = false;
    headers.set("Authorization", "Bearer " + token());
    req.headers = std::move(headers);
    Raw out;
    auto resp = http_->roundTrip(std::move(req));
    if (!resp) return out;
    out.a.status = (*resp)->status;
    out.a.headers = (*resp)->headers;
    std::string buf(1 << 16, '\0');
    for (;;) {
      auto n = (*resp)->body().read(buf.data(), buf.size());
      if (!n) return out;
      if (*n == 0) break;
      out.a.body.append(buf.data(), *n);
    }
    out.whole = true;
    return out;
  }
  static const std::map<std::string, std::string>& streamMode() {
    static const std::map<std::string, std::string> env = {{"TESSARY_MIRROR_MISS", "stream"}};
    return env;
  }
  // No header value of an answer names an upstream host or carries Xet's.
  void expectNothingUpstream(const Answer& a) {
    for (const auto& [name, value] : a.headers.entries()) {
      EXPECT_FALSE(base::startsWith(base::toLower(name), "x-xet")) << name;
      EXPECT_EQ(value.find(hub().cdnUrl()), std::string::npos) << name << ": " << value;
      EXPECT_EQ(value.find("xet-auth"), std::string::npos) << name << ": " << value;
      EXPECT_EQ(value.find("xet-reconstruction"), std::string::npos) << name << ": " << value;
    }
  }
};

TEST_F(StreamTest, ManyClientsOnOneColdFileMakeOneUpstreamRead) {
  // 8 MiB at 8 MiB/s: every client arrives while the copy runs.
  hub().addModel("acme/cold").lfsFile("w.bin", 8 * kMiB, 21, {.bytesPerSecond = 8 * kMiB});
  startServer(streamMode());
  const std::string want = testsupport::generatedSha256Hex(8 * kMiB, 21);
  constexpr int kClients = 6;
  std::vector<Raw> got(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
        got[i] = get("/acme/cold/resolve/main/w.bin");
      });
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].a.status, 200);
    EXPECT_TRUE(got[i].whole);
    EXPECT_FALSE(got[i].a.headers.has("Location"));
    EXPECT_EQ(got[i].a.header("Content-Length"), std::to_string(8 * kMiB));
    EXPECT_EQ(got[i].a.header("X-Repo-Commit"), hub().repo("models", "acme/cold")->sha());
    EXPECT_EQ(base::sha256Hex(got[i].a.body), want);
  }
  EXPECT_EQ(hub().count(HubCall::CdnGet), 1) << "one upstream read however many clients";
  ASSERT_TRUE(copied(fileKey("acme/cold", "w.bin")));
  EXPECT_EQ(storedSha256(fileKey("acme/cold", "w.bin")), want);
  // Once copied, from the store as always.
  Answer later = call("GET", "/acme/cold/resolve/main/w.bin");
  EXPECT_EQ(later.status, 302);
  EXPECT_TRUE(later.header("Location").starts_with(storeURL()));
}

TEST_F(StreamTest, RangesFromWhatHasArrivedOrFromUpstream) {
  const int64_t size = 6 * kMiB;
  hub().addModel("acme/ranges").lfsFile("w.bin", size, 22, {.bytesPerSecond = 6 * kMiB});
  startServer(streamMode());
  const std::string whole = testsupport::generatedBytes(size, 22);
  struct Case {
    std::string range;
    int64_t first, last;
  } cases[] = {
      {"bytes=100-199", 100, 199},
      {"bytes=" + std::to_string(size - 10) + "-", size - 10, size - 1},
      {"bytes=-10", size - 10, size - 1},
      {"bytes=3000000-3100000", 3000000, 3100000},
  };
  std::vector<Raw> got(std::size(cases) + 1);
  {
    std::vector<std::thread> clients;
    clients.emplace_back([&] { got.back() = get("/acme/ranges/resolve/main/w.bin"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < std::size(cases); ++i)
      clients.emplace_back([&, i] {
        base::Headers h;
        h.set("Range", cases[i].range);
        got[i] = get("/acme/ranges/resolve/main/w.bin", h);
      });
    for (auto& t : clients) t.join();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.range);
    EXPECT_EQ(got[i].a.status, 206);
    EXPECT_EQ(got[i].a.header("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
    EXPECT_TRUE(got[i].a.body == whole.substr(c.first, c.last - c.first + 1)) << got[i].a.body.size();
  }
  EXPECT_EQ(got.back().a.status, 200);
  EXPECT_TRUE(got.back().a.body == whole);
  base::Headers bad;
  bad.set("Range", "bytes=" + std::to_string(size + 5) + "-");
  hub().repo("models", "acme/ranges")->lfsFile("other.bin", kMiB, 23, {.bytesPerSecond = kMiB});
  EXPECT_EQ(get("/acme/ranges/resolve/main/other.bin", bad).a.status, 416);
}

// A file whose bytes fail the copy's check never reaches a client whole.
TEST_F(StreamTest, ACorruptFileNeverReachesAClientWhole) {
  hub().addModel("acme/bad").lfsFile("w.bin", 2 * kMiB, 24, {.corrupt = true});
  startServer(streamMode());
  Raw r = get("/acme/bad/resolve/main/w.bin");
  EXPECT_FALSE(r.whole && r.a.status == 200 && static_cast<int64_t>(r.a.body.size()) == 2 * kMiB)
      << "a corrupt file was served whole";
  EXPECT_FALSE(exists(fileKey("acme/bad", "w.bin")));
}

// Without a copy to read from (here: the revision does not resolve to a
// commit, so nothing may be stored), the file still streams, from
// upstream, checked against its sha256 before its last bytes go out.
TEST_F(StreamTest, WithoutACopyTheFileIsCheckedOnTheWay) {
  hub().addModel("acme/norev")
      .lfsFile("good.bin", 1 * kMiB, 27)
      .lfsFile("bad.bin", 1 * kMiB, 28, {.corrupt = true})
      .answer(HubCall::Revision, 500, R"({"error":"down"})");
  startServer(streamMode());
  Raw good = get("/acme/norev/resolve/main/good.bin");
  EXPECT_EQ(good.a.status, 200);
  EXPECT_TRUE(good.whole);
  EXPECT_EQ(base::sha256Hex(good.a.body), testsupport::generatedSha256Hex(kMiB, 27));
  Raw bad = get("/acme/norev/resolve/main/bad.bin");
  EXPECT_FALSE(bad.whole && static_cast<int64_t>(bad.a.body.size()) == kMiB) << "a corrupt file was served whole";
  EXPECT_TRUE(listKeys("models/acme/norev/").empty()) << "nothing stored without a commit";
}

// The Hub serves large files through Xet: its resolve redirects to a
// storage host with X-Xet-Hash and a xet-auth link. The copy follows and
// checks the sha256; no client sees any of it, in either mode.
TEST_F(StreamTest, NoUpstreamAddressOrXetHeaderReachesTheClient) {
  hub().setRedirect(testsupport::FakeHub::Redirect::Xet);
  auto& repo = hub().addModel("acme/xet").lfsFile("a.bin", 2 * kMiB, 25).lfsFile("b.bin", 2 * kMiB, 26);
  const std::string sha = repo.sha();
  for (const char* mode : {"redirect", "stream"}) {
    SCOPED_TRACE(mode);
    const std::string path = std::string(mode) == "redirect" ? "a.bin" : "b.bin";
    startServer({{"TESSARY_MIRROR_MISS", mode}});
    for (const char* method : {"HEAD", "GET"}) {
      SCOPED_TRACE(method);
      Answer a = std::string(method) == "GET" ? get("/acme/xet/resolve/main/" + path).a
                                              : call("HEAD", "/acme/xet/resolve/main/" + path);
      expectNothingUpstream(a);
      EXPECT_EQ(a.header("X-Linked-Etag"), "\"" + repo.sha256(path) + "\"");
      if (std::string(mode) == "redirect") {
        // Sent to the hub's own resolve route (or, once the HEAD's copy
        // landed, the store), never the storage host.
        const std::string location = a.header("Location");
        EXPECT_TRUE(location == hub().url() + "/acme/xet/resolve/" + sha + "/" + path ||
                    location.starts_with(storeURL()))
            << location;
      } else {
        EXPECT_FALSE(a.headers.has("Location"));
        if (std::string(method) == "GET") {
          EXPECT_EQ(base::sha256Hex(a.body), testsupport::generatedSha256Hex(2 * kMiB, path == "a.bin" ? 25 : 26));
        }
      }
    }
    ASSERT_TRUE(copied(fileKey("acme/xet", path)));
    EXPECT_EQ(storedSha256(fileKey("acme/xet", path)),
              testsupport::generatedSha256Hex(2 * kMiB, path == "a.bin" ? 25 : 26));
    Answer stored = call("GET", "/acme/xet/resolve/main/" + path);
    expectNothingUpstream(stored);
  }
}

}  // namespace
