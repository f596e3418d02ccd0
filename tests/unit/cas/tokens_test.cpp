// Xet access tokens: what a token carries survives issue and verify, what
// tokens of earlier versions leave out reads as the safe default, and a
// changed token is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "cas/tokens.h"

namespace {

const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1800000000));

cas::Grant grant(cas::Scope scope, bool readsPrivate) {
  cas::Grant g;
  g.repo = layout::RepoRef{"models", "acme/demo"};
  g.revision = "main";
  g.scope = scope;
  g.account = "alice";
  g.readsPrivate = readsPrivate;
  g.expires = kNow + std::chrono::hours(1);
  return g;
}

// Whether a caller that could not read a private repository is marked so:
// the CAS routes check visibility for it on every use.
TEST(XetTokens, CarryWhetherTheirCallerReadsPrivately) {
  const cas::Tokens tokens("secret");
  struct Case {
    const char* name;
    cas::Scope scope;
    bool readsPrivate, expected;
  } const cases[] = {
      {"read token of an owner's caller", cas::Scope::kRead, true, true},
      {"read token of another owner's caller", cas::Scope::kRead, false, false},
      // A write token was asked for by a caller who may write, and so read.
      {"write token", cas::Scope::kWrite, false, true},
  };
  for (const auto& c : cases) {
    auto back = tokens.verify(tokens.issue(grant(c.scope, c.readsPrivate)), kNow);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->readsPrivate, c.expected) << c.name;
    EXPECT_EQ(back->account, "alice") << c.name;
    EXPECT_EQ(back->repo.ID, "acme/demo") << c.name;
  }
}

// A token of an earlier version has no "p": a read token then counts as
// one whose caller reads only public repositories, a write token as one
// whose caller reads privately. A changed payload is no token.
TEST(XetTokens, EarlierTokensAndChangedOnes) {
  const cas::Tokens tokens("secret");
  auto withoutP = [&](cas::Scope scope) {
    const std::string issued = tokens.issue(grant(scope, true));
    std::string payload;
    EXPECT_TRUE(base::base64UrlDecode(issued.substr(5, issued.rfind('.') - 5), payload));
    auto j = nlohmann::ordered_json::parse(payload);
    j.erase("p");
    const std::string signedPart = "xet1." + base::base64UrlEncode(j.dump());
    return signedPart + "." + base::base64UrlEncode(base::hmacSha256("secret", signedPart));
  };
  auto read = tokens.verify(withoutP(cas::Scope::kRead), kNow);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->readsPrivate);
  auto write = tokens.verify(withoutP(cas::Scope::kWrite), kNow);
  ASSERT_TRUE(write) << write.error().text();
  EXPECT_TRUE(write->readsPrivate);

  // "p" turned on in a read token without the key: refused.
  const std::string issued = tokens.issue(grant(cas::Scope::kRead, false));
  std::string payload;
  ASSERT_TRUE(base::base64UrlDecode(issued.substr(5, issued.rfind('.') - 5), payload));
  auto j = nlohmann::ordered_json::parse(payload);
  j["p"] = true;
  const std::string forged = "xet1." + base::base64UrlEncode(j.dump()) + issued.substr(issued.rfind('.'));
  EXPECT_TRUE(tokens.verify(forged, kNow).error().is(cas::errInvalidToken()));
}

}  // namespace
