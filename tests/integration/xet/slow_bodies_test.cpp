// Xorbs and shards whose bodies arrive slowly or stop half-way: they are
// received whole before the store is written, so clients that hold their
// uploads open hold no store connection, and what one client address may
// hold of such bodies at once is bounded.
#include <gtest/gtest.h>

#include "integration/xet/fixture.h"
#include "support/raw_client.h"

namespace {

using testsupport::RawClient;
using testsupport::requestHead;
using xettest::handMade;
using xettest::HandMade;
using xettest::randomBytes;

class XetSlowBodiesTest : public xettest::XetTest {
 protected:
  // A xorb upload the server has taken in and waits for the rest of.
  std::unique_ptr<RawClient> holdXorb(const testsupport::XetToken& t, const HandMade& h, size_t sent,
                                      const char* source = "127.0.0.1") {
    auto c = std::make_unique<RawClient>(server().port(), source);
    EXPECT_TRUE(c->connected());
    c->send(requestHead("POST", "/cas/v1/xorbs/default/" + h.info.hash.hex(), static_cast<long long>(h.xorb.size()),
                        "Authorization: Bearer " + t.accessToken + "\r\nExpect: 100-continue\r\n"));
    EXPECT_TRUE(c->awaitContinue());
    c->send(std::string_view(h.xorb).substr(0, sent));
    return c;
  }
};

// As many half-sent xorbs as there are store connections: every other
// request is served meanwhile, and each xorb is stored once its client
// sends the rest.
TEST_F(XetSlowBodiesTest, HalfSentXorbsHoldNoStoreConnection) {
  startServer({{"TESSARY_STORE_CONNECTIONS", "2"}, {"TESSARY_STORE_TIMEOUT", "2s"}, {"TESSARY_BODY_TIMEOUT", "30s"}});
  ASSERT_EQ(createRepo("acme/slow-xet").status, 200);
  auto t = xetToken("acme/slow-xet", true);
  const std::vector<HandMade> files = {handMade(randomBytes(200 << 10, 70)), handMade(randomBytes(200 << 10, 71))};
  std::vector<std::unique_ptr<RawClient>> held;
  for (const auto& h : files) held.push_back(holdXorb(t, h, 1000));

  for (const char* target : {"/api/models/acme/slow-xet", "/api/models/acme/slow-xet/tree/main", "/api/models"}) {
    auto a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    held[i]->send(std::string_view(files[i].xorb).substr(1000));
    const std::string answer = held[i]->answer();
    EXPECT_EQ(RawClient::status(answer), 200) << answer;
    EXPECT_NE(answer.find("\"was_inserted\":true"), std::string::npos) << answer;
    EXPECT_TRUE(exists("xet/xorbs/" + files[i].info.hash.hex()));
  }
}

// Beyond 16 bodies at once from one address the next is refused with 503
// and Retry-After (the clients retry it), while another address still
// uploads.
TEST_F(XetSlowBodiesTest, BodiesHeldPerAddressAreBounded) {
  startServer({{"TESSARY_BODY_TIMEOUT", "30s"}});
  ASSERT_EQ(createRepo("acme/many-xet").status, 200);
  auto t = xetToken("acme/many-xet", true);
  std::vector<HandMade> files;
  for (uint32_t i = 0; i < 18; ++i) files.push_back(handMade(randomBytes(70 << 10, 80 + i)));
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < 16; ++i) held.push_back(holdXorb(t, files[i], 10));

  auto refused = cas("POST", t, "/v1/xorbs/default/" + files[16].info.hash.hex(), files[16].xorb);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_FALSE(exists("xet/xorbs/" + files[16].info.hash.hex()));

  RawClient other(server().port(), "127.0.0.2");
  other.send(requestHead("POST", "/cas/v1/xorbs/default/" + files[17].info.hash.hex(),
                         static_cast<long long>(files[17].xorb.size()), "Authorization: Bearer " + t.accessToken + "\r\n") +
             files[17].xorb);
  const std::string answer = other.answer();
  EXPECT_EQ(RawClient::status(answer), 200) << answer;
}

}  // namespace
