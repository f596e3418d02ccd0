// TESSARY_MIRROR_GATED: which callers a rule admits, and the values that
// stop the start.
#include <gtest/gtest.h>

#include "hub/gated.h"

namespace {

web::Principal named(std::string name, std::string role) { return {std::move(name), std::move(role), {}}; }

TEST(GatedRule, AdmitsByRule) {
  const web::Principal anonymous{}, alice = named("alice", "read"), bob = named("bob", "write");
  struct Case {
    const char* text;
    bool anonymous, alice, bob;
  } cases[] = {
      {"", false, true, true},
      {"tokens", false, true, true},
      {"none", false, false, false},
      {"alice", false, true, false},
      {" alice , carol ", false, true, false},
      {"role:write", false, false, true},
      {"role:read,bob", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rule = hub::parseGatedRule(c.text);
    ASSERT_TRUE(rule) << rule.error().text();
    EXPECT_EQ(rule->admits(anonymous), c.anonymous);
    EXPECT_EQ(rule->admits(alice), c.alice);
    EXPECT_EQ(rule->admits(bob), c.bob);
  }
  // A name is never a role, nor the other way round.
  auto byName = hub::parseGatedRule("read");
  ASSERT_TRUE(byName);
  EXPECT_FALSE(byName->admits(named("alice", "read")));
}

TEST(GatedRule, RefusesWhatItCannotRead) {
  for (const char* text : {"role:admin", "role:", ",", " , "}) EXPECT_FALSE(hub::parseGatedRule(text)) << text;
}

}  // namespace
