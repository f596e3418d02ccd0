// Setting one top-level member inside an existing JSON text.
#include <gtest/gtest.h>

#include "entities/json.h"

namespace {

TEST(JSONText, SetTopLevelMemberKeepsTheRestOfTheText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"id":"a"})", R"({"id":"a","revision":"R"})"},
      {R"({})", R"({"revision":"R"})"},
      {"{ \n }", "{\"revision\":\"R\" \n }"},
      {R"({"revision":"old","x":1})", R"({"revision":"R","x":1})"},
      {R"({"a" : {"revision":"inner","b":[1,"}"]} , "revision" : null })",
       R"({"a" : {"revision":"inner","b":[1,"}"]} , "revision" : "R" })"},
      {R"({"x":"\"revision\"", "n": 1.5e3 ,"t":true})", R"({"x":"\"revision\"", "n": 1.5e3 ,"t":true,"revision":"R"})"},
      {R"({"revi\u0073ion":1})", R"({"revi\u0073ion":"R"})"},
      {"  {\"k\":[]}  ", "  {\"k\":[],\"revision\":\"R\"}  "},
  };
  for (const auto& c : cases) {
    auto got = entities::setTopLevelMember(c.in, "revision", "R");
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto escaped = entities::setTopLevelMember("{}", "revision", "a<b");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"revision":"a\u003cb"})");
}

TEST(JSONText, SetTopLevelMemberRefusesOtherTexts) {
  // Besides values that are no object, this covers an unclosed one, a trailing comma and a second
  // value after the first.
  for (const char* bad : {"", "[]", "\"s\"", "{", R"({"a":1,})", "{} {}", "nope"}) {
    auto got = entities::setTopLevelMember(bad, "revision", "R");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument);
  }
}

TEST(JSONMembers, IntegersTakeWholeNumbersInRangeOnly) {
  struct Case {
    const char* json;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n":42})", true, 42},         {R"({"n":4.2e1})", true, 42},    {R"({"n":-0.0})", true, 0},
      {R"({"n":1e98})", false, 0},       {R"({"n":-1e19})", false, 0},    {R"({"n":9.3e18})", false, 0},
      {R"({"n":1.5})", false, 0},        {R"({"n":"7"})", false, 0},      {R"({"n":null})", true, -1},
      {R"({})", true, -1},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a null or absent member, which is no error, can be seen to leave the
    // target as it was.
    int64_t n = -1;
    auto err = entities::takeMember(nlohmann::json::parse(c.json), "n", n);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.text();
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.json;
    }
  }
  int small = 0;
  // The range is that of the target type: 3e9 fits int64_t but not a 32-bit int.
  EXPECT_TRUE(entities::takeMember(nlohmann::json::parse(R"({"n":3e9})"), "n", small)) << "beyond int";
}

}  // namespace

namespace jsondepth {

// n arrays or objects, one inside the other, around a number.
std::string nested(size_t n, bool objects) {
  // nested(2, false) gives "[[1]]". The number inside adds no level, so n is exactly the depth
  // that is held against the bound.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += objects ? R"({"k":)" : "[";
  s += "1";
  for (size_t i = 0; i < n; ++i) s += objects ? "}" : "]";
  return s;
}

}  // namespace jsondepth

// The one parser builds what nlohmann's own builds, and refuses nesting
// beyond its bound while it reads (a commit line of 60,000 nested objects
// used to take the server down when it was copied).
TEST(JSONParse, BuildsTheSameDocumentsAndBoundsTheirNesting) {
  for (const char* text :
       {R"({"a":1,"b":[true,false,null,"s\u00e9",-2,3.5,18446744073709551615],"c":{"d":{}},"e":[]})",
        R"({"k":1,"k":2})", "[[],[[]],{}]", "  \"top\"  ", "0", R"([{"a":[{"b":[1,{"c":[]}]}]}])"}) {
    auto got = entities::unmarshal(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    // nlohmann's own result is the reference, also for the repeated key and for
    // 18446744073709551615, the largest unsigned 64-bit value.
    EXPECT_EQ(*got, nlohmann::json::parse(text)) << text;
  }
  using jsondepth::nested;
  struct Case {
    const char* name;
    std::string text;
    bool deep;  // refused for its nesting
  } cases[] = {
      {"arrays at the bound", nested(entities::kMaxJSONDepth, false), false},
      {"objects at the bound", nested(entities::kMaxJSONDepth, true), false},
      {"arrays one past it", nested(entities::kMaxJSONDepth + 1, false), true},
      {"objects one past it", nested(entities::kMaxJSONDepth + 1, true), true},
      {"60,000 objects in a commit line's value",
       R"({"key":"file","value":)" + nested(60000, true) + "}", true},
      {"a megabyte of open brackets, never closed", std::string(1 << 20, '['), true},
      {"deep nesting after a long flat start",
       [] {
         // Depth means containers open at once, not values read: the 50,000 numbers all sit at
         // level one, and the outer array plus 100 inner ones make 101 levels.
         std::string s = "[";
         for (int i = 0; i < 50000; ++i) s += "1,";
         return s + nested(100, false) + "]";
       }(), true},
  };
  for (const auto& c : cases) {
    auto got = entities::unmarshal(c.text);
    if (!c.deep) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // The unclosed brackets must end here too, so the depth error has to come before the parser
    // reaches the end of the text.
    EXPECT_TRUE(got.error().is(entities::errTooDeep())) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument) << c.name;
  }
  // A smaller bound for a caller that wants one; text that is no JSON keeps
  // the parser's message.
  EXPECT_FALSE(entities::unmarshal("[[1]]", 1));
  // The bound is inclusive: one array passes at 1, two do not.
  EXPECT_TRUE(entities::unmarshal("[1]", 1));
  for (const char* bad : {"", "{", "[1,]", "{} {}", "nope"}) {
    auto got = entities::unmarshal(bad);
    ASSERT_FALSE(got) << bad;
    // Both kinds of refusal share kInvalidArgument, so errTooDeep is what tells a caller them
    // apart.
    EXPECT_FALSE(got.error().is(entities::errTooDeep())) << bad;
    EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument) << bad;
    EXPECT_NE(got.error().text().find("parse error"), std::string::npos) << got.error().text();
  }
}
