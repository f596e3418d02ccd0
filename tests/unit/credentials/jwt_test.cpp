// Ed25519 signing, key IDs, the token format, token lifetimes and
// validation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "base/strings.h"
#include "credentials/credentials.h"
#include "memory_object.h"
#include "tz.h"

namespace {

using namespace std::chrono_literals;
using credentials::KeyPair;

// Decodes base64url input for the tests. A failed decode is recorded and the test carries on with
// whatever was decoded, so a bad literal shows up with its text instead of ending the run.
std::string unb64(std::string_view s) {
  std::string out;
  EXPECT_TRUE(base::base64UrlDecode(s, out)) << s;
  return out;
}

// RFC 8037, Appendix A.1 and A.4.
const std::string kRfcSeed = unb64("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
const std::string kRfcPub = unb64("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
// The private key is the seed followed by the public key, 32 + 32 = 64 bytes. Constants in one
// source file are initialised in the order they stand, so this one must stay below the two strings
// it joins.
const KeyPair kRfcKeys{kRfcSeed + kRfcPub, kRfcPub};

// Builds a service over the given keys with a new, empty token list on each call. The store is
// static because the bucket's fault hook keeps a pointer to its MemoryObject; a local one would be
// gone when the service is used.
credentials::objectConfig serviceWith(const KeyPair& keys) {
  static credtest::MemoryObject store;
  return credentials::objectConfig(store, "pre/config/tokens.yaml", std::make_shared<entities::Tokens>(), keys);
}

TEST(Ed25519, SignsTheRfc8037Example) {
  const std::string input = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
  auto sig = credentials::signEd25519(kRfcKeys.priv, input);
  ASSERT_TRUE(sig) << sig.error().text();
  // Ed25519 is deterministic: the same key and input give the same 64 bytes, so the whole
  // signature can be compared.
  EXPECT_EQ(base::base64UrlEncode(*sig),
            "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");

  auto bad = credentials::signEd25519(kRfcSeed, input);  // 32 bytes: not the 64-byte form
  EXPECT_FALSE(bad);
}

TEST(Ed25519, GeneratedPairIsSeedThenPublicKey) {
  auto a = credentials::generateKeyPair();
  auto b = credentials::generateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->priv.size(), 64u);
  EXPECT_EQ(a->pub.size(), 32u);
  // The public half is stored twice, and prepareSigningKeys relies on this to restore a lost
  // public key from the private one.
  EXPECT_EQ(a->priv.substr(32), a->pub);
  EXPECT_NE(a->pub, b->pub);
}

TEST(KeyID, IsIssuerAndHexOfTheFirst16DigestBytes) {
  // A fixed key pins the exact ID. A change in how it is derived would alter the "kid" of the same
  // key, and tokens issued before would no longer match.
  EXPECT_EQ(credentials::keyIDFor(kRfcPub), "velmo/tessary:21fe31dfa154a261626bf854046fd227");
  auto keys = credentials::generateKeyPair();
  ASSERT_TRUE(keys);
  // regex_match must cover the whole string, so exactly 32 hex digits, two for each of the 16
  // bytes, may follow the issuer.
  EXPECT_TRUE(std::regex_match(credentials::keyIDFor(keys->pub), std::regex("velmo/tessary:[0-9a-f]{32}")));
}

TEST(Expiry, OneCalendarYearLaterInLocalTime) {
  struct Case {
    const char* tz;
    int from[6];
    int to[6];
    long long seconds;  // exp - iat
  } cases[] = {
      // 29 February moves to 1 March; 366 days, no net DST change.
      {"Europe/Berlin", {2024, 2, 29, 12, 0, 0}, {2025, 3, 1, 12, 0, 0}, 366 * 86400LL},
      {"UTC", {2024, 2, 29, 12, 0, 0}, {2025, 3, 1, 12, 0, 0}, 366 * 86400LL},
      {"UTC", {2023, 6, 15, 8, 30, 5}, {2024, 6, 15, 8, 30, 5}, 366 * 86400LL},
      // Same wall time across a DST change: winter time to summer time.
      {"Europe/Berlin", {2024, 3, 31, 12, 0, 0}, {2025, 3, 31, 12, 0, 0}, 365 * 86400LL},
      {"Europe/Berlin", {2024, 3, 30, 12, 0, 0}, {2025, 3, 30, 12, 0, 0}, 365 * 86400LL - 3600},
      {"America/New_York", {2023, 12, 31, 23, 59, 59}, {2024, 12, 31, 23, 59, 59}, 366 * 86400LL},
  };
  for (const auto& c : cases) {
    // The zone has to be set before the times are built, since the same wall-clock fields mean
    // different instants in different zones.
    credtest::ScopedTZ tz(c.tz);
    auto from = credtest::localTime(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]);
    auto want = credtest::localTime(c.to[0], c.to[1], c.to[2], c.to[3], c.to[4], c.to[5]);
    // The extra 250 ms must not reach the result: the expected time is a whole second, so the
    // expiry drops the fraction.
    auto got = credentials::expiryAfterOneYear(from + 250ms);
    EXPECT_EQ(got, want) << c.tz << " " << c.from[0] << "-" << c.from[1] << "-" << c.from[2];
    // Measured from the whole second. For Berlin, 30 March 2024 is still winter time and 30 March
    // 2025 at noon is summer time, so the year is 31536000 - 3600 = 31532400 seconds long.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got - from).count(), c.seconds) << c.tz;
  }
}

TEST(AccessToken, HeaderAndClaimsAreExactAndSorted) {
  credtest::ScopedTZ tz("Europe/Berlin");
  auto svc = serviceWith(kRfcKeys);
  // The issue time is 12:00:00.7, so a fraction that leaked into "iat" or "exp" would break the
  // exact comparison below.
  auto issued = credtest::localTime(2024, 2, 29, 12, 0, 0) + 700ms;
  auto token = svc.generateAccessTokenAt("admin-key", issued);
  ASSERT_TRUE(token) << token.error().text();

  auto parts = base::split(*token, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(unb64(parts[0]), R"({"alg":"EdDSA","kid":"velmo/tessary:21fe31dfa154a261626bf854046fd227","typ":"JWT"})");
  // The 700 ms are taken off first, because the standard leaves it open whether to_time_t rounds
  // or truncates.
  long long iat = std::chrono::system_clock::to_time_t(issued - 700ms);
  long long exp = std::chrono::system_clock::to_time_t(credtest::localTime(2025, 3, 1, 12, 0, 0));
  // "jti" is 16 random bytes, so that no two tokens are the same string.
  const std::string claims = unb64(parts[1]);
  // The match holds iterators into claims, so claims has to outlive it. Unpadded base64url carries
  // 6 bits a character, and the 128 bits of a "jti" therefore need 22 characters.
  std::smatch jti;
  ASSERT_TRUE(std::regex_search(claims, jti, std::regex(R"re("jti":"([A-Za-z0-9_-]{22})")re"))) << claims;
  // Only the random "jti" is copied from the token; everything else is rebuilt, so an additional
  // claim, a missing one or another order fails.
  EXPECT_EQ(claims, "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat) +
                        ",\"iss\":\"velmo/tessary\",\"jti\":\"" + jti[1].str() + "\",\"sub\":\"admin-key\"}");
  // The signature covers the two encoded parts with their dot, not the decoded JSON. Signing that
  // text again must give the third part.
  auto sig = credentials::signEd25519(kRfcKeys.priv, parts[0] + "." + parts[1]);
  ASSERT_TRUE(sig);
  EXPECT_EQ(parts[2], base::base64UrlEncode(*sig));

  // Signing is deterministic and the times whole seconds, yet a token made
  // in the same second (a rotation) differs, and both verify.
  auto again = svc.generateAccessTokenAt("admin-key", issued - 500ms);
  // The second issue time is 12:00:00.2, within the same second as 12:00:00.7. Both tokens have
  // equal "iat" and "exp", which leaves "jti" as the only difference.
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *token);
  EXPECT_TRUE(svc.validateJWTAt(*again, issued));
  EXPECT_TRUE(svc.validateJWTAt(*token, issued));
  // Strings are written as Go's encoder writes them.
  auto odd = svc.generateAccessTokenAt("a<b>&c\"d", issued);
  ASSERT_TRUE(odd);
  EXPECT_NE(unb64(base::split(*odd, '.')[1]).find(R"("sub":"a\u003cb\u003e\u0026c\"d")"), std::string::npos);

  auto empty = svc.GenerateAccessToken("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), credentials::errMissingAccessKey());
}

TEST(AccessToken, ValidatesOwnTokenWithItsClaims) {
  auto svc = serviceWith(kRfcKeys);
  auto now = std::chrono::system_clock::now();
  auto token = svc.GenerateAccessToken("admin-key");
  ASSERT_TRUE(token);
  auto parsed = svc.ValidateJWT(*token);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Subject, "admin-key");
  EXPECT_EQ(parsed->Issuer, "velmo/tessary");
  // The clock is read before the token is made, so a run that crosses a second boundary needs the
  // tolerance of 2 seconds.
  EXPECT_NEAR(static_cast<double>(parsed->IssuedAt), static_cast<double>(std::chrono::system_clock::to_time_t(now)), 2);
  // The bound of 364 days holds on every date: the shortest calendar year is 365 days, less an
  // hour when summer time has begun.
  EXPECT_GT(parsed->Expiry, parsed->IssuedAt + 364 * 86400LL);
}

TEST(AccessToken, RejectsForeignMalformedAndExpiredTokens) {
  auto svc = serviceWith(kRfcKeys);
  auto other = credentials::generateKeyPair();
  ASSERT_TRUE(other);
  const std::string kid = svc.pubKeyID();
  auto now = std::chrono::system_clock::now();
  long long nowSecs = std::chrono::system_clock::to_time_t(now);
  nlohmann::json header = {{"alg", "EdDSA"}, {"kid", kid}, {"typ", "JWT"}};
  // These claims have no "jti", and the good token built from them still validates, so validation
  // does not ask for one.
  auto claimsWithExp = [&](long long exp) {
    return nlohmann::json{{"exp", exp}, {"iat", nowSecs - 10}, {"iss", "velmo/tessary"}, {"sub", "k"}};
  };
  // A lambda that returns a value cannot use ASSERT. A failed signing would yield an empty token,
  // which is refused like the bad cases, so EXPECT_TRUE has to report it.
  auto sign = [&](const std::string& priv, const nlohmann::json& h, const nlohmann::json& c) {
    auto t = credentials::signCompact(priv, h, c);
    EXPECT_TRUE(t);
    return t.value_or("");
  };
  const std::string good = sign(kRfcKeys.priv, header, claimsWithExp(nowSecs + 3600));
  // The unchanged token has to pass first. Otherwise the refusals below could come from the shared
  // header or claims and not from the one thing each case changes.
  ASSERT_TRUE(svc.validateJWTAt(good, now));

  nlohmann::json noKid = {{"alg", "EdDSA"}, {"typ", "JWT"}};
  nlohmann::json otherKid = {{"alg", "EdDSA"}, {"kid", credentials::keyIDFor(other->pub)}, {"typ", "JWT"}};
  // The signature over this header is still made with the right key, so the refusal has to come
  // from the "alg" value.
  nlohmann::json algNone = {{"alg", "none"}, {"kid", kid}, {"typ", "JWT"}};
  nlohmann::json noExp = {{"iat", nowSecs}, {"iss", "velmo/tessary"}, {"sub", "k"}};
  auto parts = base::split(good, '.');
  std::string tamperedClaims = base::base64UrlEncode(R"({"exp":9999999999,"iat":1,"iss":"velmo/tessary","sub":"root"})");

  struct Case {
    const char* name;
    std::string token;
    base::Error want;  // identity to expect; empty: any error
  } cases[] = {
      {"signed by another key", sign(other->priv, header, claimsWithExp(nowSecs + 3600)), {}},
      {"no kid", sign(kRfcKeys.priv, noKid, claimsWithExp(nowSecs + 3600)), {}},
      {"kid of another key", sign(kRfcKeys.priv, otherKid, claimsWithExp(nowSecs + 3600)), {}},
      {"alg none", sign(kRfcKeys.priv, algNone, claimsWithExp(nowSecs + 3600)), {}},
      {"claims changed", parts[0] + "." + tamperedClaims + "." + parts[2], {}},
      {"signature cut", parts[0] + "." + parts[1] + "." + parts[2].substr(0, 40), {}},
      {"no signature", parts[0] + "." + parts[1] + ".", {}},
      {"four parts", good + ".x", {}},
      {"two parts", parts[0] + "." + parts[1], {}},
      {"empty", "", {}},
      {"bearer prefix kept", "bearer " + good, {}},
      {"not base64", "e$$.e$$.e$$", {}},
      {"expired one second ago", sign(kRfcKeys.priv, header, claimsWithExp(nowSecs - 1)), credentials::errTokenExpired()},
      {"no exp", sign(kRfcKeys.priv, header, noExp), credentials::errTokenWithoutExpiry()},
  };
  for (const auto& c : cases) {
    // Each case is checked at the same instant the claims were built from, so a slow run cannot
    // shift the expiry cases.
    auto r = svc.validateJWTAt(c.token, now);
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text();
    }
  }
  EXPECT_EQ(credentials::errTokenExpired().text(), "token has expired");

  // A token that verified once is remembered, yet its expiry still counts on
  // every later check.
  ASSERT_TRUE(svc.validateJWTAt(good, now));
  // The token expires 3600 seconds after now and is checked 7200 seconds after it.
  auto later = svc.validateJWTAt(good, now + std::chrono::hours(2));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), credentials::errTokenExpired());
}

