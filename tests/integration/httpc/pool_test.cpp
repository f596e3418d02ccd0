// The client's bounds against peers that misbehave, on loopback: every
// exchange ends within its timeouts whatever the peer does (never answers,
// stops mid-body, stops reading an upload), the pool never holds more than
// maxConns connections (counted as open descriptors of this process), a
// caller beyond it waits within its timeout, and idle connections close
// on their own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "httpc/client.h"
#include "support/loopback_server.h"

namespace {

using namespace std::chrono;
using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::LoopbackServer;
using testsupport::SilentListener;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// Waits up to `limit` for `done` to hold.
template <class F>
bool eventually(F done, milliseconds limit = milliseconds(3000)) {
  auto until = steady_clock::now() + limit;
  while (!done() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  return done();
}

httpc::TransportOptions quick(milliseconds timeout) {
  httpc::TransportOptions o;
  o.proxyFromEnvironment = false;
  o.responseHeaderTimeout = timeout;
  o.stallTimeout = timeout;
  return o;
}

// A body source of n bytes that never ends early.
class Zeros final : public base::Reader {
 public:
  explicit Zeros(long long n) : left_(n) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), left_));
    std::fill_n(buf, k, '\0');
    left_ -= static_cast<long long>(k);
    return k;
  }

 private:
  long long left_;
};

// One exchange, body read to its end: the error of whichever step failed.
base::Error exchange(httpc::Transport& t, const std::string& method, const std::string& url, long long bodyBytes) {
  Zeros body(bodyBytes);
  httpc::Request req;
  req.method = method;
  req.url = url;
  if (bodyBytes > 0) {
    req.body = &body;
    req.contentLength = bodyBytes;
  }
  auto resp = t.roundTrip(std::move(req));
  if (!resp) return resp.error();
  auto all = base::readAll((*resp)->body());
  return all ? base::Error() : all.error();
}

// A peer that stops at each point of an exchange: each exchange fails as a
// timeout of the transport (a store that is unavailable) within the
// timeout and a little, never later.
TEST(HttpcBounds, EveryExchangeEndsWithinItsTimeout) {
  constexpr auto kTimeout = milliseconds(600);
  SilentListener silent;
  LoopbackServer stalling([](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::Text(200, std::string(1 << 20, 'x'));
    r.fault = LoopbackResponse::Fault::StallMidBody;
    r.closeAfterBytes = 100 * 1000;
    return r;
  });
  LoopbackServer deaf([](const LoopbackRequest&) { return LoopbackResponse::Text(200, "never"); });
  deaf.setStopReadingBodiesAfter(64 * 1024);

  struct Case {
    const char* name;
    std::string method, url;
    long long body;
  };
  const std::string silentUrl = "http://" + silent.host() + "/k";
  const Case cases[] = {
      {"accepted, never answered", "GET", silentUrl, 0},
      {"accepted, never answered, small body", "PUT", silentUrl, 1000},
      // More than the socket buffers take: the upload itself stalls.
      {"accepted, never read, large body", "PUT", silentUrl, 64 << 20},
      {"headers, then the body stops", "GET", stalling.url() + "/k", 0},
      {"stops reading the upload", "PUT", deaf.url() + "/k", 64 << 20},
  };
  httpc::Transport t(quick(kTimeout));
  for (const auto& c : cases) {
    auto start = steady_clock::now();
    base::Error err = exchange(t, c.method, c.url, c.body);
    auto took = steady_clock::now() - start;
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(httpc::isTimeoutError(err)) << c.name << ": " << err.text();
    EXPECT_EQ(err.code(), base::Code::kUnavailable) << c.name;
    EXPECT_GE(took, kTimeout - milliseconds(50)) << c.name;
    EXPECT_LT(took, kTimeout + milliseconds(700)) << c.name << ": " << duration_cast<milliseconds>(took).count();
  }
  EXPECT_EQ(deaf.heldBodies(), 1);
}

