// How the hub answers a permissions decision: a hidden repository exactly as
// a missing one, a write without a token 401, a refused token 403 saying why
// without naming the token.
#include <gtest/gtest.h>

#include "hub/common.h"

namespace {

using permissions::Decision;

// Puts "someone" in both the first and the last member, so a refusal that quoted either one would
// be caught by the search at the end of the last test.
web::Principal token(std::string role, std::vector<std::string> namespaces = {}) {
  return web::Principal{"someone", std::move(role), std::move(namespaces), "someone"};
}

TEST(Permitted, EachDecisionHasItsAnswer) {
  const catalogue::RepoRef repo{"models", "team/model"};
  const permissions::Principal who{true, true, {"a", "b"}};
  struct Case {
    Decision decision;
    int status;  // 0: no error
    std::string_view hubCode;
  } cases[] = {
      {Decision::kAllowed, 0, ""},
      {Decision::kHidden, 404, reply::kRepoNotFound},
      {Decision::kUnauthorized, 401, ""},
      {Decision::kReadOnlyToken, 403, ""},
      {Decision::kOutsideNamespaces, 403, ""},
  };
  for (const auto& c : cases) {
    base::Error err = hub::answerOf(c.decision, who, repo);
    // An allowed decision gives an empty error, so statusFor is asked just when there is one and 0
    // stands for success. hubCodeOf is called either way and must give an empty code for no error.
    EXPECT_EQ(err ? reply::statusFor(err) : 0, c.status) << static_cast<int>(c.decision);
    EXPECT_EQ(reply::hubCodeOf(err), c.hubCode) << static_cast<int>(c.decision);
  }
}

TEST(Permitted, HiddenRepositoryAnswersAsAMissingOne) {
  base::Error err = hub::permitted(web::Principal{}, {"models", "team/secret"}, permissions::Right::kRead, true);
  base::Error missing = reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
  EXPECT_EQ(reply::statusFor(err), reply::statusFor(missing));
  // Equal status and code would not be enough: a different text would still tell the caller that
  // the repository exists.
  EXPECT_EQ(reply::hubCodeOf(err), reply::hubCodeOf(missing));
  // The text names nothing: not the id, not "private".
  EXPECT_EQ(err.text(), missing.text());
}

TEST(Permitted, RefusedWritesSayWhyWithoutNamingTheToken) {
  auto readOnly = hub::permitted(token("read"), {"models", "team/model"}, permissions::Right::kWrite, false);
  EXPECT_EQ(reply::statusFor(readOnly), 403);
  EXPECT_NE(readOnly.text().find("read"), std::string::npos) << readOnly.text();
  // The "write" role clears the check that stopped the first token, so this refusal comes from the
  // namespaces: "team" is neither "a" nor "b".
  auto outside = hub::permitted(token("write", {"a", "b"}), {"models", "team/model"}, permissions::Right::kWrite, false);
  EXPECT_EQ(reply::statusFor(outside), 403);
  EXPECT_NE(outside.text().find("limited to a, b"), std::string::npos) << outside.text();
  // Here npos is the passing result, the reverse of the two searches above.
  for (const auto& err : {readOnly, outside}) EXPECT_EQ(err.text().find("someone"), std::string::npos) << err.text();
}

}  // namespace
