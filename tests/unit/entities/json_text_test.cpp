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

}  // namespace
