// Clients that send their request bodies slowly or stop half-way: a
// single-part upload waiting for its body holds no store connection (64
// half-sent uploads on valid links held every store connection, and every
// other request waited and failed), what one client address or one link
// may hold of the uploads is bounded, and a body that stops is answered
// 408, whatever the route.
#include "integration/uploads/fixture.h"
#include "support/fake_hub.h"
#include "support/raw_client.h"

namespace {

using testsupport::RawClient;
using testsupport::requestHead;

using uploadtest::Content;

// The path and query of a link.
std::string targetOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

class SlowClientsTest : public uploadtest::UploadsTest {
 protected:
  // Files of 64 KiB each, announced in one batch; their single-part links.
  std::vector<std::string> linksFor(const std::string& id, const std::vector<Content>& files) {
    EXPECT_EQ(createRepo(id).status, 200);
    auto b = batch(id, files);
    EXPECT_EQ(b.status, 201) << b.body;
    std::vector<std::string> links;
    for (const auto& f : files) {
      auto action = actionOf(b, f.oid());
      EXPECT_FALSE(action.is_null()) << b.body;
      links.push_back(action.is_null() ? std::string() : targetOf(action["href"].get<std::string>()));
    }
    return links;
  }
  static std::vector<Content> files(int n) {
    std::vector<Content> out;
    for (int i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i), testsupport::generatedBytes(64 << 10, 100 + i)});
    return out;
  }
};

// As many half-sent uploads as there are store connections: the other
// requests are served, and each upload finishes once its client sends the
// rest.
TEST_F(SlowClientsTest, HalfSentUploadsHoldNoStoreConnection) {
  startServer({{"TESSARY_STORE_CONNECTIONS", "2"}, {"TESSARY_STORE_TIMEOUT", "2s"}, {"TESSARY_BODY_TIMEOUT", "30s"}});
  const auto content = files(2);
  const auto links = linksFor("acme/slow", content);
  std::vector<std::unique_ptr<RawClient>> uploads;
  for (size_t i = 0; i < content.size(); ++i) {
    uploads.push_back(std::make_unique<RawClient>(server().port()));
    ASSERT_TRUE(uploads.back()->connected());
    uploads.back()->send(requestHead("PUT", links[i], content[i].size(), "Expect: 100-continue\r\n"));
    // The server reads the body from here on.
    ASSERT_TRUE(uploads.back()->awaitContinue());
    uploads.back()->send(content[i].bytes.substr(0, 1000));
  }

  for (const char* target : {"/api/models/acme/slow", "/api/models/acme/slow/tree/main", "/api/models"}) {
    auto a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
  }
  for (size_t i = 0; i < content.size(); ++i) {
    uploads[i]->send(std::string_view(content[i].bytes).substr(1000));
    std::string answer = uploads[i]->answer();
    EXPECT_EQ(RawClient::status(answer), 200) << answer;
    auto stored = getObject("repos/models/acme/slow/objects/" + content[i].oid());
    ASSERT_TRUE(stored);
    EXPECT_EQ(base::sha256Hex(*stored), content[i].oid());
  }
}

// What one address and one link may hold: beyond 16 uploads at once from
// one address, or 2 of one object, an upload is refused with 503 and
// Retry-After (the clients retry it), while another address still
// uploads.
TEST_F(SlowClientsTest, UploadsPerAddressAndPerLinkAreBounded) {
  startServer({{"TESSARY_BODY_TIMEOUT", "30s"}});
  const auto content = files(18);
  const auto links = linksFor("acme/many", content);
  std::vector<std::unique_ptr<RawClient>> held;
  // An upload the server has taken in and waits for the body of.
  auto hold = [&](size_t i, const char* source) {
    held.push_back(std::make_unique<RawClient>(server().port(), source));
    held.back()->send(requestHead("PUT", links[i], content[i].size(), "Expect: 100-continue\r\n"));
    EXPECT_TRUE(held.back()->awaitContinue()) << i;
    held.back()->send(content[i].bytes.substr(0, 10));
  };
  for (size_t i = 0; i < 16; ++i) hold(i, "127.0.0.1");
  // The next one from that address is refused, whatever its link.
  RawClient refusedClient(server().port());
  refusedClient.send(requestHead("PUT", links[16], content[16].size()) + content[16].bytes);
  std::string refused = refusedClient.answer();
  EXPECT_EQ(RawClient::status(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;

  // Another address uploads; a third attempt at one held link is refused
  // from there too.
  RawClient other(server().port(), "127.0.0.2");
  other.send(requestHead("PUT", links[16], content[16].size()) + content[16].bytes);
  std::string answer = other.answer();
  EXPECT_EQ(RawClient::status(answer), 200) << answer;
  hold(0, "127.0.0.2");
  RawClient third(server().port(), "127.0.0.3");
  third.send(requestHead("PUT", links[0], content[0].size()) + content[0].bytes);
  answer = third.answer();
  EXPECT_EQ(RawClient::status(answer), 503) << answer;

  // Once the held ones go, the address uploads again.
  held.clear();
  std::string later;
  for (int attempt = 0; attempt < 50 && RawClient::status(later) != 200; ++attempt) {
    RawClient c(server().port());
    c.send(requestHead("PUT", links[17], content[17].size()) + content[17].bytes);
    later = c.answer();
    if (RawClient::status(later) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(RawClient::status(later), 200) << later;
}

// A body that stops before its end is the client's timeout (408), on every
// kind of route that reads one: an upload link, a JSON call, a commit, an
// administrator's call.
TEST_F(SlowClientsTest, BodiesThatStopAreAnswered408) {
  startServer({{"TESSARY_BODY_TIMEOUT", "1s"}});
  const auto content = files(1);
  const auto links = linksFor("acme/stops", content);
  const std::string auth = "Authorization: Bearer " + token() + "\r\n";
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"upload link", requestHead("PUT", links[0], content[0].size()) + content[0].bytes.substr(0, 100)},
      {"preupload", requestHead("POST", "/api/models/acme/stops/preupload/main", 100,
                         auth + "Content-Type: application/json\r\n") + R"({"files":[)"},
      {"commit", requestHead("POST", "/api/models/acme/stops/commit/main", 100,
                      auth + "Content-Type: application/x-ndjson\r\n") + R"({"key":"header",)"},
      {"named token", requestHead("POST", "/admin/tokens", 100,
                           "x-velmo-access-key: " + env_.accessKey + "\r\nx-velmo-secret-key: " + env_.secretKey +
                               "\r\nContent-Type: application/json\r\n") + R"({"name":)"},
  };
  for (const auto& c : cases) {
    RawClient client(server().port());
    client.send(c.start);
    std::string answer = client.answer();
    EXPECT_EQ(RawClient::status(answer), 408) << c.name << ": " << answer;
  }
}

}  // namespace
