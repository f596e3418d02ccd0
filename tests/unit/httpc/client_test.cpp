#include "httpc/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "support/loopback_server.h"

using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::LoopbackServer;

namespace {

httpc::TransportOptions localOptions() {
  httpc::TransportOptions o;
  o.proxyFromEnvironment = false;  // loopback only, whatever the test machine sets
  return o;
}

std::string readBody(httpc::Response& r) {
  auto all = base::readAll(r.body());
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().text());
  return all.value_or("");
}

// A deterministic byte pattern for large bodies.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A reader that hands out its data in small pieces, then fails when asked to.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string data, size_t piece, bool failAtEnd = false)
      : data_(std::move(data)), piece_(piece), failAtEnd_(failAtEnd) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) {
      if (failAtEnd_) return base::Fail(failure());
      return size_t{0};
    }
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  static const base::Error& failure() {
    static const base::Error e = base::Error::New("source broke");
    return e;
  }

 private:
  std::string data_;
  size_t piece_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

}  // namespace

TEST(HttpcTest, StatusHeadersAndBody) {
  LoopbackServer server([](const LoopbackRequest& r) {
    auto resp = LoopbackResponse::Text(404, "no such thing");
    resp.headers.set("X-Echo-Target", r.target);
    resp.headers.set("X-Custom", r.headers.get("x-custom"));
    resp.headers.add("X-Multi", "one");
    resp.headers.add("X-Multi", "two");
    return resp;
  });
  httpc::Transport t(localOptions());
  httpc::Request req;
  req.url = server.url() + "/a/b?c=d%20e";
  req.headers.set("X-Custom", "value 1");
  auto resp = t.roundTrip(std::move(req));
  ASSERT_TRUE(resp) << resp.error().text();
  auto& r = **resp;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.statusText, "Not Found");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.effectiveUrl, server.url() + "/a/b?c=d%20e");
  // Header names match whatever their case.
  EXPECT_EQ(r.headers.get("x-echo-target"), "/a/b?c=d%20e");
  EXPECT_EQ(r.headers.get("X-CUSTOM"), "value 1");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  int multi = 0;
  for (const auto& [k, v] : r.headers.entries())
    if (k == "X-Multi") ++multi;
  EXPECT_EQ(multi, 2);
  EXPECT_EQ(readBody(r), "no such thing");
  // A drained body keeps reporting its end.
  char c;
  auto again = r.body().read(&c, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(HttpcTest, RequestBodiesAndMethods) {
  LoopbackServer server([](const LoopbackRequest& r) {
    std::string desc = r.method + " len=" + (r.headers.has("Content-Length") ? r.headers.get("Content-Length") : "-") +
                       " chunked=" + (r.chunked ? "1" : "0") +
                       " ctype=" + (r.headers.has("Content-Type") ? r.headers.get("Content-Type") : "-") +
                       " expect=" + (r.headers.has("Expect") ? r.headers.get("Expect") : "-") + " body=" +
                       std::to_string(r.body.size()) + ":" + base::sha256Hex(r.body).substr(0, 12);
    return LoopbackResponse::Text(200, desc);
  });
  const std::string small = "hello body";
  const std::string large = pattern(3 << 20);  // several MiB: beyond libcurl's own Expect threshold
  struct Case {
    std::string method;
    const std::string* data;  // null: no body
    bool knownLength;
    std::string contentType;
    std::string want;
  };
  auto h = [](const std::string& s) { return std::to_string(s.size()) + ":" + base::sha256Hex(s).substr(0, 12); };
  const std::vector<Case> cases = {
      {"PUT", &small, true, "", "PUT len=10 chunked=0 ctype=- expect=- body=" + h(small)},
      {"PUT", &large, true, "", "PUT len=" + std::to_string(large.size()) + " chunked=0 ctype=- expect=- body=" + h(large)},
      {"PUT", &large, false, "", "PUT len=- chunked=1 ctype=- expect=- body=" + h(large)},
      {"POST", &small, true, "", "POST len=10 chunked=0 ctype=- expect=- body=" + h(small)},
      {"POST", &small, true, "application/json", "POST len=10 chunked=0 ctype=application/json expect=- body=" + h(small)},
      {"POST", &large, false, "", "POST len=- chunked=1 ctype=- expect=- body=" + h(large)},
      {"POST", nullptr, true, "", "POST len=0 chunked=0 ctype=- expect=- body=" + h("")},
      {"PATCH", &small, true, "", "PATCH len=10 chunked=0 ctype=- expect=- body=" + h(small)},
      {"DELETE", nullptr, true, "", "DELETE len=- chunked=0 ctype=- expect=- body=" + h("")},
      {"GET", nullptr, true, "", "GET len=- chunked=0 ctype=- expect=- body=" + h("")},
  };
  httpc::Transport t(localOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::unique_ptr<PieceReader> reader;
    httpc::Request req;
    req.method = c.method;
    req.url = server.url() + "/upload";
    if (c.data) {
      reader = std::make_unique<PieceReader>(*c.data, 7000);
      req.body = reader.get();
      req.contentLength = c.knownLength ? static_cast<long long>(c.data->size()) : -1;
    }
    if (!c.contentType.empty()) req.headers.set("Content-Type", c.contentType);
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(readBody(**resp), c.want);
  }
}

TEST(HttpcTest, HeadHasNoBody) {
  LoopbackServer server([](const LoopbackRequest& r) {
    auto resp = LoopbackResponse::Text(200, "twelve bytes");
    resp.headers.set("X-Method", r.method);
    return resp;
  });
  httpc::Transport t(localOptions());
  for (int i = 0; i < 2; ++i) {
    httpc::Request req;
    req.method = "HEAD";
    req.url = server.url() + "/f";
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->headers.get("X-Method"), "HEAD");
    EXPECT_EQ((*resp)->headers.get("Content-Length"), "12");
    EXPECT_EQ(readBody(**resp), "");
  }
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpcTest, ExpectContinueOnlyWhenAsked) {
  LoopbackServer server([](const LoopbackRequest& r) {
    return LoopbackResponse::Text(200, r.headers.get("Expect") + "|" + std::to_string(r.body.size()));
  });
  httpc::Transport t(localOptions());
  std::string data = pattern(1000);
  base::StringReader reader(data);
  httpc::Request req;
  req.method = "PUT";
  req.url = server.url() + "/x";
  req.headers.set("Expect", "100-continue");
  req.body = &reader;
  req.contentLength = static_cast<long long>(data.size());
  auto resp = t.roundTrip(std::move(req));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(readBody(**resp), "100-continue|1000");
}

