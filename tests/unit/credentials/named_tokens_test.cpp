// Named tokens: what an administrator may ask for (names, roles,
// namespaces), how entries with roles are written and read back (files of
// earlier versions included), and the list's writers for named tokens
// beside the default ones.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/credentials.h"
#include "credentials/token_request.h"
#include "entities/tokens_codec.h"
#include "memory_object.h"
#include "tz.h"

namespace {

using entities::TokenEntry;

// The service writes its list under this key and stored() reads it back; both must use the same
// one.
const std::string kTokensKey = "pre/config/tokens.yaml";

// Folds a parse result into one line that a table can hold: name "ci", role "write" and namespaces
// a and b become "ci/write a b". The "400: " is put in front here and is not part of the error's
// text.
std::string outcome(const base::Result<credentials::TokenRequest>& wanted) {
  if (!wanted) return "400: " + wanted.error().text();
  std::string out = wanted->name + "/" + wanted->role;
  for (const auto& ns : wanted->namespaces) out += " " + ns;
  return out;
}

TEST(TokenRequest, WhatAnAdministratorMayAskFor) {
  // One character more than the longest name allowed, 64.
  const std::string longName(65, 'a');
  struct Case {
    std::string body;
    std::string want;  // "name/role ns..." or the start of "400: reason"
  } cases[] = {
      {R"({"name":"ci","role":"read"})", "ci/read"},
      {R"({"name":"ci-1.b_2","role":"write","namespaces":["team","x.y"]})", "ci-1.b_2/write team x.y"},
      {R"({"name":"ci","role":"write","namespaces":["a","b","a"]})", "ci/write a b"},
      // Roles.
      {R"({"name":"ci","role":"admin"})", "400: unknown role \"admin\""},
      {R"({"name":"ci","role":"Read"})", "400: unknown role \"Read\""},
      {R"({"name":"ci"})", "400: missing role"},
      {R"({"name":"ci","role":""})", "400: missing role"},
      {R"({"name":"ci","role":1})", "400: \"role\" is not a string"},
      // Names.
      {R"({"role":"read"})", "400: missing token name"},
      {R"({"name":"","role":"read"})", "400: missing token name"},
      {R"({"name":"-ci","role":"read"})", "400: token name \"-ci\" must begin"},
      {R"({"name":"a b","role":"read"})", "400: token name \"a b\" may hold only"},
      {R"({"name":"a/b","role":"read"})", "400: token name \"a/b\" may hold only"},
      {R"({"name":"a..b","role":"read"})", "400: token name \"a..b\" must not contain"},
      {R"({"name":"é","role":"read"})", "400: token name"},
      {R"({"name":")" + longName + R"(","role":"read"})", "400: token name longer than 64"},
      // Namespaces.
      // A token of every owner is asked for by leaving the member out: an
      // empty list (a script that found no owner) or null never makes one.
      {R"({"name":"ci","role":"write","namespaces":[]})", "400: \"namespaces\" is empty"},
      {R"({"name":"ci","role":"read","namespaces":[]})", "400: \"namespaces\" is empty"},
      {R"({"name":"ci","role":"write","namespaces":null})", "400: \"namespaces\" is not a list"},
      {R"({"name":"ci","role":"read","namespaces":"team"})", "400: \"namespaces\" is not a list"},
      {R"({"name":"ci","role":"read","namespaces":[1]})", "400: a namespace is not a string"},
      {R"({"name":"ci","role":"read","namespaces":[""]})", "400: missing namespace"},
      {R"({"name":"ci","role":"read","namespaces":["team/x"]})", "400: namespace \"team/x\" may hold only"},
      {R"({"name":"ci","role":"read","namespaces":[".."]})", "400: namespace \"..\" must begin"},
      {R"({"name":"ci","role":"read","namespaces":["a\u0000"]})", "400: namespace"},
      // The body itself.
      {R"({"name":"ci","role":"read","namespace":["team"]})", "400: unknown member \"namespace\""},
      {R"(["ci"])", "400: the body is not a JSON object"},
      {"", "400: the body is not JSON"},
      {"{", "400: the body is not JSON"},
      {R"({"name":"ci","role":"read","namespaces":[)" + std::string(100000, '[') + "]}",
       "400: json: nested too deeply"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(credentials::parseTokenRequest(c.body));
    // Only the first characters, as many as the expected text has, are compared. That lets a row
    // give the start of a reason, such as "must begin", without repeating its full wording.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body << " -> " << got;
  }
  std::string many = R"({"name":"ci","role":"read","namespaces":[)";
  // The loop runs from 0 to 100 inclusive, which makes 101 names, one over the limit. They all
  // differ, because repeated namespaces are merged, as the row with "a","b","a" shows, and might
  // not count towards it.
  for (int i = 0; i <= 100; ++i) many += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\"";
  EXPECT_EQ(outcome(credentials::parseTokenRequest(many + "]}")), "400: at most 100 namespaces");
}

// Builds an active list entry without going through the service. An empty name and role make it an
// account's default token.
TokenEntry named(std::string token, std::string key, std::string name, std::string role,
                 std::vector<std::string> namespaces = {}) {
  TokenEntry e;
  e.Token = std::move(token);
  e.Info.AccessKey = std::move(key);
  // The time is 10:00 in the zone in force at the call, so tests that compare the text "10:00:00Z"
  // set UTC before they call this.
  e.Info.CreatedAt = credtest::localTime(2024, 5, 1, 10, 0, 0);
  e.Info.Active = true;
  e.Info.Name = std::move(name);
  e.Info.Role = std::move(role);
  e.Info.Namespaces = std::move(namespaces);
  return e;
}

TEST(TokensYAML, RolesAndNamespacesRoundTripAndOldFilesAreWriteTokens) {
  credtest::ScopedTZ tz("UTC");
  // A default token keeps the form earlier versions wrote and read.
  std::vector<TokenEntry> list = {named("T0", "alice", "", ""),
                                  named("T1", "alice", "ci", "read", {"team", "true"}),
                                  named("T2", "alice", "deploy", "write")};
  auto text = entities::tokensToYAML(list);
  ASSERT_TRUE(text) << text.error().text();
  // The optional members are written only when they are set, so T0 has none and T2 has no
  // namespaces. The namespace "true" is quoted, as plain YAML would read it as a boolean and not
  // as a string.
  EXPECT_EQ(*text,
            "- token: T0\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n"
            "- token: T1\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n"
            "    name: ci\n    role: read\n    namespaces:\n      - team\n      - \"true\"\n"
            "- token: T2\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n"
            "    name: deploy\n    role: write\n");
  auto back = entities::tokensFromYAML(*text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].Info.Name, "ci");
  // role() is the role in effect, while the Role field is what the entry stores. They differ for
  // default tokens, whose empty Role counts as "write".
  EXPECT_EQ((*back)[1].Info.role(), "read");
  EXPECT_EQ((*back)[1].Info.Namespaces, (std::vector<std::string>{"team", "true"}));
  EXPECT_EQ((*back)[2].Info.role(), "write");
  EXPECT_TRUE((*back)[2].Info.Namespaces.empty());

  // An earlier version's file: no names, no roles: write tokens without limits.
  auto old = entities::tokensFromYAML(
      "- token: T1\n  info:\n    access_key: alice\n    created_at: 2024-05-01T10:00:00Z\n    active: true\n");
  ASSERT_TRUE(old);
  EXPECT_TRUE((*old)[0].Info.isDefault());
  EXPECT_EQ((*old)[0].Info.role(), "write");
  // With no name stored, the access key is shown in its place.
  EXPECT_EQ((*old)[0].Info.displayName(), "alice");
  EXPECT_TRUE((*old)[0].Info.Namespaces.empty());

  // A role no version writes reads as itself, which writes nothing; a
  // malformed list of namespaces is no list at all.
  auto odd = entities::tokensFromYAML("- token: T\n  info:\n    access_key: a\n    role: admin\n    active: true\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0].Info.role(), "admin");
  // Reading fails as a whole instead of dropping the bad list. An entry without namespaces is not
  // limited to any, so ignoring the mistake would widen what the token may do.
  EXPECT_FALSE(entities::tokensFromYAML("- token: T\n  info:\n    namespaces: team\n"));
  EXPECT_FALSE(entities::tokensFromYAML("- token: T\n  info:\n    namespaces: [[a]]\n"));
}

TEST(TokensJSON, ListedEntriesNeverCarryTheValue) {
  credtest::ScopedTZ tz("UTC");
  auto listed = entities::toListedJSON(named("SECRET", "alice", "ci", "read", {"team"}));
  // Comparing the complete text proves that the token's value is not there under any member name,
  // and it pins the order of the members too.
  EXPECT_EQ(listed.dump(), R"({"name":"ci","default":false,"role":"read","namespaces":["team"],)"
                           R"("access_key":"alice","created_at":"2024-05-01T10:00:00Z"})");
  auto fallback = entities::toListedJSON(named("SECRET", "alice", "", ""));
  // A default token is listed under its access key. This is why a named token may not take an
  // access key as its name: the two could not be told apart in the list.
  EXPECT_EQ(fallback["name"], "alice");
  EXPECT_EQ(fallback["default"], true);
  EXPECT_EQ(fallback["role"], "write");
  // The default token's answer keeps the members of earlier versions only.
  EXPECT_EQ(entities::toJSON(named("T", "alice", "", "")).dump(),
            R"({"token":"T","info":{"access_key":"alice","created_at":"2024-05-01T10:00:00Z","active":true}})");
  auto who = entities::toJSON(
      entities::tokenInfoFor(named("T", "alice", "ci", "read"), "id", [](std::string_view) { return std::string(); }));
  // The outer name is the account's access key, and the token's own name appears only as the
  // display name inside "auth".
  EXPECT_EQ(who["name"], "alice");
  EXPECT_EQ(who["auth"]["accessToken"]["displayName"], "ci");
  EXPECT_EQ(who["auth"]["accessToken"]["role"], "read");
}

// Gives each test its own store, list and service, so indexes and write counts start from nothing.
struct NamedStore {
  std::shared_ptr<credtest::MemoryObject> object = std::make_shared<credtest::MemoryObject>();
  std::shared_ptr<entities::Tokens> tokens = std::make_shared<entities::Tokens>();
  // Members are initialised in the order they are declared, so the service must come after the
  // object and the list it is built from. The key pair is left empty because these tests pass
  // token values in as plain strings and sign nothing.
  credentials::objectConfig svc{*object, kTokensKey, tokens, credentials::KeyPair{}};

  // Reads the list back from the stored object and not from memory, so it shows what was really
  // written. A named entry reads "N1@alice:ci" and a default one "D2@alice". Unreadable text is
  // reported and then counts as an empty list.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    auto entries = entities::tokensFromYAML(object->get(kTokensKey));
    EXPECT_TRUE(entries);
    for (const auto& e : entries.value_or(std::vector<TokenEntry>{}))
      out.push_back(e.Token + "@" + e.Info.AccessKey + (e.Info.Name.empty() ? "" : ":" + e.Info.Name));
    return out;
  }
};

using V = std::vector<std::string>;

// Shortens the requests below: unless told otherwise, a token may read and has no namespace limit.
credentials::TokenRequest wanted(std::string name, std::string role = "read", std::vector<std::string> ns = {}) {
  return {std::move(name), std::move(role), std::move(ns)};
}

// A name is taken if any account has a token of that name, or if it equals an access key. Bob
// cannot use "alice", the name Alice's default token is listed under. Carol cannot use "carol"
// although she has no token yet, since her default token would later appear under it.
TEST(NamedTokens, NamesAreUniqueAcrossTheListAndAccessKeys) {
  NamedStore s;
  ASSERT_TRUE(s.svc.AddTokenToConfig("D-alice", "alice"));
  ASSERT_TRUE(s.svc.AddNamedToken("N1", "alice", wanted("ci")));
  struct Case {
    const char* name;
    std::string accessKey;
    credentials::TokenRequest wanted;
  } taken[] = {
      {"same name, same account", "alice", wanted("ci", "write")},
      {"same name, other account", "bob", wanted("ci")},
      {"another account's default token name", "bob", wanted("alice")},
      {"the caller's own access key", "carol", wanted("carol")},
  };
  // Counted after the two successful additions, so that the refused requests can be shown to write
  // nothing.
  const int writes = s.object->writes;
  for (const auto& c : taken) {
    auto added = s.svc.AddNamedToken("X", c.accessKey, c.wanted);
    ASSERT_FALSE(added) << c.name;
    EXPECT_TRUE(added.error().is(credentials::errTokenNameTaken())) << c.name;
    // The clash has its own identity for callers that want to tell it apart, and it carries the
    // same code as any other bad request.
    EXPECT_EQ(added.error().code(), base::Code::kInvalidArgument) << c.name;
  }
  // Checked again here, whatever the caller checked before.
  for (auto bad : {wanted("a b"), wanted("ok", "admin"), wanted("ok", "read", {"a/b"})})
    EXPECT_EQ(base::Code::kInvalidArgument, s.svc.AddNamedToken("X", "alice", bad).error().code()) << bad.name;
  EXPECT_EQ(s.object->writes, writes);
  EXPECT_EQ(s.stored(), (V{"D-alice@alice", "N1@alice:ci"}));
}

TEST(NamedTokens, DefaultAndNamedTokensNeverTouchEachOther) {
  NamedStore s;
  // A named token first in the list, then the account's default one.
  ASSERT_TRUE(s.svc.AddNamedToken("N1", "alice", wanted("ci", "write", {"team"})));
  // Both look-ups by access key pass over named tokens. If one returned N1, a caller wanting
  // Alice's default token would get the token of her "ci" job.
  EXPECT_FALSE(s.svc.TokenExistsByAccessKey("alice").second) << "a named token is not the default one";
  // An index of -1 means that the account has no default token.
  EXPECT_EQ(s.svc.GetToken("alice").first, -1);
  ASSERT_TRUE(s.svc.AddTokenToConfig("D1", "alice"));
  auto [index, found] = s.svc.GetToken("alice");
  // The index is the position in the whole list, not among the account's or the default tokens: N1
  // is at 0, so D1 is at 1.
  ASSERT_EQ(index, 1);
  EXPECT_EQ(found->Token, "D1");

  // The default token's rotation and deletion, even from a stale index
  // pointing at the named one, leave the named one alone.
  ASSERT_TRUE(s.svc.UpdateTokenInConfig("D2", 0, "alice"));
  // Index 0 belongs to N1, yet D1 was the one replaced, and in its place. The update goes by the
  // access key and the kind of token when the index does not fit.
  EXPECT_EQ(s.stored(), (V{"N1@alice:ci", "D2@alice"}));
  // The delete functions return an error that is empty on success, so ASSERT_FALSE here means that
  // the deletion worked.
  ASSERT_FALSE(s.svc.DeleteTokenInConfig(0, "alice"));
  EXPECT_EQ(s.stored(), (V{"N1@alice:ci"}));

  // Rotation keeps role and namespaces; the old value is gone at once.
  auto rotated = s.svc.RotateNamedToken("N2", "alice", "ci");
  ASSERT_TRUE(rotated) << rotated.error().text();
  // The caller passes only the new value, the account and the name, so role and namespaces must
  // come from the old entry. Losing the namespaces would turn a token limited to "team" into one
  // without limits.
  EXPECT_EQ(rotated->Info.role(), "write");
  EXPECT_EQ(rotated->Info.Namespaces, (V{"team"}));
  EXPECT_FALSE(s.svc.FindToken("N1"));
  ASSERT_TRUE(s.svc.FindToken("N2"));
  EXPECT_EQ(s.svc.FindToken("N2")->Info.Namespaces, (V{"team"}));

  // Another account cannot rotate or delete it, and learns only "no such".
  for (const auto& err : {s.svc.RotateNamedToken("X", "bob", "ci").error(), s.svc.DeleteNamedToken("bob", "ci")})
    EXPECT_TRUE(err.is(credentials::errNamedTokenNotFound())) << err.text();
  // An empty name is what a default entry stores, so it must not work as a way to address one. It
  // gets the same answer as a name that does not exist.
  EXPECT_TRUE(s.svc.DeleteNamedToken("alice", "").is(credentials::errNamedTokenNotFound()));
  ASSERT_FALSE(s.svc.DeleteNamedToken("alice", "ci"));
  EXPECT_FALSE(s.svc.FindToken("N2"));
  // Deleting the last token leaves an empty list in the store, not a missing object.
  EXPECT_EQ(s.object->get(kTokensKey), "[]\n");
}

// A caller may still be using an entry it looked up while another request changes the list. The
// result of FindToken therefore has to stay readable and unchanged after its token is deleted.
TEST(NamedTokens, AFoundEntryOutlivesChangesOfTheList) {
  NamedStore s;
  ASSERT_TRUE(s.svc.AddNamedToken("N1", "alice", wanted("ci", "read", {"team"})));
  auto held = s.svc.FindToken("N1");
  ASSERT_TRUE(held);
  ASSERT_FALSE(s.svc.DeleteNamedToken("alice", "ci"));
  // Twenty additions make the list grow well past its earlier size, so a result that merely
  // pointed into its storage would be likely to show other contents or fail.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.svc.AddNamedToken("M" + std::to_string(i), "bob", wanted("n" + std::to_string(i))));
  EXPECT_EQ(held->Token, "N1");
  EXPECT_EQ(held->Info.Namespaces, (V{"team"}));
  // Only the held copy lives on; a new look-up of the deleted value finds nothing.
  EXPECT_FALSE(s.svc.FindToken("N1"));
  // Look-ups match the whole value, not its tail alone.
  ASSERT_TRUE(s.svc.FindToken("M7"));
  EXPECT_FALSE(s.svc.FindToken("XM7"));
  // BearerToken gives an empty string for a malformed Basic header, so an empty value must not
  // match any entry.
  EXPECT_FALSE(s.svc.FindToken(""));
}

}  // namespace
