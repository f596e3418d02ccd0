// Who may do what: every kind of caller against public and private
// repositories of its own owners and of others, for reads and writes, and
// what a refusal is (a repository the caller may not read is hidden; a
// refused write tells a missing repository from an existing one only to a
// caller that may read it). How a decision is answered: tests/unit/hub.
#include <gtest/gtest.h>

#include "permissions/permissions.h"

namespace {

using permissions::Decision;
using permissions::Right;

permissions::Principal anonymous() { return {}; }
// A token of the role ("write" writes; any other role only reads).
permissions::Principal token(const std::string& role, std::vector<std::string> namespaces = {}) {
  return permissions::Principal{true, role == "write", std::move(namespaces)};
}

std::string outcome(Decision d) {
  switch (d) {
    case Decision::kAllowed:
      return "ok";
    case Decision::kHidden:
      return "hidden";
    case Decision::kUnauthorized:
      return "no token";
    case Decision::kReadOnlyToken:
      return "read-only token";
    case Decision::kOutsideNamespaces:
      return "other owner";
  }
  return "?";
}
// A decision, or the failed look-up's code.
std::string outcome(const base::Result<Decision>& d) {
  return d ? outcome(*d) : "error " + std::to_string(static_cast<int>(d.error().code()));
}

TEST(Permissions, CallerByRepositoryByRight) {
  const layout::RepoRef own{"models", "team/model"};
  const layout::RepoRef other{"datasets", "rival/data"};
  const layout::RepoRef oneSegment{"models", "gpt2"};
  struct Case {
    const char* name;
    permissions::Principal who;
    layout::RepoRef repo;
    Right right;
    bool isPrivate;
    const char* want;
    // What checkWithLookup answers when it differs.
    const char* wantLookedUp = nullptr;
  } cases[] = {
      // Without a token: public reads only; a private repository is one
      // that does not exist; no write at all.
      {"anonymous reads public", anonymous(), own, Right::kRead, false, "ok"},
      {"anonymous reads private", anonymous(), own, Right::kRead, true, "hidden"},
      {"anonymous writes public", anonymous(), own, Right::kWrite, false, "no token"},
      {"anonymous writes private", anonymous(), own, Right::kWrite, true, "no token"},
      // Unlimited tokens read everything; only write tokens write.
      {"write token reads private", token("write"), other, Right::kRead, true, "ok"},
      {"write token writes private", token("write"), other, Right::kWrite, true, "ok"},
      {"read token reads private", token("read"), other, Right::kRead, true, "ok"},
      {"read token writes public", token("read"), own, Right::kWrite, false, "read-only token"},
      {"read token writes private", token("read"), own, Right::kWrite, true, "read-only token"},
      // A role this server never hands out writes nothing.
      {"unknown role writes", token("admin"), own, Right::kWrite, false, "read-only token"},
      {"empty role writes", token(""), own, Right::kWrite, false, "read-only token"},
      // Limited tokens: their owners fully, other owners' public ones only.
      {"limited writes own", token("write", {"x", "team"}), own, Right::kWrite, true, "ok"},
      {"limited reads own private", token("read", {"team"}), own, Right::kRead, true, "ok"},
      {"limited reads other public", token("write", {"team"}), other, Right::kRead, false, "ok"},
      {"limited reads other private", token("write", {"team"}), other, Right::kRead, true, "hidden"},
      {"limited writes other public", token("write", {"team"}), other, Right::kWrite, false, "other owner"},
      // Refused alike whether the other repository is private or not; where
      // it is looked up, a private one answers as a missing one.
      {"limited writes other private", token("write", {"team"}), other, Right::kWrite, true, "other owner",
       "hidden"},
      // Owners compare exactly: no case folding, no prefixes.
      {"owner in other case", token("write", {"Team"}), own, Right::kWrite, false, "other owner"},
      {"owner as prefix", token("write", {"tea"}), own, Right::kWrite, false, "other owner"},
      {"namespace with slash", token("write", {"team/model"}), own, Right::kWrite, false, "other owner"},
      // A one-segment id has no owner: no namespace holds it.
      {"limited reads one segment public", token("read", {"team"}), oneSegment, Right::kRead, false, "ok"},
      {"limited reads one segment private", token("read", {"team"}), oneSegment, Right::kRead, true, "hidden"},
      {"unlimited reads one segment private", token("read"), oneSegment, Right::kRead, true, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(permissions::check(c.who, c.repo, c.right, c.isPrivate)), c.want) << c.name;
    // The lazy form decides the same of an existing repository.
    permissions::Lookups existing{[&]() -> base::Result<bool> { return c.isPrivate; },
                                  []() -> base::Result<bool> { return true; }};
    auto lazy = permissions::checkWithLookup(c.who, c.repo, c.right, existing);
    EXPECT_EQ(outcome(lazy), c.wantLookedUp ? c.wantLookedUp : c.want) << c.name << " (looked up)";
  }
}

// Refused writes with the repository looked up: refused only where the
// caller may read the repository; else, and for one that does not exist,
// hidden, so that a private repository and a missing one answer alike.
TEST(Permissions, RefusedWritesSayNothingACallerCannotRead) {
  const layout::RepoRef repo{"models", "team/model"};
  enum class State { kPublic, kPrivate, kMissing };
  struct Case {
    const char* name;
    permissions::Principal who;
    State state;
    const char* want;
  } cases[] = {
      {"read token, public", token("read"), State::kPublic, "read-only token"},
      {"read token, private", token("read"), State::kPrivate, "read-only token"},
      {"read token, missing", token("read"), State::kMissing, "hidden"},
      {"read token of the owner, private", token("read", {"team"}), State::kPrivate, "read-only token"},
      {"read token of the owner, missing", token("read", {"team"}), State::kMissing, "hidden"},
      {"read token of others, public", token("read", {"rival"}), State::kPublic, "read-only token"},
      {"read token of others, private", token("read", {"rival"}), State::kPrivate, "hidden"},
      {"read token of others, missing", token("read", {"rival"}), State::kMissing, "hidden"},
      {"write token of others, public", token("write", {"rival"}), State::kPublic, "other owner"},
      {"write token of others, private", token("write", {"rival"}), State::kPrivate, "hidden"},
      {"write token of others, missing", token("write", {"rival"}), State::kMissing, "hidden"},
      // A caller that may write learns of a missing repository from the
      // route itself; nobody without a token reaches a write route.
      {"write token of the owner, missing", token("write", {"team"}), State::kMissing, "ok"},
      {"anonymous, private", anonymous(), State::kPrivate, "no token"},
      {"anonymous, missing", anonymous(), State::kMissing, "no token"},
  };
  for (const auto& c : cases) {
    permissions::Lookups lookups{[&]() -> base::Result<bool> { return c.state == State::kPrivate; },
                                 [&]() -> base::Result<bool> { return c.state != State::kMissing; }};
    EXPECT_EQ(outcome(permissions::checkWithLookup(c.who, repo, Right::kWrite, lookups)), c.want) << c.name;
  }
  // A look-up that fails is the answer, never a guess either way.
  permissions::Lookups failing{[]() -> base::Result<bool> { return false; },
                               []() -> base::Result<bool> {
                                 return base::Fail(base::Errorf("store unreachable", base::Code::kUnavailable));
                               }};
  auto failed = permissions::checkWithLookup(token("read"), repo, Right::kWrite, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), base::Code::kUnavailable);
}

