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
    int64_t n = -1;
    auto err = entities::takeMember(nlohmann::json::parse(c.json), "n", n);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.text();
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.json;
    }
  }
  int small = 0;
  EXPECT_TRUE(entities::takeMember(nlohmann::json::parse(R"({"n":3e9})"), "n", small)) << "beyond int";
}

}  // namespace
