/*
 * Pins the exact output of the two JSON response helpers. Each check lets a helper write into an
 * in-memory recorder, then compares the recorded body as a plain string instead of parsing it. Key
 * order, spacing, escaping and the final newline therefore all count, and a change to any of them
 * fails here.
 */
#include <gtest/gtest.h>

#include <map>

#include "utils/http.h"
#include "web/testing.h"

namespace {

using nlohmann::ordered_json;

TEST(WriteErrorResponseTest, BodyStatusAndContentType) {
  web::ResponseRecorder w;
  utils::WriteErrorResponse(w, base::Errorf("unauthorized"), 401);
  EXPECT_EQ(w.status, 401);
  // The status is repeated inside the body as a number, so clients can read it from either place.
  EXPECT_EQ(w.body, "{\"code\":401,\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");

  web::ResponseRecorder html;
  utils::WriteErrorResponse(html, base::Errorf("bad <name> & \"x\""), 400);
  EXPECT_EQ(html.body, "{\"code\":400,\"error\":\"bad \\u003cname\\u003e \\u0026 \\\"x\\\"\"}\n");
}

TEST(WriteJSONResponseTest, CompactEscapedAndNewlineTerminated) {
  struct Case {
    ordered_json value;
    std::string want;
  } cases[] = {
      {ordered_json{{"status", "ok"}}, "{\"status\":\"ok\"}\n"},
      // Records keep their field order; maps arrive sorted from std::map.
      {ordered_json{{"z", 1}, {"a", ordered_json::array({true, nullptr, 2.5})}}, "{\"z\":1,\"a\":[true,null,2.5]}\n"},
      {ordered_json(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}), "{\"a\":1,\"b\":2,\"c\":3}\n"},
      {ordered_json{{"<k>", "a<b>c&d"}}, "{\"\\u003ck\\u003e\":\"a\\u003cb\\u003ec\\u0026d\"}\n"},
      {ordered_json("line\xe2\x80\xa8para\xe2\x80\xa9"), "\"line\\u2028para\\u2029\"\n"},
      {ordered_json("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"\n"},
      {ordered_json("bad\xff"), "\"bad\xef\xbf\xbd\"\n"},  // invalid UTF-8 becomes U+FFFD
      {ordered_json("tab\tnl\nctl\x01"), "\"tab\\tnl\\nctl\\u0001\"\n"},
      {ordered_json::array(), "[]\n"},
  };
  for (const auto& c : cases) {
    web::ResponseRecorder w;
    utils::WriteJSONResponse(w, c.value);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
}

TEST(WriteJSONResponseTest, KeepsTheCallersStatus) {
  web::ResponseRecorder created;
  // The status is set before the body is written, and the helper must not reset it to 200.
  created.writeHeader(201);
  utils::WriteJSONResponse(created, ordered_json::object());
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{}\n");

  web::ResponseRecorder plain;
  utils::WriteJSONResponse(plain, ordered_json::object());
  EXPECT_EQ(plain.code(), 200);
}

}  // namespace