TEST(Permissions, VisibilityIsLookedUpOnlyWhenItDecides) {
  const layout::RepoRef repo{"models", "team/model"};
  struct Case {
    const char* name;
    permissions::Principal who;
    Right right;
    int visibilityLookups;
    int existenceLookups;
  } cases[] = {
      {"anonymous read", anonymous(), Right::kRead, 1, 0},
      {"limited token, other owner", token("read", {"rival"}), Right::kRead, 1, 0},
      {"limited token, own owner", token("read", {"team"}), Right::kRead, 0, 0},
      {"unlimited token", token("read"), Right::kRead, 0, 0},
      // A write that goes ahead asks nothing; a refused one what the caller
      // may know (a public, existing repository: refused).
      {"write of the owner", token("write", {"team"}), Right::kWrite, 0, 0},
      {"write of an unlimited token", token("write"), Right::kWrite, 0, 0},
      {"write token of other owners", token("write", {"rival"}), Right::kWrite, 1, 1},
      {"read token of the owner writes", token("read", {"team"}), Right::kWrite, 0, 1},
      {"anonymous write", anonymous(), Right::kWrite, 0, 0},
  };
  for (const auto& c : cases) {
    int visibility = 0, existence = 0;
    permissions::Lookups counted{[&]() -> base::Result<bool> {
                                   ++visibility;
                                   return false;
                                 },
                                 [&]() -> base::Result<bool> {
                                   ++existence;
                                   return true;
                                 }};
    (void)permissions::checkWithLookup(c.who, repo, c.right, counted);
    EXPECT_EQ(visibility, c.visibilityLookups) << c.name;
    EXPECT_EQ(existence, c.existenceLookups) << c.name;
  }
  // A failed look-up is the answer: never taken as "public".
  auto failed = permissions::checkWithLookup(anonymous(), repo, Right::kRead,
                                             {[]() -> base::Result<bool> {
                                                return base::Fail(base::Errorf("store unreachable", base::Code::kUnavailable));
                                              },
                                              {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), base::Code::kUnavailable);
}

}  // namespace
