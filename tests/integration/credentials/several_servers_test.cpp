// Two servers on one bucket (one store prefix): a token created, rotated or
// deleted on one is honoured by the other within a few seconds.
#include <thread>

#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using credtest::Answer;

class SeveralServers : public credtest::ServerTest {
 protected:
  // Polls whoami-v2 on `server` until it answers `status` (10 s at most).
  int whoamiBecomes(const testsupport::ServerProcess& server, const std::string& token, int status) {
    int last = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
      last = callAt(server, "GET", "/api/whoami-v2", bearer("Bearer " + token)).status;
      if (last == status) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return last;
  }
};

TEST_F(SeveralServers, TokenChangesReachTheOtherServer) {
  // The default refresh period (2 s).
  startServer();
  auto b = startAnother();
  ASSERT_TRUE(b);
  const auto admin = adminHeaders();

  Answer created = call("POST", "/admin/token", admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token = created.json()["token"];
  EXPECT_EQ(whoamiBecomes(*b, token, 200), 200);
  // B knows the entry A wrote: a second one is refused there too.
  EXPECT_EQ(callAt(*b, "POST", "/admin/token", admin).status, 409);

  std::this_thread::sleep_for(1100ms);  // a rotation in a later second gives a new token
  Answer rotated = call("PUT", "/admin/token", admin);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newToken = rotated.json()["token"];
  EXPECT_EQ(whoamiBecomes(*b, token, 401), 401);
  EXPECT_EQ(whoamiBecomes(*b, newToken, 200), 200);

  Answer deleted = call("DELETE", "/admin/token", admin);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(whoamiBecomes(*b, newToken, 401), 401);

  // And the other way round, starting from the list B now holds.
  Answer fromB = callAt(*b, "POST", "/admin/token", admin);
  ASSERT_EQ(fromB.status, 201) << fromB.body;
  EXPECT_EQ(whoamiBecomes(*server_, fromB.json()["token"], 200), 200);
}

}  // namespace
