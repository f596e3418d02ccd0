// Who may do what: every kind of caller against public and private
// repositories of its own owners and of others, for reads and writes, and
// what a refusal looks like (a hidden repository answers exactly as a
// missing one; a refused write tells a missing repository from an existing
// one only to a caller that may read it).
#include <gtest/gtest.h>

#include "permissions/permissions.h"
#include "reply/reply.h"

namespace {

using permissions::Right;

web::Principal anonymous() { return {}; }
web::Principal token(std::string role, std::vector<std::string> namespaces = {}) {
  return web::Principal{"someone", std::move(role), std::move(namespaces), "someone"};
}

// The status an answer of this error would have, and its Hub code.
std::string outcome(const base::Error& err) {
  if (!err) return "ok";
  std::string code = reply::hubCodeOf(err);
  return std::to_string(reply::statusFor(err)) + (code.empty() ? "" : " " + code);
}

TEST(Permissions, CallerByRepositoryByRight) {
  const layout::RepoRef own{"models", "team/model"};
  const layout::RepoRef other{"datasets", "rival/data"};
  const layout::RepoRef oneSegment{"models", "gpt2"};
  struct Case {
    const char* name;
    web::Principal who;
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
      {"anonymous reads private", anonymous(), own, Right::kRead, true, "404 RepoNotFound"},
      {"anonymous writes public", anonymous(), own, Right::kWrite, false, "401"},
      {"anonymous writes private", anonymous(), own, Right::kWrite, true, "401"},
      // Unlimited tokens read everything; only write tokens write.
      {"write token reads private", token("write"), other, Right::kRead, true, "ok"},
      {"write token writes private", token("write"), other, Right::kWrite, true, "ok"},
      {"read token reads private", token("read"), other, Right::kRead, true, "ok"},
      {"read token writes public", token("read"), own, Right::kWrite, false, "403"},
      {"read token writes private", token("read"), own, Right::kWrite, true, "403"},
      // A role this server never hands out writes nothing.
      {"unknown role writes", token("admin"), own, Right::kWrite, false, "403"},
      {"empty role writes", token(""), own, Right::kWrite, false, "403"},
      // Limited tokens: their owners fully, other owners' public ones only.
      {"limited writes own", token("write", {"x", "team"}), own, Right::kWrite, true, "ok"},
      {"limited reads own private", token("read", {"team"}), own, Right::kRead, true, "ok"},
      {"limited reads other public", token("write", {"team"}), other, Right::kRead, false, "ok"},
      {"limited reads other private", token("write", {"team"}), other, Right::kRead, true, "404 RepoNotFound"},
      {"limited writes other public", token("write", {"team"}), other, Right::kWrite, false, "403"},
      // Refused alike whether the other repository is private or not; where
      // it is looked up, a private one answers as a missing one.
      {"limited writes other private", token("write", {"team"}), other, Right::kWrite, true, "403",
       "404 RepoNotFound"},
      // Owners compare exactly: no case folding, no prefixes.
      {"owner in other case", token("write", {"Team"}), own, Right::kWrite, false, "403"},
      {"owner as prefix", token("write", {"tea"}), own, Right::kWrite, false, "403"},
      {"namespace with slash", token("write", {"team/model"}), own, Right::kWrite, false, "403"},
      // A one-segment id has no owner: no namespace holds it.
      {"limited reads one segment public", token("read", {"team"}), oneSegment, Right::kRead, false, "ok"},
      {"limited reads one segment private", token("read", {"team"}), oneSegment, Right::kRead, true, "404 RepoNotFound"},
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

// Refused writes with the repository looked up: 403 only where the caller
// may read the repository; else, and for one that does not exist, the
// answer of a missing repository, so that a private repository and a
// missing one answer alike.
TEST(Permissions, RefusedWritesSayNothingACallerCannotRead) {
  const layout::RepoRef repo{"models", "team/model"};
  enum class State { kPublic, kPrivate, kMissing };
  struct Case {
    const char* name;
    web::Principal who;
    State state;
    const char* want;
  } cases[] = {
      {"read token, public", token("read"), State::kPublic, "403"},
      {"read token, private", token("read"), State::kPrivate, "403"},
      {"read token, missing", token("read"), State::kMissing, "404 RepoNotFound"},
      {"read token of the owner, private", token("read", {"team"}), State::kPrivate, "403"},
      {"read token of the owner, missing", token("read", {"team"}), State::kMissing, "404 RepoNotFound"},
      {"read token of others, public", token("read", {"rival"}), State::kPublic, "403"},
      {"read token of others, private", token("read", {"rival"}), State::kPrivate, "404 RepoNotFound"},
      {"read token of others, missing", token("read", {"rival"}), State::kMissing, "404 RepoNotFound"},
      {"write token of others, public", token("write", {"rival"}), State::kPublic, "403"},
      {"write token of others, private", token("write", {"rival"}), State::kPrivate, "404 RepoNotFound"},
      {"write token of others, missing", token("write", {"rival"}), State::kMissing, "404 RepoNotFound"},
      // A caller that may write learns of a missing repository from the
      // route itself; nobody without a token reaches a write route.
      {"write token of the owner, missing", token("write", {"team"}), State::kMissing, "ok"},
      {"anonymous, private", anonymous(), State::kPrivate, "401"},
      {"anonymous, missing", anonymous(), State::kMissing, "401"},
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
  EXPECT_EQ(outcome(permissions::checkWithLookup(token("read"), repo, Right::kWrite, failing)), "503");
}

TEST(Permissions, HiddenRepositoryAnswersAsAMissingOne) {
  base::Error err = permissions::check(anonymous(), {"models", "team/secret"}, Right::kRead, true);
  base::Error missing = reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
  EXPECT_EQ(reply::statusFor(err), reply::statusFor(missing));
  EXPECT_EQ(reply::hubCodeOf(err), reply::hubCodeOf(missing));
  // The text names nothing: not the id, not "private".
  EXPECT_EQ(err.text(), missing.text());
}

TEST(Permissions, RefusedWritesSayWhyWithoutNamingTheToken) {
  auto readOnly = permissions::check(token("read"), {"models", "team/model"}, Right::kWrite, false);
  EXPECT_NE(readOnly.text().find("read"), std::string::npos) << readOnly.text();
  auto outside = permissions::check(token("write", {"a", "b"}), {"models", "team/model"}, Right::kWrite, false);
  EXPECT_NE(outside.text().find("limited to a, b"), std::string::npos) << outside.text();
  for (const auto& err : {readOnly, outside}) EXPECT_EQ(err.text().find("someone"), std::string::npos) << err.text();
}

TEST(Permissions, VisibilityIsLookedUpOnlyWhenItDecides) {
  const layout::RepoRef repo{"models", "team/model"};
  struct Case {
    const char* name;
    web::Principal who;
    Right right;
    int visibilityLookups;
    int existenceLookups;
  } cases[] = {
      {"anonymous read", anonymous(), Right::kRead, 1, 0},
      {"limited token, other owner", token("read", {"rival"}), Right::kRead, 1, 0},
      {"limited token, own owner", token("read", {"team"}), Right::kRead, 0, 0},
      {"unlimited token", token("read"), Right::kRead, 0, 0},
      // A write that goes ahead asks nothing; a refused one what the caller
      // may know (a public, existing repository: 403).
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
  EXPECT_EQ(reply::statusFor(failed), 503);
}

}  // namespace
