// The token list over an object service whose store can be made to refuse
// writes or become unreachable: rollback, argument checks, look-ups, the
// index re-check of the writers, and the start-up read.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "credentials/credentials.h"
#include "credentials/refresher.h"
#include "entities/tokens_codec.h"
#include "memory_object.h"

namespace {

using entities::TokenEntry;

const std::string kKey = "pre/config/tokens.yaml";

struct Store {
  std::shared_ptr<credtest::MemoryObject> object = std::make_shared<credtest::MemoryObject>();
  std::shared_ptr<entities::Tokens> tokens = std::make_shared<entities::Tokens>();
  credentials::objectConfig svc{*object, kKey, tokens, credentials::KeyPair{}};

  // Seeds the list and the file with entries (token, access key, active).
  void seed(std::initializer_list<std::tuple<const char*, const char*, bool>> entries) {
    for (auto [token, key, active] : entries) {
      TokenEntry e;
      e.Token = token;
      e.Info.AccessKey = key;
      e.Info.CreatedAt = std::chrono::system_clock::now();
      e.Info.Active = active;
      tokens->Entries.push_back(e);
    }
    tokens->Reindex();
    object->put(kKey, entities::tokensToYAML(tokens->Entries).value());
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& e : svc.GetAllTokens()) out.push_back(e.Token + "@" + e.Info.AccessKey);
    return out;
  }
  // The file in the bucket, as token@key.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto entries = entities::tokensFromYAML(object->get(kKey));
    EXPECT_TRUE(entries);
    for (const auto& e : entries.value_or(std::vector<TokenEntry>{}))
      out.push_back(e.Token + "@" + e.Info.AccessKey);
    return out;
  }
};

using V = std::vector<std::string>;

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

TEST(TokenStore, WritersKeepTheFileEqualToTheList) {
  Store s;
  auto a = s.svc.AddTokenToConfig("T1", "alice");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Token, "T1");
  EXPECT_EQ(a->Info.AccessKey, "alice");
  EXPECT_TRUE(a->Info.Active);
  ASSERT_TRUE(s.svc.AddTokenToConfig("T2", "bob"));
  EXPECT_EQ(s.stored(), (V{"T1@alice", "T2@bob"}));

  auto [index, found] = s.svc.GetToken("alice");
  ASSERT_EQ(index, 0);
  auto u = s.svc.UpdateTokenInConfig("T3", index, "alice");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_GE(u->Info.CreatedAt, found->Info.CreatedAt);
  EXPECT_EQ(s.listed(), (V{"T3@alice", "T2@bob"}));  // the replaced entry keeps its place
  EXPECT_EQ(s.stored(), s.listed());

  ASSERT_FALSE(s.svc.DeleteTokenInConfig(1, "bob"));
  EXPECT_EQ(s.stored(), (V{"T3@alice"}));
  ASSERT_FALSE(s.svc.DeleteTokenInConfig(0, "alice"));
  EXPECT_EQ(s.object->get(kKey), "[]\n");
  EXPECT_TRUE(s.svc.GetAllTokens().empty());
}

TEST(TokenStore, RefusedWriteRollsBack) {
  Store s;
  s.seed({{"T1", "alice", true}, {"T2", "bob", true}});
  const std::string before = s.object->get(kKey);
  s.object->failWrites = true;

  auto checkFailed = [&](const base::Error& err, const char* op) {
    ASSERT_TRUE(err) << op;
    EXPECT_TRUE(err.is(credentials::errFailedUploadingData())) << op;
    EXPECT_EQ(err.text(), "failed uploading data: store refused the write") << op;
    EXPECT_EQ(s.listed(), (V{"T1@alice", "T2@bob"})) << op;
    EXPECT_EQ(s.object->get(kKey), before) << op;
  };
  auto add = s.svc.AddTokenToConfig("T3", "carol");
  ASSERT_FALSE(add);
  checkFailed(add.error(), "add");
  auto upd = s.svc.UpdateTokenInConfig("T4", 1, "bob");
  ASSERT_FALSE(upd);
  checkFailed(upd.error(), "update");
  checkFailed(s.svc.DeleteTokenInConfig(0, "alice"), "delete");
  EXPECT_TRUE(s.svc.TokenExists("T1").second);
  EXPECT_FALSE(s.svc.TokenExists("T4").second);
}