TEST(HttpcTest, StreamsLargeBodyInSmallReads) {
  const std::string big = pattern(20 << 20);
  LoopbackServer server([&](const LoopbackRequest& r) {
    LoopbackResponse resp;
    resp.body = big;
    resp.chunked = r.path() == "/chunked";
    return resp;
  });
  httpc::Transport t(localOptions());
  for (const char* path : {"/plain", "/chunked"}) {
    SCOPED_TRACE(path);
    httpc::Request req;
    req.url = server.url() + path;
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    std::string got;
    got.reserve(big.size());
    char buf[1000];
    for (;;) {
      auto n = (*resp)->body().read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      ASSERT_LE(*n, sizeof buf);
      got.append(buf, *n);
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
  }
}

TEST(HttpcTest, ReusesConnections) {
  LoopbackServer server([](const LoopbackRequest& r) {
    LoopbackResponse resp;
    resp.body = r.path() == "/big" ? pattern(4 << 20) : "ok";
    return resp;
  });
  httpc::Transport t(localOptions());
  auto get = [&](const std::string& path) {
    httpc::Request req;
    req.url = server.url() + path;
    return t.roundTrip(std::move(req));
  };

  // Sequential requests share one connection, read whole or not.
  for (int i = 0; i < 5; ++i) {
    auto resp = get("/small");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(readBody(**resp), "ok");
  }
  EXPECT_EQ(server.connectionCount(), 1);

  // A body closed before its end gives up its connection.
  {
    auto resp = get("/big");
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[100];
    ASSERT_TRUE((*resp)->body().read(buf, sizeof buf));
    (*resp)->body().close();
    auto n = (*resp)->body().read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  {
    auto resp = get("/small");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(readBody(**resp), "ok");
  }
  EXPECT_EQ(server.connectionCount(), 2);

  // Concurrent callers: no more connections than callers at once, and the
  // pool keeps serving the same connections.
  const int before = server.connectionCount();
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto resp = get("/small");
        if (!resp || base::readAll((*resp)->body()).value_or("") != "ok") ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(server.connectionCount() - before, kThreads);
  EXPECT_EQ(server.requestCount(), 5 + 2 + kThreads * 25);
}

TEST(HttpcTest, RedirectPolicy) {
  LoopbackServer server([](const LoopbackRequest& r) {
    if (r.path() == "/from") {
      LoopbackResponse resp = LoopbackResponse::Text(302, "moved");
      resp.headers.set("Location", "/to?x=1");
      return resp;
    }
    return LoopbackResponse::Text(200, "arrived " + r.target);
  });
  struct Case {
    bool transportFollows;
    std::optional<bool> requestFollows;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 302, "moved"},
      {false, true, 200, "arrived /to?x=1"},
      {true, std::nullopt, 200, "arrived /to?x=1"},
      {true, false, 302, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.transportFollows << " " << c.requestFollows.value_or(-1));
    auto opts = localOptions();
    opts.followRedirects = c.transportFollows;
    httpc::Transport t(opts);
    httpc::Request req;
    req.url = server.url() + "/from";
    req.followRedirects = c.requestFollows;
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->status, c.wantStatus);
    if (c.wantStatus == 302) EXPECT_EQ((*resp)->headers.get("Location"), "/to?x=1");
    else EXPECT_EQ((*resp)->effectiveUrl, server.url() + "/to?x=1");
    EXPECT_EQ(readBody(**resp), c.wantBody);
  }
}

