// The signing key pair in the bucket and the once-only initialisation.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "credentials/credentials.h"
#include "memory_object.h"

namespace {

using namespace std::chrono_literals;

const std::string kPriv = "pre/config/jwt-signing-key.pem";
const std::string kPub = "pre/config/jwt-signing-key.pub";

TEST(SigningKeys, FreshBucketGetsANewPairThatIsReusedLater) {
  credtest::MemoryObject object;
  auto first = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(object.get(kPriv), first->priv);
  EXPECT_EQ(object.get(kPub), first->pub);
  EXPECT_EQ(object.get(kPriv).size(), 64u);
  EXPECT_EQ(object.get(kPub).size(), 32u);
  EXPECT_EQ(object.writes, 2);

  auto again = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->priv, first->priv);
  EXPECT_EQ(again->pub, first->pub);
  EXPECT_EQ(object.writes, 2);
}

// A lost public key is the second half of the private one: it is stored
// again and every issued token stays valid.
TEST(SigningKeys, LostPublicKeyIsDerivedFromThePrivateKey) {
  credtest::MemoryObject object;
  auto first = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(first);
  object.erase(kPub);
  auto second = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->priv, first->priv);
  EXPECT_EQ(second->pub, first->pub);
  EXPECT_EQ(object.get(kPub), first->pub);
  EXPECT_EQ(object.get(kPriv), first->priv);

  // A private key whose second half is not its seed's public key is
  // damaged: refused, and nothing is written.
  object.erase(kPub);
  std::string damaged = first->priv;
  damaged[40] ^= 1;
  object.put(kPriv, damaged);
  int writes = object.writes;
  auto refused = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(credentials::errInternal())) << refused.error().text();
  EXPECT_EQ(object.writes, writes);
}

TEST(SigningKeys, LostPrivateKeyMakesANewPair) {
  credtest::MemoryObject object;
  auto first = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(first);
  object.erase(kPriv);
  auto second = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->pub, first->pub);
  EXPECT_EQ(object.get(kPub), second->pub);
  EXPECT_EQ(object.get(kPriv), second->priv);
}

// Servers starting together on an empty bucket race to create the private
// key; all of them adopt the one that was created first, with no waiting.
TEST(SigningKeys, ServersStartingTogetherShareOnePair) {
  credtest::MemoryObject object;
  constexpr int kServers = 4;
  std::vector<base::Result<credentials::KeyPair>> pairs(kServers, base::Fail(base::Errorf("not run")));
  std::latch start(kServers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      pairs[i] = credentials::prepareSigningKeys(object, 0ms);
    });
  for (auto& t : threads) t.join();
  for (const auto& p : pairs) {
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->priv, object.get(kPriv));
    EXPECT_EQ(p->pub, object.get(kPub));
  }
  EXPECT_EQ(object.get(kPriv).substr(32), object.get(kPub));
}

TEST(SigningKeys, UnreachableStoreNeverReplacesThePair) {
  credtest::MemoryObject object;
  auto first = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_TRUE(first);
  object.unreachable = true;
  auto second = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(credentials::errKeyStateUnknown())) << second.error().text();
  object.unreachable = false;
  EXPECT_EQ(object.get(kPub), first->pub);
  EXPECT_EQ(object.get(kPriv), first->priv);
  EXPECT_EQ(object.writes, 2);
}

TEST(SigningKeys, RefusedWriteAndDamagedPairFail) {
  credtest::MemoryObject object;
  object.failWrites = true;
  auto r = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store refused the write");

  object.failWrites = false;
  object.put(kPriv, std::string(64, 'x'));
  object.put(kPub, std::string(31, 'y'));
  r = credentials::prepareSigningKeys(object, 0ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(credentials::errInternal())) << r.error().text();
  EXPECT_EQ(object.get(kPub), std::string(31, 'y'));  // left for an operator to look at
}

// The process state can be initialised once, so the whole life cycle is one
// test.
TEST(SigningKeys, DerivedSecretsFollowTheKeyPairAndThePurpose) {
  auto object = std::make_shared<credtest::MemoryObject>();
  auto pair = credentials::generateKeyPair();
  auto other = credentials::generateKeyPair();
  ASSERT_TRUE(pair && other);
  auto tokens = std::make_shared<entities::Tokens>();
  // Two servers reading the same pair from the bucket derive the same secret.
  credentials::objectConfig a(*object, "k", tokens, *pair), b(*object, "k", tokens, *pair),
      c(*object, "k", tokens, *other);
  EXPECT_EQ(a.DeriveSecret("links"), b.DeriveSecret("links"));
  EXPECT_EQ(a.DeriveSecret("links"), base::hmacSha256(pair->priv, "links"));
  EXPECT_EQ(a.DeriveSecret("links").size(), 32u);
  EXPECT_NE(a.DeriveSecret("links"), a.DeriveSecret("other"));
  EXPECT_NE(a.DeriveSecret("links"), c.DeriveSecret("links"));
}

// The ids whoami gives: the same on every server of the pair, apart for
// other names and kinds, and nothing a caller could compute or read back.
TEST(SigningKeys, OpaqueIDsFollowTheKeyPairAndNameNothing) {
  auto object = std::make_shared<credtest::MemoryObject>();
  auto pair = credentials::generateKeyPair();
  auto other = credentials::generateKeyPair();
  ASSERT_TRUE(pair && other);
  auto tokens = std::make_shared<entities::Tokens>();
  credentials::objectConfig a(*object, "k", tokens, *pair), b(*object, "k", tokens, *pair),
      c(*object, "k", tokens, *other);
  const std::string id = credentials::opaqueID(a, "account", "alice");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id, credentials::opaqueID(b, "account", "alice"));
  EXPECT_NE(id, credentials::opaqueID(c, "account", "alice"));
  EXPECT_NE(id, credentials::opaqueID(a, "account", "bob"));
  EXPECT_NE(id, credentials::opaqueID(a, "owner", "alice"));
  // Not a plain hash of the name, which anyone could compute.
  EXPECT_NE(id, base::hexEncode(base::sha256("alice")).substr(0, 24));
  EXPECT_NE(id, base::hexEncode(base::hmacSha256("", std::string("account") + '\0' + "alice")).substr(0, 24));
}

TEST(InitService, OnceForConcurrentCallersThenTheServiceWorks) {
  auto object = std::make_shared<credtest::MemoryObject>();
  auto before = credentials::NewService(*object);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), credentials::errMissingInitCall());

  object->put("pre/config/tokens.yaml",
              "- token: T1\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n");
  std::vector<base::Error> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = credentials::InitService(*object); });
  for (auto& t : threads) t.join();
  for (const auto& err : results) EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(object->writes, 2);  // one key pair, written once

  auto svc = credentials::NewService(*object);
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_TRUE((*svc)->TokenExists("T1").second);
  auto token = (*svc)->GenerateAccessToken("bob");
  ASSERT_TRUE(token);
  ASSERT_TRUE((*svc)->ValidateJWT(*token));
  ASSERT_TRUE((*svc)->AddTokenToConfig(*token, "bob"));

  // A second service shares the process's list and key pair.
  auto other = credentials::NewService(*object);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->TokenExists(*token).second);
  EXPECT_TRUE((*other)->ValidateJWT(*token));
  EXPECT_FALSE(credentials::InitService(*object));
  EXPECT_EQ(object->writes, 3);
}

}  // namespace
