// Who may do what: every kind of caller against public and private
// repositories of its own owners and of others, for reads and writes, and
// what a refusal looks like (a hidden repository answers exactly as a
// missing one; refused writes never look at the repository).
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
      // Refused alike whether the other repository is private or not.
      {"limited writes other private", token("write", {"team"}), other, Right::kWrite, true, "403"},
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
    // The lazy form decides the same.
    auto lazy = permissions::checkWithLookup(c.who, c.repo, c.right, [&]() -> base::Result<bool> { return c.isPrivate; });
    EXPECT_EQ(outcome(lazy), c.want) << c.name << " (visibility looked up)";
  }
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
    bool looksUp;
  } cases[] = {
      {"anonymous read", anonymous(), Right::kRead, true},
      {"limited token, other owner", token("read", {"rival"}), Right::kRead, true},
      {"limited token, own owner", token("read", {"team"}), Right::kRead, false},
      {"unlimited token", token("read"), Right::kRead, false},
      {"writes never", token("write", {"rival"}), Right::kWrite, false},
      {"anonymous write", anonymous(), Right::kWrite, false},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    (void)permissions::checkWithLookup(c.who, repo, c.right, [&]() -> base::Result<bool> {
      ++lookups;
      return true;
    });
    EXPECT_EQ(lookups, c.looksUp ? 1 : 0) << c.name;
  }
  // A failed look-up is the answer: never taken as "public".
  auto failed = permissions::checkWithLookup(anonymous(), repo, Right::kRead, []() -> base::Result<bool> {
    return base::Fail(base::Errorf("store unreachable", base::Code::kUnavailable));
  });
  EXPECT_EQ(reply::statusFor(failed), 503);
}

}  // namespace