// More callers than connections: the pool never opens more than maxConns
// (the descriptors of this process show it), everyone is served in turn,
// and the idle connections close after the idle period.
TEST(HttpcBounds, PoolBoundsConnectionsAndClosesIdleOnes) {
  constexpr int kMax = 4;
  constexpr int kCallers = 32;
  LoopbackServer server([](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::Text(200, std::string(200 * 1000, 'y'));
    r.delay = milliseconds(30);
    return r;
  });
  auto opts = quick(milliseconds(20000));
  opts.maxConns = kMax;
  opts.maxIdleConns = opts.maxIdleConnsPerHost = kMax;
  opts.idleConnTimeout = milliseconds(400);
  httpc::Transport t(opts);
  const int before = openDescriptors();

  std::atomic<bool> running{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), openDescriptors());
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 3; ++j)
        if (exchange(t, "GET", server.url() + "/x", 0)) ++failed;
    });
  for (auto& c : callers) c.join();
  running = false;
  sampler.join();

  EXPECT_EQ(failed, 0);
  EXPECT_LE(server.connectionCount(), kMax);
  // Each connection: the client's socket, its handle's wake-up pair, and
  // the loopback server's socket in this same process.
  EXPECT_LE(peak - before, kMax * (httpc::kDescriptorsPerConnection + 1) + 2) << "peak " << peak << ", before " << before;
  EXPECT_EQ(t.poolStats().open, kMax);
  EXPECT_EQ(t.poolStats().idle, kMax);

  // Idle connections go after the idle period, and their descriptors with
  // them (the server side closes as it sees the end).
  EXPECT_TRUE(eventually([&] { return t.poolStats().open == 0; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " vs " << before;
  // The pool opens again on demand.
  EXPECT_FALSE(exchange(t, "GET", server.url() + "/x", 0));
  EXPECT_EQ(t.poolStats().open, 1);
}

// With every connection held by an unfinished response, a caller waits for
// one within its timeout and fails as a timeout; a cancelled context ends
// the wait at once; a connection given back serves the next caller.
TEST(HttpcBounds, CallerBeyondThePoolWaitsWithinItsTimeout) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::Text(200, std::string(1 << 20, 'z')); });
  auto opts = quick(milliseconds(400));
  opts.maxConns = 1;
  httpc::Transport t(opts);

  httpc::Request first;
  first.url = server.url() + "/held";
  auto held = t.roundTrip(std::move(first));
  ASSERT_TRUE(held) << held.error().text();

  auto start = steady_clock::now();
  base::Error err = exchange(t, "GET", server.url() + "/waiting", 0);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(httpc::isTimeoutError(err)) << err.text();
  EXPECT_EQ(err.code(), base::Code::kUnavailable);
  EXPECT_NE(err.text().find("no free connection"), std::string::npos) << err.text();
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, milliseconds(1100));

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.cancel();
  });
  httpc::Request cancelled;
  cancelled.url = server.url() + "/cancelled";
  cancelled.ctx = ctx;
  cancelled.responseHeaderTimeout = milliseconds(10000);
  start = steady_clock::now();
  auto resp = t.roundTrip(std::move(cancelled));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(base::errCanceled())) << resp.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(600));

  // Reading the held body to its end gives its connection back.
  ASSERT_TRUE(base::readAll((*held)->body()));
  EXPECT_FALSE(exchange(t, "GET", server.url() + "/after", 0));
  EXPECT_EQ(server.connectionCount(), 1);
}

// A host that left a request unanswered is not waited for again at once:
// requests to it fail immediately during the cool-down (so a caller making
// calls in a row waits the timeout once), other hosts are not affected,
// and once the cool-down is over a request that gets an answer ends it.
TEST(HttpcBounds, UnansweredHostFailsFastDuringTheCooldown) {
  std::atomic<bool> frozen{true};
  LoopbackServer host([&](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::Text(200, "awake");
    if (frozen) r.delay = milliseconds(1500);
    return r;
  });
  LoopbackServer other([](const LoopbackRequest&) { return LoopbackResponse::Text(200, "fine"); });
  auto opts = quick(milliseconds(400));
  opts.unansweredCooldown = milliseconds(800);
  httpc::Transport t(opts);

  base::Error first = exchange(t, "GET", host.url() + "/1", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.as<httpc::TransportError>()->unanswered);  // it was sent, and waited for
  const int sent = host.requestCount();

  for (int i = 0; i < 3; ++i) {
    auto start = steady_clock::now();
    base::Error again = exchange(t, "GET", host.url() + "/2", 0);
    ASSERT_TRUE(again);
    EXPECT_LT(steady_clock::now() - start, milliseconds(100));
    EXPECT_TRUE(httpc::isTimeoutError(again)) << again.text();
    EXPECT_TRUE(again.as<httpc::TransportError>()->unanswered) << again.text();
    EXPECT_EQ(again.code(), base::Code::kUnavailable);
  }
  EXPECT_EQ(host.requestCount(), sent);  // nothing went out
  EXPECT_FALSE(exchange(t, "GET", other.url() + "/x", 0));

  // After the cool-down the host is asked again; its answer ends the state.
  frozen = false;
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_FALSE(exchange(t, "GET", host.url() + "/3", 0));
  EXPECT_FALSE(exchange(t, "GET", host.url() + "/4", 0));
}