TEST(HttpcTest, BrokenConnectionsAreEOFErrors) {
  LoopbackServer server([](const LoopbackRequest& r) {
    LoopbackResponse resp;
    resp.body = pattern(100000);
    if (r.path() == "/hangup") resp.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
    if (r.path() == "/short") {
      resp.fault = LoopbackResponse::Fault::CloseMidBody;
      resp.closeAfterBytes = 5000;
    }
    return resp;
  });
  httpc::Transport t(localOptions());

  httpc::Request req;
  req.url = server.url() + "/hangup";
  auto resp = t.roundTrip(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(httpc::isEOFError(resp.error())) << resp.error().text();
  EXPECT_FALSE(httpc::isTimeoutError(resp.error()));
  EXPECT_NE(resp.error().text().find(server.url() + "/hangup"), std::string::npos);
  // The request went out: the server may have acted on it.
  EXPECT_TRUE(resp.error().as<httpc::TransportError>()->requestSent);

  httpc::Request req2;
  req2.url = server.url() + "/short";
  auto resp2 = t.roundTrip(std::move(req2));
  ASSERT_TRUE(resp2) << resp2.error().text();
  EXPECT_EQ((*resp2)->status, 200);
  auto all = base::readAll((*resp2)->body());
  ASSERT_FALSE(all);
  EXPECT_TRUE(httpc::isEOFError(all.error())) << all.error().text();

  // The transport keeps working afterwards.
  httpc::Request req3;
  req3.url = server.url() + "/fine";
  auto resp3 = t.roundTrip(std::move(req3));
  ASSERT_TRUE(resp3) << resp3.error().text();
  EXPECT_EQ(readBody(**resp3).size(), 100000u);
}

TEST(HttpcTest, RefusedConnectionIsAnError) {
  int port;
  {
    LoopbackServer gone([](const LoopbackRequest&) { return LoopbackResponse(); });
    port = gone.port();
  }
  httpc::Transport t(localOptions());
  httpc::Request req;
  req.url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = t.roundTrip(std::move(req));
  ASSERT_FALSE(resp);
  const auto* te = resp.error().as<httpc::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->curlCode, 7);  // could not connect
  EXPECT_FALSE(te->eof);
  EXPECT_FALSE(te->requestSent);
  // User information never shows in error texts.
  EXPECT_EQ(resp.error().text().find("secret"), std::string::npos);
}

