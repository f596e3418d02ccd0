#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "reply/reply.h"
#include "web/testing.h"

namespace {

using nlohmann::ordered_json;

TEST(ReplyError, BodyStatusAndContentType) {
  web::ResponseRecorder w;
  reply::error(w, base::Errorf("unauthorized", base::Code::kUnauthenticated));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"code\":401,\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");

  web::ResponseRecorder html;
  reply::error(html, base::Errorf("bad <name> & \"x\"", base::Code::kInvalidArgument));
  EXPECT_EQ(html.body, "{\"code\":400,\"error\":\"bad \\u003cname\\u003e \\u0026 \\\"x\\\"\"}\n");
}

// The code picks the status, also through wrapping.
TEST(ReplyError, StatusFollowsTheCodeThroughWrapping) {
  const std::pair<base::Code, int> cases[] = {
      {base::Code::kInvalidArgument, 400}, {base::Code::kUnauthenticated, 401},   {base::Code::kPermissionDenied, 403},
      {base::Code::kNotFound, 404},        {base::Code::kMethodNotAllowed, 405},  {base::Code::kAlreadyExists, 409},
      {base::Code::kLengthRequired, 411},  {base::Code::kFailedPrecondition, 412}, {base::Code::kTooLarge, 413},
      {base::Code::kInternal, 500},        {base::Code::kUnknown, 500},           {base::Code::kUnimplemented, 501},
      {base::Code::kBadGateway, 502},      {base::Code::kUnavailable, 503},       {base::Code::kDeadlineExceeded, 504},
      {base::Code::kRangeNotSatisfiable, 416}, {base::Code::kRequestTimeout, 408},
  };
  for (const auto& [code, status] : cases) {
    const base::Error inner = base::Errorf("inner", code);
    EXPECT_EQ(reply::statusFor(inner), status) << base::codeName(code);
    EXPECT_EQ(reply::statusFor(base::Wrap(base::Errorf("outer"), inner)), status) << base::codeName(code);
    // Another server's 4xx keeps its meaning here; its 5xx is a bad gateway.
    if (status >= 400 && status < 500) {
      EXPECT_EQ(reply::statusFor(base::Errorf("x", reply::codeForStatus(status))), status) << status;
    }
  }
  EXPECT_EQ(reply::codeForStatus(418), base::Code::kInvalidArgument);
  EXPECT_EQ(reply::codeForStatus(500), base::Code::kBadGateway);
  EXPECT_EQ(reply::codeForStatus(503), base::Code::kUnavailable);
  EXPECT_EQ(reply::codeForStatus(504), base::Code::kDeadlineExceeded);
}

// A fault on this side shows only its headline: inner causes name store
// addresses, buckets and keys; the Hub's error code goes in the headers.
TEST(ReplyError, ServerFaultsShowTheHeadlineOnly) {
  const base::Error store = base::Errorf("GET \"http://127.0.0.1:7480/tessary/metadata/upload/x.json\": refused",
                                         base::Code::kUnavailable);
  web::ResponseRecorder w;
  reply::error(w, reply::withHubCode(base::Wrap(base::Errorf("failed listing refs"), store), reply::kRepoNotFound));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"code\":503,\"error\":\"failed listing refs\"}\n");
  EXPECT_EQ(w.headers.get("X-Error-Code"), "RepoNotFound");
  EXPECT_EQ(w.headers.get("X-Error-Message"), "failed listing refs");

  web::ResponseRecorder client;
  reply::error(client, reply::withHubCode(base::Wrap(base::Errorf("entry \"a\nb\" not found"), base::errNotFound()),
                                          reply::kEntryNotFound));
  EXPECT_EQ(client.status, 404);
  EXPECT_EQ(client.headers.get("X-Error-Message"), "entry \"a b\" not found: not found");
}

