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
#include "support/test_prefix.h"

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
    prefix_ = testsupport::testPrefix("it-outage");
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    s3::Options opts;
    opts.accessKey = env_.accessKey;
    opts.secretKey = env_.secretKey;
    auto client = s3::New(env_.host, &opts);
    if (client) testsupport::removeUnder(**client, env_.bucket, prefix_);
  }

  // A forwarder in front of the store, for the test to stall or close.
  std::unique_ptr<credtest::TcpProxy> proxyToStore() {
    auto colon = env_.host.rfind(':');
    std::string ip = env_.host.substr(0, colon);
    if (ip == "localhost") ip = "127.0.0.1";
    return std::make_unique<credtest::TcpProxy>(ip, std::stoi(env_.host.substr(colon + 1)));
  }

  // Starts the server with its store behind `proxy` and a store timeout of
  // kTimeout; auth_ gets the headers of a token.
  void startThrough(const credtest::TcpProxy& proxy) {
    testsupport::ProcessOptions o;
    o.env = testsupport::storeVariables(env_);
    o.env["VELMO_HOST"] = "127.0.0.1:" + std::to_string(proxy.port());
    o.env["VELMO_PREFIX"] = prefix_;
    o.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:9";
    o.env["TESSARY_STORE_TIMEOUT"] = std::to_string(kTimeout.count()) + "ms";
    o.env["TESSARY_TOKEN_REFRESH"] = "0";
    o.args = {"-env", "/nonexistent.env"};
    auto started = testsupport::ServerProcess::Start(o);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    base::Headers admin;
    admin.set("x-velmo-access-key", env_.accessKey);
    admin.set("x-velmo-secret-key", env_.secretKey);
    Answer made = call("PUT", server_->baseUrl() + "/admin/token", admin);
    ASSERT_EQ(made.status / 100, 2) << made.body;
    auth_.set("Authorization", "Bearer " + nlohmann::json::parse(made.body).value("token", ""));
  }

  static constexpr auto kTimeout = milliseconds(1500);
  testsupport::StoreEnv env_;
  std::string prefix_;
  std::unique_ptr<testsupport::ServerProcess> server_;
  base::Headers auth_;
};

// Requests whose handlers make several store calls in a row (a tree, a
// resolve, a repository, the listing) and their store.
const std::string kTargets[] = {
    "/api/models/acme/frozen/tree/main",
    "/acme/frozen/resolve/main/config.json",
    "/api/models/acme/frozen",
    "/api/models",
};

TEST_F(FrozenStore, RequestsEndWithinTheStoreTimeoutAndFreeTheirThreads) {
  auto proxyOwner = proxyToStore();
  auto& proxy = *proxyOwner;
  ASSERT_GT(proxy.port(), 0);
  ASSERT_NO_FATAL_FAILURE(startThrough(proxy));
  auto& server = server_;
  const std::string base = server->baseUrl();
  const base::Headers& auth = auth_;
  const int idleThreads = threadsOf(server->pid());

  proxy.stall(credtest::TcpProxy::Stall::All);
  const auto& targets = kTargets;
  constexpr int kClients = 24;
  std::vector<milliseconds> took(kClients);
  std::vector<Answer> answers(kClients);
  std::atomic<int> peakThreads{0};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peakThreads = std::max(peakThreads.load(), threadsOf(server->pid()));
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
  while (threadsOf(server->pid()) > idleThreads + 2 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LE(threadsOf(server->pid()), idleThreads + 2);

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

// A store that hangs writes while it answers reads: each write fails on
// its own within the store timeout, and the reads during and after it are
// served (one hanging write made every store call fail for 2 s before).
TEST_F(FrozenStore, HangingWritesFailAloneWhileReadsAreServed) {
  auto proxy = proxyToStore();
  ASSERT_GT(proxy->port(), 0);
  ASSERT_NO_FATAL_FAILURE(startThrough(*proxy));
  const std::string base = server_->baseUrl();
  proxy->stall(credtest::TcpProxy::Stall::Writes);

  std::atomic<bool> writing{true};
  Answer written;
  std::thread writer([&] {
    base::Headers h = auth_;
    h.set("Content-Type", "application/json");
    httpc::TransportOptions o;
    o.proxyFromEnvironment = false;
    httpc::Transport t(o);
    httpc::Request req;
    req.method = "POST";
    req.url = base + "/api/repos/create";
    req.headers = h;
    const std::string body = R"({"organization":"acme","name":"hung"})";
    base::StringReader reader(body);
    req.body = &reader;
    req.contentLength = static_cast<long long>(body.size());
    auto resp = t.roundTrip(std::move(req));
    if (resp) written = {(*resp)->status, base::readAll((*resp)->body()).value_or("")};
    writing = false;
  });
  std::vector<std::string> failedReads;
  auto read = [&](const std::string& target) {
    Answer a = call("GET", base + target, auth_);
    if (a.status == 0 || a.status >= 500) failedReads.push_back(target + ": " + std::to_string(a.status) + " " + a.body);
  };
  int reads = 0;
  for (; writing; ++reads) {
    read(kTargets[reads % std::size(kTargets)]);
    std::this_thread::sleep_for(milliseconds(50));
  }
  writer.join();
  EXPECT_GE(written.status, 500) << written.body;  // the write was held
  EXPECT_GT(proxy->held(), 0);
  EXPECT_GT(reads, 0);
  for (const auto& target : kTargets) read(target);
  EXPECT_TRUE(failedReads.empty()) << failedReads.size() << " failed, the first: " << failedReads.front();
}

// A store whose port is closed: a request whose handler makes several store
// calls in a row waits for it once, not once per call.
TEST_F(FrozenStore, ClosedStoreIsWaitedForOncePerRequest) {
  auto proxy = proxyToStore();
  ASSERT_GT(proxy->port(), 0);
  ASSERT_NO_FATAL_FAILURE(startThrough(*proxy));
  const std::string base = server_->baseUrl();
  proxy->stop();
  for (const auto& target : kTargets) {
    auto start = steady_clock::now();
    Answer a = call("GET", base + target, auth_);
    auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_GE(a.status, 500) << target << ": " << a.body;
    EXPECT_LT(took, kTimeout * 3 / 2) << target << ": " << took.count() << " ms";
  }
}

}  // namespace