TEST(HttpcTest, ContextEndsTheExchange) {
  LoopbackServer server([](const LoopbackRequest& r) {
    LoopbackResponse resp;
    resp.body = "late";
    if (r.path() == "/slow-headers") resp.delay = std::chrono::milliseconds(3000);
    if (r.path() == "/slow-body") resp.delayBeforeBody = std::chrono::milliseconds(3000);
    return resp;
  });
  httpc::Transport t(localOptions());
  using namespace std::chrono;

  // Cancelled from another thread while waiting for headers.
  {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(150));
      ctx.cancel();
    });
    httpc::Request req;
    req.url = server.url() + "/slow-headers";
    req.ctx = ctx;
    auto start = steady_clock::now();
    auto resp = t.roundTrip(std::move(req));
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(base::errCanceled())) << resp.error().text();
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  }
  // A deadline passing while the body is read.
  {
    httpc::Request req;
    req.url = server.url() + "/slow-body";
    req.ctx = base::Context::WithTimeout(base::Context::Background(), milliseconds(300));
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    auto all = base::readAll((*resp)->body());
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().is(base::errDeadlineExceeded())) << all.error().text();
  }
  // Already cancelled: nothing is sent.
  {
    int before = server.requestCount();
    auto ctx = base::Context::WithCancel(base::Context::Background());
    ctx.cancel();
    httpc::Request req;
    req.url = server.url() + "/fast";
    req.ctx = ctx;
    auto resp = t.roundTrip(std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(base::errCanceled()));
    EXPECT_EQ(server.requestCount(), before);
  }
}

TEST(HttpcTest, ResponseHeaderTimeout) {
  LoopbackServer server([](const LoopbackRequest&) {
    LoopbackResponse resp;
    resp.delay = std::chrono::milliseconds(2000);
    return resp;
  });
  auto opts = localOptions();
  opts.responseHeaderTimeout = std::chrono::milliseconds(200);
  httpc::Transport t(opts);
  httpc::Request req;
  req.url = server.url() + "/";
  auto resp = t.roundTrip(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(httpc::isTimeoutError(resp.error())) << resp.error().text();
}

// A body that stops moving ends the read after the stall timeout; a caller
// that pauses between reads for longer is not cut.
TEST(HttpcTest, StallTimeoutCountsOnlyWhileTheCallerWaits) {
  LoopbackServer server([](const LoopbackRequest& r) {
    LoopbackResponse resp;
    resp.body = pattern(200000);
    if (r.path() == "/stall") resp.delayBeforeBody = std::chrono::milliseconds(5000);
    return resp;
  });
  auto opts = localOptions();
  opts.stallTimeout = std::chrono::milliseconds(300);
  httpc::Transport t(opts);
  using namespace std::chrono;

  httpc::Request req;
  req.url = server.url() + "/stall";
  auto resp = t.roundTrip(std::move(req));
  ASSERT_TRUE(resp) << resp.error().text();
  auto start = steady_clock::now();
  auto all = base::readAll((*resp)->body());
  ASSERT_FALSE(all);
  EXPECT_TRUE(httpc::isTimeoutError(all.error())) << all.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));

  httpc::Request req2;
  req2.url = server.url() + "/fine";
  auto resp2 = t.roundTrip(std::move(req2));
  ASSERT_TRUE(resp2) << resp2.error().text();
  char buf[1000];
  ASSERT_TRUE((*resp2)->body().read(buf, sizeof buf));
  std::this_thread::sleep_for(milliseconds(700));
  auto rest = base::readAll((*resp2)->body());
  ASSERT_TRUE(rest) << rest.error().text();
}

TEST(HttpcTest, RequestBodyErrorIsReturned) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse(); });
  httpc::Transport t(localOptions());
  PieceReader reader(pattern(50000), 4096, /*failAtEnd=*/true);
  httpc::Request req;
  req.method = "PUT";
  req.url = server.url() + "/x";
  req.body = &reader;
  req.contentLength = -1;
  auto resp = t.roundTrip(std::move(req));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(PieceReader::failure())) << resp.error().text();
}

TEST(HttpcTest, ResponseOutlivesTransport) {
  const std::string big = pattern(3 << 20);
  LoopbackServer server([&](const LoopbackRequest&) {
    LoopbackResponse resp;
    resp.body = big;
    return resp;
  });
  std::unique_ptr<httpc::Response> resp;
  {
    httpc::Transport t(localOptions());
    httpc::Request req;
    req.url = server.url() + "/";
    auto r = t.roundTrip(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    resp = std::move(*r);
  }
  EXPECT_TRUE(readBody(*resp) == big);
}
