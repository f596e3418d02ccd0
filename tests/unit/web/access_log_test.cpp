#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "web/access_log.h"
#include "web/testing.h"

namespace {

using web::Request;
using web::ResponseRecorder;
using web::ResponseWriter;

// 2024-05-01T10:00:00Z, shown in a zone two hours east of UTC.
base::TimePoint fixedTime() { return std::chrono::sys_days{std::chrono::May / 1 / 2024} + std::chrono::hours(10); }

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XST-2", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  std::vector<std::string> run(web::Handler h, Request r, std::vector<std::string> secretQueryKeys = {}) {
    std::vector<std::string> lines;
    web::Handler logged = web::AccessLog(
        std::move(h), {.clock = fixedTime,
                       .sink = [&](std::string_view l) { lines.emplace_back(l); },
                       .secretQueryKeys = std::move(secretQueryKeys),
                       .observe = [&](const Request& done, int status, std::chrono::steady_clock::duration) {
                         observed.push_back(done.route + " " + std::to_string(status));
                       }});
    ResponseRecorder w;
    logged(w, r);
    return lines;
  }
  // Route and status of each request, as the observer saw them.
  std::vector<std::string> observed;
};

TEST_F(AccessLogTest, OneCommonLogFormatLinePerRequest) {
  auto hello = [](ResponseWriter& w, Request&) {
    (void)w.write("hel");
    (void)w.write("lo");
  };
  auto lines = run(hello, web::newTestRequest("GET", "/a%20b?q=1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "192.0.2.1 - - [01/May/2024:12:00:00 +0200] \"GET /a%20b?q=1 HTTP/1.1\" 200 5\n");

  auto created = [](ResponseWriter& w, Request&) {
    w.writeHeader(201);
    w.writeHeader(500);  // only the first status counts
  };
  Request r = web::newTestRequest("POST", "http://alice:secret@example.com/x");
  r.remoteAddr = "[::1]:5000";
  r.version = "HTTP/1.0";
  r.route = "created";
  lines = run(created, r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "::1 - alice [01/May/2024:12:00:00 +0200] \"POST http://alice:secret@example.com/x HTTP/1.0\" 201 0\n");

  r = web::newTestRequest("HEAD", "/");
  r.remoteAddr = "10.0.0.7";  // no port part: written whole
  lines = run([](ResponseWriter&, Request&) {}, r);
  EXPECT_EQ(lines[0], "10.0.0.7 - - [01/May/2024:12:00:00 +0200] \"HEAD / HTTP/1.1\" 200 0\n");
  // The observer sees each request once, with the status the line has.
  EXPECT_EQ(observed, (std::vector<std::string>{" 200", "created 201", " 200"}));
}

// The user field names whoever authentication found, set by the handler
// chain (authMW) after the request arrived; never anything of the token.
TEST_F(AccessLogTest, TheUserIsTheRequestsPrincipal) {
  auto authenticated = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      r.principal.name = name;
      r.principal.role = "read";
      w.writeHeader(204);
    };
  };
  Request r = web::newTestRequest("GET", "/api/models");
  r.headers.set("Authorization", "Bearer eyJ.secret.sig");
  auto lines = run(authenticated("ci-reader"), r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "192.0.2.1 - ci-reader [01/May/2024:12:00:00 +0200] \"GET /api/models HTTP/1.1\" 204 0\n");
  // A name is written escaped, like the URI, so it cannot forge a field.
  lines = run(authenticated("a\"b"), web::newTestRequest("GET", "/"));
  EXPECT_EQ(lines[0].substr(0, 20), "192.0.2.1 - a\\\"b [01");
  // It wins over user information in an absolute-form target.
  lines = run(authenticated("ci"), web::newTestRequest("GET", "http://alice:secret@example.com/x"));
  EXPECT_EQ(lines[0].substr(0, 16), "192.0.2.1 - ci [");
}

TEST_F(AccessLogTest, SecretQueryValuesAreRedacted) {
  auto lines = run([](ResponseWriter&, Request&) {},
                   web::newTestRequest("PUT", "/up/a?expires=9&signature=abcdef&size=5&xsignature=k&signature"),
                   {"signature"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "192.0.2.1 - - [01/May/2024:12:00:00 +0200] "
                      "\"PUT /up/a?expires=9&signature=REDACTED&size=5&xsignature=k&signature HTTP/1.1\" 200 0\n");
}

TEST(QuoteLogTextTest, EscapesLikeTheCommonLogWriters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/plain/path?a=1", "/plain/path?a=1"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {std::string("\x00\x01\x1b", 3), "\\x00\\x01\\x1b"},
      {"\x7f", "\\u007f"},
      {"\xff", "\\xff"},
      {"\xc3", "\\xc3"},                      // truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},             // overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // encoded surrogate
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
      {"\xc2\x85", "\\u0085"},                // C1 control
      {"\xc2\xa0", "\\u00a0"},                // no-break space
      {"\xe2\x80\x8b", "\\u200b"},            // zero-width space
      {"\xef\xbb\xbf", "\\ufeff"},            // byte order mark
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // emoji
      {"\xf3\xb0\x80\x80", "\\U000f0000"},    // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(web::quoteLogText(c.in), c.want) << c.in;
}

}  // namespace
