// The server in front of a store that freezes (accepts connections and
// requests, answers nothing, like a store process stopped with SIGSTOP):
// every request that needs the store ends within the store timeout and a
// little as a server-side failure, the threads it held are freed, and once
// the store answers again so does the server. Measured before the store
// calls had one time budget: a tree request took 97.8 s through a 100 s
// freeze with a 30 s timeout, and 143 threads piled up during a 45 s one;
// with the budget but without the cool-down after an unanswered call, the
// handlers' calls in a row took 9 to 10.6 s with a 1.5 s timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "httpc/client.h"
#include "integration/credentials/tcp_proxy.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using namespace std::chrono;

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer call(const std::string& method, const std::string& url, const base::Headers& headers) {
  httpc::TransportOptions o;
  o.proxyFromEnvironment = false;
  httpc::Transport t(o);
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.followRedirects = false;
  base::StringReader empty("");
  if (method == "PUT" || method == "POST") req.body = &empty;
  req.ctx = base::Context::WithTimeout(base::Context::Background(), seconds(60));
  auto resp = t.roundTrip(std::move(req));
  if (!resp) return {0, resp.error().text()};
  return {(*resp)->status, base::readAll((*resp)->body()).value_or("")};
}

class FrozenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::storeEnv();
    if (!testsupport::storeReachable(env_)) GTEST_SKIP() << "store not running (scripts/store.sh start)";
    prefix_ = "it-outage/" + base::uuidV4();
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    s3::Options opts;
    opts.accessKey = env_.accessKey;
    opts.secretKey = env_.secretKey;
    auto client = s3::New(env_.host, &opts);
    if (!client) return;
    auto ctx = base::Context::Background();
    auto lister = (*client)->ListObjects(ctx, env_.bucket, {prefix_ + "/", true, false, {}});
    while (auto o = lister->next()) {
      if (o->Err) break;
      (void)(*client)->RemoveObject(ctx, env_.bucket, o->Key, {});
    }
  }

  testsupport::StoreEnv env_;
  std::string prefix_;
};

TEST_F(FrozenStore, RequestsEndWithinTheStoreTimeoutAndFreeTheirThreads) {
  constexpr auto kTimeout = milliseconds(1500);
  auto colon = env_.host.rfind(':');
  std::string ip = env_.host.substr(0, colon);
  if (ip == "localhost") ip = "127.0.0.1";
  credtest::TcpProxy proxy(ip, std::stoi(env_.host.substr(colon + 1)));
  ASSERT_GT(proxy.port(), 0);

  testsupport::ProcessOptions o;
  o.env = testsupport::storeVariables(env_);
  o.env["VELMO_HOST"] = "127.0.0.1:" + std::to_string(proxy.port());
  o.env["VELMO_PREFIX"] = prefix_;
  o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";
  o.env["TESSARY_STORE_TIMEOUT"] = "1500ms";
  o.env["TESSARY_TOKEN_REFRESH"] = "0";
  o.args = {"-env", "/nonexistent.env"};
  auto server = testsupport::ServerProcess::Start(o);
  ASSERT_TRUE(server) << server.error().text();
  const std::string base = (*server)->baseUrl();

  base::Headers admin;
  admin.set("x-velmo-access-key", env_.accessKey);
  admin.set("x-velmo-secret-key", env_.secretKey);
  Answer made = call("PUT", base + "/admin/token", admin);
  ASSERT_EQ(made.status / 100, 2) << made.body;
  base::Headers auth;
  auth.set("Authorization", "Bearer " + nlohmann::json::parse(made.body).value("token", ""));
  const int idleThreads = threadsOf((*server)->pid());

  proxy.stall(credtest::TcpProxy::Stall::All);
  const std::string targets[] = {
      "/api/models/acme/frozen/tree/main",
      "/acme/frozen/resolve/main/config.json",
      "/api/models/acme/frozen",
      "/api/models",
  };
  constexpr int kClients = 24;
  std::vector<milliseconds> took(kClients);
  std::vector<Answer> answers(kClients);
  std::atomic<int> peakThreads{0};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peakThreads = std::max(peakThreads.load(), threadsOf((*server)->pid()));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto start = steady_clock::now();
      answers[i] = call("GET", base + targets[i % std::size(targets)], auth);
      took[i] = duration_cast<milliseconds>(steady_clock::now() - start);
    });
  for (auto& c : clients) c.join();
  running = false;
  sampler.join();

  for (int i = 0; i < kClients; ++i) {
    const std::string& target = targets[i % std::size(targets)];
    EXPECT_GE(answers[i].status, 500) << target << ": " << answers[i].body;
    // One store call's budget: the handler's later store calls fail at
    // once while the store is known not to answer; never one budget per
    // call or per retry.
    EXPECT_LT(took[i], kTimeout + milliseconds(1000)) << target << ": " << took[i].count() << " ms";
  }
  EXPECT_GT(peakThreads.load(), idleThreads);  // the clients were served on threads of their own
  // Their threads go as their connections close.
  auto until = steady_clock::now() + seconds(5);
  while (threadsOf((*server)->pid()) > idleThreads + 2 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LE(threadsOf((*server)->pid()), idleThreads + 2);

  // The store answers again, and so does the server, once the store
  // calls' cool-down after the unanswered ones (2 s) is over.
  proxy.stall(credtest::TcpProxy::Stall::None);
  auto back = steady_clock::now();
  int status = 0;
  while ((status = call("GET", base + "/api/models", auth).status) != 200 && steady_clock::now() - back < seconds(6))
    std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(status, 200);
  EXPECT_LT(steady_clock::now() - back, milliseconds(3500));
}

}  // namespace