TEST(AccessToken, DamagedPublicKeyIsAnInternalError) {
  // One byte is missing from the public key while the private key is whole. The token is malformed
  // too, yet the key's fault is the one reported, so a broken server is not mistaken for a bad
  // token.
  auto svc = serviceWith({kRfcKeys.priv, kRfcPub.substr(0, 31)});
  auto r = svc.ValidateJWT("a.b.c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(credentials::errInternal())) << r.error().text();
}

// The scheme is matched in any letter case but needs its space: "Bearer" alone or followed by a
// tab comes back unchanged. The hub prefix is removed afterwards, so "bEaReR hf_T" becomes "hf_T"
// and then "T".
TEST(BearerToken, StripsBearerThenHubPrefix) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Bearer T.x.y", "T.x.y"},  {"T.x.y", "T.x.y"},         {"hf_T.x.y", "T.x.y"},
      {"Bearer hf_T.x.y", "T.x.y"}, {"bearer T.x.y", "T.x.y"}, {"Bearer", "Bearer"},
      {"Bearer ", ""},            {"", ""},                   {"BEARER T", "T"},
      {"bEaReR hf_T", "T"},       {"Bearer\tT", "Bearer\tT"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials::BearerToken(c.header), c.want) << c.header;
}

// git's form: the token as the password of any user name. What does not
// decode to user:password is no token, never the header's text.
TEST(BearerToken, TakesTheBasicPasswordAndNothingMalformed) {
  auto basic = [](std::string_view userPass) { return "Basic " + base::base64Encode(userPass); };
  // The fields are std::string because the headers are built at run time. The row with a NUL byte
  // passes its length of 4, as the literal would otherwise end before that byte.
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {basic("git:T.x.y"), "T.x.y"},
      {basic("anyone:hf_T.x.y"), "T.x.y"},
      {"basic " + base::base64Encode("u:T"), "T"},
      {basic(":T"), "T"},
      {basic("u:T:with:colons"), "T:with:colons"},
      {basic("u:"), ""},
      {basic("no-colon"), ""},
      {basic("u:T\nX-Other: 1"), ""},
      {basic(std::string("u:T\0", 4)), ""},
      {"Basic !!!not base64", ""},
      {"Basic " + base::base64Encode("u:T").substr(1), ""},
      {"Basic ", ""},
      {"Basic", "Basic"},
  };
  // The password starts after the first colon, so "u:T:with:colons" gives "T:with:colons". A line
  // break or NUL in it gives no token, and neither does base64 cut to three characters, which is
  // not a full group of four.
  for (const auto& c : cases) EXPECT_EQ(credentials::BearerToken(c.header), c.want) << c.header;
}

}  // namespace