TEST(TokenStore, ArgumentChecksChangeNothing) {
  Store s;
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    base::Error want;
  } cases[] = {
      {"add empty token", [&] { return errOf(s.svc.AddTokenToConfig("", "k")); }, credentials::errMissingToken()},
      {"add empty key", [&] { return errOf(s.svc.AddTokenToConfig("T", "")); }, credentials::errMissingAccessKey()},
      {"update empty token", [&] { return errOf(s.svc.UpdateTokenInConfig("", -1, "")); },
       credentials::errMissingToken()},
      {"update negative index", [&] { return errOf(s.svc.UpdateTokenInConfig("T", -1, "")); },
       credentials::errMissingIndexValue()},
      {"update empty key", [&] { return errOf(s.svc.UpdateTokenInConfig("T", 0, "")); },
       credentials::errMissingAccessKey()},
      {"update empty list", [&] { return errOf(s.svc.UpdateTokenInConfig("T", 0, "k")); },
       credentials::errIndexOutOfBounds()},
      {"delete negative index", [&] { return s.svc.DeleteTokenInConfig(-1, ""); }, credentials::errMissingIndexValue()},
      {"delete empty key", [&] { return s.svc.DeleteTokenInConfig(0, ""); }, credentials::errMissingAccessKey()},
      {"delete empty list", [&] { return s.svc.DeleteTokenInConfig(0, "k"); }, credentials::errIndexOutOfBounds()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  EXPECT_EQ(s.object->writes, 0);
  EXPECT_FALSE(s.object->has(kKey));
  EXPECT_EQ(credentials::errIndexOutOfBounds().text(), "index value out of bounds");
}

TEST(TokenStore, LookUpsTakeTheFirstActiveEntryAndReturnCopies) {
  Store s;
  s.seed({{"T0", "alice", false}, {"T1", "alice", true}, {"T2", "alice", true}, {"T3", "bob", false}});
  auto [index, e] = s.svc.GetToken("alice");
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Token, "T1");
  EXPECT_EQ(s.svc.GetToken("bob").first, -1);
  EXPECT_EQ(s.svc.GetToken("ALICE").first, -1);
  EXPECT_FALSE(s.svc.TokenExists("T0").second);
  EXPECT_FALSE(s.svc.TokenExists("T3").second);
  EXPECT_TRUE(s.svc.TokenExists("T2").second);
  EXPECT_EQ(s.svc.TokenExistsByAccessKey("alice").first.Token, "T1");
  EXPECT_FALSE(s.svc.TokenExistsByAccessKey("bob").second);
  auto all = s.svc.GetAllTokens();
  EXPECT_EQ(all.size(), 4u);  // inactive ones included
  all[1].Token = "changed";
  EXPECT_EQ(s.svc.GetToken("alice").second->Token, "T1");
}

