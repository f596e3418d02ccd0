// A store that stops answering must not hold a call longer than the call's
// time budget (the store timeout), retries and back-off included: a store
// that accepts and never answers, one that answers headers and stops
// mid-body, one that stops reading an upload, one that refuses with 503
// until the budget is spent, and one that fails once and then freezes.
// Every such failure reads as an unavailable store.
#include <atomic>
#include <chrono>

#include "fixture.h"
#include "s3/errors.h"
#include "support/loopback_server.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono;
using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::LoopbackServer;
using testsupport::SilentListener;

constexpr milliseconds kTimeout{800};
// What a call may take beyond its budget: the poll slice of the transport,
// thread scheduling on a shared machine.
constexpr milliseconds kSlack{700};

// A client as the server builds it: the store timeout for the answer and
// for stalls, and the call budget taken from the transport.
std::shared_ptr<s3::ClientImpl> clientFor(const std::string& host) {
  httpc::TransportOptions t;
  t.proxyFromEnvironment = false;
  t.responseHeaderTimeout = kTimeout;
  t.stallTimeout = kTimeout;
  t.maxConns = 8;
  s3::Options opts;
  opts.accessKey = "fake-access";
  opts.secretKey = "fake-secret";
  opts.region = "us-east-1";
  opts.transport = std::make_shared<httpc::Transport>(t);
  auto c = s3::New(host, &opts);
  EXPECT_TRUE(c.has_value());
  return std::static_pointer_cast<s3::ClientImpl>(*c);
}

std::string hostOf(const LoopbackServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// Each store call of the client, as a function returning its error.
struct Call {
  const char* name;
  std::function<base::Error(s3::ClientImpl&)> run;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"StatObject",
       [](s3::ClientImpl& c) {
         auto r = c.StatObject(base::Context::Background(), "bucket", "key", {});
         return r ? base::Error() : r.error();
       }},
      {"GetObject read",
       [](s3::ClientImpl& c) {
         auto o = c.GetObject(base::Context::Background(), "bucket", "key", {});
         if (!o) return o.error();
         auto all = base::readAll(**o);
         return all ? base::Error() : all.error();
       }},
      {"ListObjects",
       [](s3::ClientImpl& c) {
         auto l = c.ListObjects(base::Context::Background(), "bucket", {"p/", true, false, {}});
         while (auto o = l->next())
           if (o->Err) return o->Err;
         return base::Error();
       }},
      {"PutObject 1 KiB",
       [](s3::ClientImpl& c) {
         std::string data(1024, 'a');
         base::StringReader r(data);
         auto info = c.PutObject(base::Context::Background(), "bucket", "key", r, 1024, {});
         return info ? base::Error() : info.error();
       }},
      {"PutObject 24 MiB single",
       [](s3::ClientImpl& c) {
         s3test::Generator g(24 << 20);
         s3::PutObjectOptions o;
         o.DisableMultipart = true;
         auto info = c.PutObject(base::Context::Background(), "bucket", "key", g, 24 << 20, o);
         return info ? base::Error() : info.error();
       }},
  };
  return all;
}

void expectUnavailableWithin(const char* store, const Call& call, s3::ClientImpl& client, bool timeout) {
  auto start = steady_clock::now();
  base::Error err = call.run(client);
  auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(err) << store << ", " << call.name;
  EXPECT_EQ(err.code(), base::Code::kUnavailable) << store << ", " << call.name << ": " << err.text();
  if (timeout) {
    EXPECT_TRUE(httpc::isTimeoutError(err)) << store << ", " << call.name << ": " << err.text();
  }
  EXPECT_LT(took, kTimeout + kSlack) << store << ", " << call.name << ": " << took.count() << " ms";
}

// The store's process stopped: connections complete in the kernel's
// backlog, requests (and as much of a body as the buffers take) go in,
// nothing comes back.
TEST(StoreTimeouts, FrozenStoreEveryCall) {
  SilentListener frozen;
  auto client = clientFor(frozen.host());
  for (const auto& call : calls()) expectUnavailableWithin("frozen", call, *client, true);
}