// A caller without a token is answered as the Hub answers one: a missing
// (or hidden) repository is 401 RepoNotFound "Repository not found"; every
// other answer, and every answer to a caller with a token, is unchanged.
TEST(ReplyError, AnonymousCallersGetTheHubsAnswerForAMissingRepository) {
  const base::Error repo = reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
  struct Case {
    const char* name;
    base::Error err;
    bool anonymous;
    int status;
    const char* hubCode;
    const char* text;
  } const cases[] = {
      {"missing repository, no token", repo, true, 401, "RepoNotFound", "Repository not found"},
      {"missing repository, a token", repo, false, 404, "RepoNotFound", "not found"},
      {"missing file, no token", reply::withHubCode(base::errNotFound(), reply::kEntryNotFound), true, 404,
       "EntryNotFound", "not found"},
      {"missing revision, no token", reply::withHubCode(base::errNotFound(), reply::kRevisionNotFound), true, 404,
       "RevisionNotFound", "not found"},
      {"plain not found, no token", base::errNotFound(), true, 404, "", "not found"},
      {"bad request, no token", base::Errorf("bad", base::Code::kInvalidArgument), true, 400, "", "bad"},
  };
  for (const auto& c : cases) {
    web::ResponseRecorder rec;
    reply::AnonymousCaller anonymous(rec);
    reply::error(c.anonymous ? static_cast<web::ResponseWriter&>(anonymous) : rec, c.err);
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.headers.get("X-Error-Code"), c.hubCode) << c.name;
    if (*c.hubCode) {
      EXPECT_EQ(rec.headers.get("X-Error-Message"), c.text) << c.name;
    }
    EXPECT_EQ(rec.body, ordered_json({{"code", c.status}, {"error", c.text}}).dump() + "\n") << c.name;
  }
  // What passes through the writer reaches the connection's.
  web::ResponseRecorder rec;
  reply::AnonymousCaller anonymous(rec);
  reply::json(anonymous, 200, {{"id", "o/n"}});
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "{\"id\":\"o/n\"}\n");
}

TEST(ReplyJSON, CompactEscapedAndNewlineTerminated) {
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
    reply::json(w, 200, c.value);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
}

TEST(ReplyJSON, TheGivenStatus) {
  web::ResponseRecorder created;
  reply::json(created, 201, ordered_json::object());
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{}\n");
}

}  // namespace

namespace {

// A writer that records each write and fails from the `failFrom`th on.
class PieceRecorder : public web::ResponseRecorder {
 public:
  size_t failFrom = SIZE_MAX;
  std::vector<size_t> pieces;
  base::Error write(std::string_view data) override {
    if (pieces.size() >= failFrom) return base::Errorf("client left", base::Code::kUnavailable);
    pieces.push_back(data.size());
    return web::ResponseRecorder::write(data);
  }
};

// A streamed answer leaves in pieces of about kPiece bytes, HTML-safe like
// every JSON answer, with its status and Content-Type; a failed write is
// returned so that the caller stops.
TEST(ReplyJSONStream, PiecesEscapedWithStatusAndType) {
  PieceRecorder w;
  reply::JsonStream out(w, 201);
  std::string whole;
  for (int i = 0; i < 5000; ++i) {
    const std::string item = "{\"p\":\"<a&b>" + std::to_string(i) + "\"},";
    out.text += item;
    whole += item;
    ASSERT_FALSE(out.flushIfFull());
  }
  EXPECT_FALSE(out.finish());
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_GT(w.pieces.size(), 1u);
  for (size_t i = 0; i + 1 < w.pieces.size(); ++i) EXPECT_LT(w.pieces[i], 2 * reply::JsonStream::kPiece);
  std::string escaped;
  for (char c : whole) escaped += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : std::string(1, c);
  EXPECT_EQ(w.body, escaped);

  // A short answer is one write, sent by finish.
  PieceRecorder small;
  reply::JsonStream one(small, 200);
  one.text = "[]";
  EXPECT_FALSE(one.flushIfFull());
  EXPECT_TRUE(small.pieces.empty());
  EXPECT_FALSE(one.finish());
  EXPECT_EQ(small.body, "[]");

  PieceRecorder gone;
  gone.failFrom = 1;
  reply::JsonStream lost(gone, 200);
  lost.text.assign(reply::JsonStream::kPiece, 'x');
  EXPECT_FALSE(lost.flushIfFull());
  lost.text.assign(reply::JsonStream::kPiece, 'y');
  EXPECT_EQ(lost.flushIfFull().code(), base::Code::kUnavailable);
}

}  // namespace