// A host that leaves one request hanging while it answers the others is
// not taken as down: the hanging request fails alone, and requests that
// follow it go out as before.
TEST(HttpcBounds, OneHangingRequestDoesNotCoolTheHostDown) {
  LoopbackServer host([](const LoopbackRequest& r) {
    LoopbackResponse a = LoopbackResponse::Text(200, "ok");
    if (r.path() == "/hang") a.delay = milliseconds(3000);
    return a;
  });
  auto opts = quick(milliseconds(600));
  opts.unansweredCooldown = milliseconds(10000);
  httpc::Transport t(opts);

  std::atomic<bool> hanging{true};
  base::Error hung;
  std::thread writer([&] {
    hung = exchange(t, "PUT", host.url() + "/hang", 16);
    hanging = false;
  });
  int answered = 0;
  while (hanging) {
    if (!exchange(t, "GET", host.url() + "/read", 0)) ++answered;
    std::this_thread::sleep_for(milliseconds(50));
  }
  writer.join();
  ASSERT_TRUE(hung);
  EXPECT_TRUE(httpc::isTimeoutError(hung)) << hung.text();
  EXPECT_GT(answered, 0);
  for (int i = 0; i < 3; ++i) {
    base::Error err = exchange(t, "GET", host.url() + "/after", 0);
    EXPECT_FALSE(err) << err.text();
  }
}

// Once the cool-down of a host that answered nothing is over, one request
// at a time goes out as a probe while the others still fail at once; a
// probe left unanswered starts the cool-down again, one that gets an
// answer ends it.
TEST(HttpcBounds, AfterTheCooldownOneProbeAtATimeTriesTheHost) {
  std::atomic<int> delayMs{2000};
  LoopbackServer host([&](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::Text(200, "awake");
    r.delay = milliseconds(delayMs.load());
    return r;
  });
  auto opts = quick(milliseconds(400));
  opts.unansweredCooldown = milliseconds(300);
  httpc::Transport t(opts);
  auto notSent = [](const base::Error& e) {
    const auto* te = e.as<httpc::TransportError>();
    return te && te->unanswered;
  };

  ASSERT_TRUE(exchange(t, "GET", host.url() + "/first", 0));
  std::this_thread::sleep_for(milliseconds(400));
  base::Error probe = exchange(t, "GET", host.url() + "/probe-1", 0);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(notSent(probe)) << probe.text();  // it went out, and was left unanswered
  base::Error shut = exchange(t, "GET", host.url() + "/shut", 0);
  EXPECT_TRUE(notSent(shut)) << shut.text();

  std::this_thread::sleep_for(milliseconds(400));
  delayMs = 300;  // slow, but answering within the timeout
  const int before = host.requestCount();
  base::Error answered;
  std::thread prober([&] { answered = exchange(t, "GET", host.url() + "/probe-2", 0); });
  ASSERT_TRUE(eventually([&] { return host.requestCount() > before; }));
  base::Error meanwhile = exchange(t, "GET", host.url() + "/meanwhile", 0);
  EXPECT_TRUE(notSent(meanwhile)) << (meanwhile ? meanwhile.text() : "answered");
  prober.join();
  EXPECT_FALSE(answered) << answered.text();
  EXPECT_EQ(host.requestCount(), before + 1);
  delayMs = 0;
  EXPECT_FALSE(exchange(t, "GET", host.url() + "/after", 0));
}

}  // namespace
