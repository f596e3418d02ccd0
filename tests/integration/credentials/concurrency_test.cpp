// Several administrators changing their tokens at the same time while
// tokens are checked: nobody's change touches another's entry, and the file
// in the bucket ends equal to the list the server answers.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "entities/tokens_codec.h"
#include "fixture.h"

namespace {

// Runs several administrators against one server in parallel. Further S3 key pairs are made with
// radosgw-admin and noted in the fixture, which removes them at teardown. The first test gives
// each pair a thread that deletes, creates and rotates its own token while another thread keeps
// reading, then compares the answers with the stored file once the threads have joined. The second
// races creations under a single key.
struct Admin {
  std::string accessKey, secretKey;
};

// An unset or empty TESSARY_STORE_DIR falls back to .store in the source tree.
std::string storeConf() {
  const char* dir = std::getenv("TESSARY_STORE_DIR");
  return (dir && *dir ? std::string(dir) : std::string(TESSARY_SOURCE_DIR) + "/.store") + "/ceph.conf";
}

// Extra S3 keys of the store's user act as further administrators: they
// pass the store check like the configured pair.
bool radosgwAdmin(const std::string& args) {
  // args reaches the shell unquoted, so callers pass plain words only. Output is discarded; the
  // exit status alone tells success.
  std::string cmd = "radosgw-admin -c '" + storeConf() + "' " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Concurrency : public credtest::ServerTest {
 protected:
  void TearDown() override {
    // The keys belong to the store's user, not to the test's prefix, so the base teardown would
    // leave them behind.
    for (const auto& a : extra_) radosgwAdmin("key rm --uid=tessary --key-type=s3 --access-key=" + a.accessKey);
    credtest::ServerTest::TearDown();
  }
  // Holds only keys this test created, never the configured pair, so teardown cannot remove that
  // one.
  std::vector<Admin> extra_;
};

TEST_F(Concurrency, AdministratorsRotateAndDeleteAtOnce) {
  std::vector<Admin> admins = {{env_.accessKey, env_.secretKey}};
  for (int i = 0; i < 2; ++i) {
    // Random parts keep the names apart from keys of other runs.
    Admin a{"it-cred-admin-" + base::uuidV4().substr(0, 8), "it-cred-secret-" + base::uuidV4()};
    if (!radosgwAdmin("key create --uid=tessary --key-type=s3 --access-key=" + a.accessKey +
                      " --secret-key=" + a.secretKey))
      break;
    extra_.push_back(a);
    admins.push_back(a);
  }
  // One extra key is enough to go on; with the configured pair alone there is nothing to race.
  if (admins.size() < 2) GTEST_SKIP() << "radosgw-admin cannot add keys here";
  startServer();
  // Every administrator needs an entry first, because each thread's first DELETE expects 204.
  for (const auto& a : admins)
    ASSERT_EQ(call("POST", "/admin/token", adminHeaders(a.accessKey, a.secretKey)).status, 201) << a.accessKey;

  std::atomic<bool> done{false};
  std::thread checker([&] {
    while (!done) {
      // Other statuses are legitimate here: an entry may be gone, or a token replaced, between two
      // calls. Only a 500 is wrong.
      EXPECT_NE(call("GET", "/admin/tokens", adminHeaders()).status, 500);
      for (const auto& a : admins) {
        auto got = call("GET", "/admin/token", adminHeaders(a.accessKey, a.secretKey));
        EXPECT_NE(got.status, 500);
        if (got.status != 200) continue;
        EXPECT_NE(call("GET", "/api/whoami-v2", bearer(got.json()["token"].get<std::string>())).status, 500);
      }
    }
  });
  std::vector<std::thread> threads;
  for (const auto& a : admins)
    threads.emplace_back([&, a] {
      auto h = adminHeaders(a.accessKey, a.secretKey);
      // Exact statuses hold because no other thread changes this entry, and each round ends with
      // one present for the next DELETE.
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(call("DELETE", "/admin/token", h).status, 204) << a.accessKey << " " << i;
        EXPECT_EQ(call("GET", "/admin/token", h).status, 404) << a.accessKey << " " << i;
        EXPECT_EQ(call("POST", "/admin/token", h).status, 201) << a.accessKey << " " << i;
        auto put = call("PUT", "/admin/token", h);
        EXPECT_EQ(put.status, 200) << a.accessKey << " " << i;
        auto got = call("GET", "/admin/token", h);
        ASSERT_EQ(got.status, 200) << a.accessKey << " " << i;
        EXPECT_EQ(got.json(), put.json());
        EXPECT_EQ(credtest::tokenPart(got.json()["token"], 1)["sub"], a.accessKey);
      }
    });
  for (auto& t : threads) t.join();
  // Set after the workers have joined, so checking spans all their changes.
  done = true;
  checker.join();

  // Each administrator lists its own token only; together they are the file.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : admins) {
    auto got = call("GET", "/admin/token", adminHeaders(a.accessKey, a.secretKey));
    ASSERT_EQ(got.status, 200) << a.accessKey;
    EXPECT_EQ(credtest::tokenPart(got.json()["token"], 1)["sub"], a.accessKey);
    EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders(a.accessKey, a.secretKey)).json(),
              nlohmann::json::array({credtest::listed(got.json())}));
    list.push_back(got.json());
  }

  auto yaml = object("config/tokens.yaml");
  ASSERT_TRUE(yaml);
  auto stored = entities::tokensFromYAML(*yaml);
  ASSERT_TRUE(stored);
  nlohmann::json fromFile = nlohmann::json::array();
  for (const auto& e : *stored) fromFile.push_back(nlohmann::json::parse(entities::toJSON(e).dump()));
  // Array comparison depends on order, and the file's order may depend on which thread created
  // last, so both sides are sorted.
  auto byKey = [](const nlohmann::json& a, const nlohmann::json& b) { return a["info"]["access_key"] < b["info"]["access_key"]; };
  std::sort(fromFile.begin(), fromFile.end(), byKey);
  std::sort(list.begin(), list.end(), byKey);
  EXPECT_EQ(fromFile, list);
}

TEST_F(Concurrency, SimultaneousCreationsLeaveOneEntry) {
  startServer();
  // Creations and rotations of one administrator that all start with no
  // entry: exactly one POST or PUT creates, the others see it.
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // Even i sends POST, odd i PUT: three of each. A late POST gets 409, a late PUT rotates and
      // gets 200.
      auto answer = call(i % 2 ? "PUT" : "POST", "/admin/token", adminHeaders());
      if (answer.status == 201) ++created;
      else EXPECT_TRUE(answer.status == 409 || answer.status == 200) << answer.status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  auto all = call("GET", "/admin/tokens", adminHeaders());
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.json().size(), 1u);
}

}  // namespace