// An index taken by GetToken may be stale by the time it is used; the
// writers never touch another access key's entry because of it.
TEST(TokenStore, StaleIndexNeverTouchesAnotherAdministrator) {
  {
    // Two deletes for alice race: the second must not remove bob's entry.
    Store s;
    s.seed({{"A", "alice", true}, {"B", "bob", true}});
    int index = s.svc.GetToken("alice").first;
    ASSERT_FALSE(s.svc.DeleteTokenInConfig(index, "alice"));
    EXPECT_EQ(s.svc.DeleteTokenInConfig(index, "alice"), credentials::errAssociatedTokenNotFound());
    EXPECT_EQ(s.stored(), (V{"B@bob"}));
  }
  {
    // A rotation after alice's entry was deleted must not replace bob's.
    Store s;
    s.seed({{"A", "alice", true}, {"B", "bob", true}});
    int index = s.svc.GetToken("alice").first;
    ASSERT_FALSE(s.svc.DeleteTokenInConfig(index, "alice"));
    auto u = s.svc.UpdateTokenInConfig("A2", index, "alice");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), credentials::errAssociatedTokenNotFound());
    EXPECT_EQ(s.stored(), (V{"B@bob"}));
  }
  {
    // Carol's entry moved up when alice's went: her update and delete
    // follow it.
    Store s;
    s.seed({{"A", "alice", true}, {"B", "bob", true}, {"C", "carol", true}});
    int index = s.svc.GetToken("carol").first;
    ASSERT_EQ(index, 2);
    ASSERT_FALSE(s.svc.DeleteTokenInConfig(0, "alice"));
    ASSERT_TRUE(s.svc.UpdateTokenInConfig("C2", index, "carol"));
    EXPECT_EQ(s.stored(), (V{"B@bob", "C2@carol"}));
    index = s.svc.GetToken("bob").first;
    ASSERT_FALSE(s.svc.DeleteTokenInConfig(1, "bob"));  // index 1 is carol's now
    EXPECT_EQ(s.stored(), (V{"C2@carol"}));
  }
}

TEST(TokenStore, ConcurrentRotationsLeaveOneEntryPerAdministrator) {
  Store s;
  s.seed({{"A", "alice", true}, {"B", "bob", true}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string key = t % 2 ? "alice" : "bob";
      for (int i = 0; i < 50; ++i) {
        auto [index, e] = s.svc.GetToken(key);
        if (index < 0) continue;
        auto token = key + std::to_string(t) + "-" + std::to_string(i);
        if (i % 10 == 9) (void)s.svc.DeleteTokenInConfig(index, key);
        // The entry may be gone since the look-up (deleted by another
        // thread): either of the two documented refusals, nothing else.
        else if (auto u = s.svc.UpdateTokenInConfig(token, index, key);
                 !u && u.error() != credentials::errAssociatedTokenNotFound() &&
                 u.error() != credentials::errIndexOutOfBounds())
          ADD_FAILURE() << u.error().text();
        if (s.svc.GetToken(key).first < 0) (void)s.svc.AddTokenToConfig(token, key);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.stored(), s.listed());
  for (const auto& e : s.svc.GetAllTokens()) EXPECT_EQ(e.Token.rfind(e.Info.AccessKey, 0), 0u) << e.Token;
}

TEST(TokenList, StartUpRead) {
  auto object = std::make_shared<credtest::MemoryObject>();
  entities::Tokens tokens;
  tokens.Entries.resize(3);  // left over: emptied first

  // Absent file: empty list, no error.
  EXPECT_FALSE(credentials::loadTokenList(*object, kKey, tokens));
  EXPECT_TRUE(tokens.Entries.empty());

  object->put(kKey, "- token: T1\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n");
  EXPECT_FALSE(credentials::loadTokenList(*object, kKey, tokens));
  ASSERT_EQ(tokens.Entries.size(), 1u);
  EXPECT_EQ(tokens.Entries[0].Info.AccessKey, "alice");

  // Unreachable store: not taken for an empty list.
  object->unreachable = true;
  auto err = credentials::loadTokenList(*object, kKey, tokens);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(credentials::errInternal()));
  EXPECT_EQ(err.text(), "internal error: dial tcp 127.0.0.1:9: connection refused");
  EXPECT_TRUE(tokens.Entries.empty());

  object->unreachable = false;
  object->put(kKey, "token: not a list\n");
  err = credentials::loadTokenList(*object, kKey, tokens);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("internal error: ", 0), 0u) << err.text();
  EXPECT_TRUE(tokens.Entries.empty());
}