// Headers, a little of the body, then nothing: the read fails a store
// timeout after the last byte. An upload whose body the store stops
// reading fails the same way.
TEST(StoreTimeouts, StalledBodiesBothWays) {
  LoopbackServer midBody([](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::Text(200, std::string(4 << 20, 'b'));
    r.headers.set("ETag", "\"0123456789abcdef0123456789abcdef\"");
    r.headers.set("Last-Modified", "Tue, 07 May 2024 10:00:00 GMT");
    r.fault = LoopbackResponse::Fault::StallMidBody;
    r.closeAfterBytes = 256 * 1024;
    return r;
  });
  expectUnavailableWithin("stops mid-body", calls()[1], *clientFor(hostOf(midBody)), true);

  LoopbackServer deaf([](const LoopbackRequest&) { return LoopbackResponse::Text(200, ""); });
  deaf.setStopReadingBodiesAfter(64 * 1024);
  expectUnavailableWithin("stops reading", calls()[4], *clientFor(hostOf(deaf)), true);
  EXPECT_EQ(deaf.heldBodies(), 1);
}

// Retries spend the same budget: a store that keeps answering 503 is
// tried again only while time is left, and one that fails once and then
// freezes ends the call within the budget, not one budget per attempt.
TEST(StoreTimeouts, RetriesStayWithinTheBudget) {
  LoopbackServer busy([](const LoopbackRequest&) { return LoopbackResponse::Text(503, ""); });
  auto client = clientFor(hostOf(busy));
  expectUnavailableWithin("503 always", calls()[0], *client, false);
  EXPECT_GE(busy.requestCount(), 2);  // back-off of 200 ms, then 400 ms: more than one try fits
  EXPECT_LT(busy.requestCount(), 10);

  std::atomic<int> seen{0};
  LoopbackServer failsThenFreezes([&](const LoopbackRequest&) {
    if (seen++ == 0) return LoopbackResponse::Text(500, "");
    LoopbackResponse r;
    r.delay = hours(1);  // until the server stops
    return r;
  });
  auto second = clientFor(hostOf(failsThenFreezes));
  expectUnavailableWithin("500, then frozen", calls()[0], *second, true);
  EXPECT_EQ(seen.load(), 2);
}

// A store whose port is closed is waited for once: the call that meets it
// first retries through its budget, and the next one (a request's second
// store call) fails at once instead of spending another budget.
TEST(StoreTimeouts, RefusingStoreIsWaitedForOnce) {
  const int closedPort = testsupport::freePort();  // nothing listens there
  ASSERT_GT(closedPort, 0);
  httpc::TransportOptions t;
  t.proxyFromEnvironment = false;
  t.responseHeaderTimeout = kTimeout;
  t.stallTimeout = kTimeout;
  t.unansweredCooldown = seconds(5);
  s3::Options opts;
  opts.accessKey = "fake-access";
  opts.secretKey = "fake-secret";
  opts.region = "us-east-1";
  opts.transport = std::make_shared<httpc::Transport>(t);
  auto made = s3::New("127.0.0.1:" + std::to_string(closedPort), &opts);
  ASSERT_TRUE(made);
  auto& client = static_cast<s3::ClientImpl&>(**made);

  auto start = steady_clock::now();
  base::Error first = calls()[0].run(client);
  base::Error second = calls()[2].run(client);
  auto took = duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first.code(), base::Code::kUnavailable) << first.text();
  EXPECT_EQ(second.code(), base::Code::kUnavailable) << second.text();
  const auto* te = second.as<httpc::TransportError>();
  ASSERT_NE(te, nullptr) << second.text();
  EXPECT_TRUE(te->unanswered) << second.text();
  EXPECT_LT(took, kTimeout * 3 / 2) << took.count() << " ms";
}

}  // namespace