// Look-ups run on every request: they never wait for a write of the token
// file in progress (a stalled store used to block them all), and see the
// list as it was until the write succeeded.
TEST(TokenStore, LookUpsDoNotWaitForAWriteInProgress) {
  Store s;
  s.seed({{"T1", "alice", true}});
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  s.object->beforeWrite = [&] {
    if (held.exchange(true)) return;
    writing.set_value();
    released.wait();
  };
  std::thread writer([&] { EXPECT_TRUE(s.svc.AddTokenToConfig("T2", "bob")); });
  writing.get_future().wait();

  auto lookup = std::async(std::launch::async, [&] {
    return s.svc.TokenExists("T1").second && !s.svc.TokenExists("T2").second && s.listed() == V{"T1@alice"};
  });
  auto status = lookup.wait_for(std::chrono::seconds(5));
  release.set_value();
  writer.join();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_TRUE(lookup.get());
  EXPECT_TRUE(s.svc.TokenExists("T2").second);
  EXPECT_EQ(s.stored(), (V{"T1@alice", "T2@bob"}));
}

// Other servers on the bucket write the same file: a refresh reads it only
// when its ETag changed, takes what is there (no file: no tokens), and keeps
// the list through a store outage.
TEST(TokenList, RefreshFollowsTheFile) {
  Store s;
  s.seed({{"T1", "alice", true}});
  ASSERT_FALSE(credentials::loadTokenList(*s.object, kKey, *s.tokens));
  const int readsAfterLoad = s.object->reads;

  auto r = credentials::refreshTokenList(*s.object, kKey, *s.tokens);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(s.object->reads, readsAfterLoad);  // unchanged: a HEAD, no read

  auto other = s.tokens->Entries;
  other.push_back(other.front());
  other.back().Token = "T9";
  s.object->put(kKey, entities::tokensToYAML(other).value());
  r = credentials::refreshTokenList(*s.object, kKey, *s.tokens);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.listed(), (V{"T1@alice", "T9@alice"}));

  s.object->unreachable = true;
  EXPECT_FALSE(credentials::refreshTokenList(*s.object, kKey, *s.tokens));
  EXPECT_EQ(s.listed(), (V{"T1@alice", "T9@alice"}));
  s.object->unreachable = false;

  s.object->put(kKey, "token: not a list\n");
  EXPECT_FALSE(credentials::refreshTokenList(*s.object, kKey, *s.tokens));
  EXPECT_EQ(s.listed(), (V{"T1@alice", "T9@alice"}));

  s.object->erase(kKey);
  r = credentials::refreshTokenList(*s.object, kKey, *s.tokens);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(s.listed().empty());
  EXPECT_FALSE(s.svc.TokenExists("T1").second);
}

// A write starts from the file as another server left it, so neither
// server's entries are lost, whether or not a refresh ran in between.
TEST(TokenStore, WritesKeepEntriesOfOtherServers) {
  Store s;
  s.seed({{"T1", "alice", true}});
  ASSERT_FALSE(credentials::loadTokenList(*s.object, kKey, *s.tokens));
  auto other = s.tokens->Entries;
  other.push_back(other.front());
  other.back().Token = "T9";
  other.back().Info.AccessKey = "bob";
  s.object->put(kKey, entities::tokensToYAML(other).value());

  ASSERT_TRUE(s.svc.AddTokenToConfig("T2", "carol"));
  EXPECT_EQ(s.stored(), (V{"T1@alice", "T9@bob", "T2@carol"}));
  EXPECT_EQ(s.listed(), s.stored());
  ASSERT_FALSE(s.svc.DeleteTokenInConfig(1, "bob"));
  EXPECT_EQ(s.stored(), (V{"T1@alice", "T2@carol"}));
}

TEST(TokenRefresher, RefreshesUntilDestroyed) {
  std::atomic<int> calls{0};
  {
    credentials::TokenRefresher r(
        [&]() -> base::Result<bool> {
          // Failures and successes alternate: the thread keeps going.
          if (++calls % 2) return base::Fail(base::Errorf("store down"));
          return true;
        },
        std::chrono::milliseconds(5));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls < 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int atStop = calls;
  EXPECT_GE(atStop, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, atStop);

  // A long period does not hold up the stop.
  auto stopped = std::async(std::launch::async, [] {
    credentials::TokenRefresher r([]() -> base::Result<bool> { return false; }, std::chrono::hours(1));
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
