// The token file (YAML) and the JSON answers of the token endpoints.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entities/tokens_codec.h"
#include "tz.h"

namespace {

using namespace std::chrono_literals;
using entities::TokenEntry;

// Fills only the fields passed in, so the rest of Info, Role and Namespaces among them, keeps its
// defaults. TokensJSON relies on that and sets those two itself later. Active is true unless a
// test says otherwise.
TokenEntry entry(std::string token, std::string key, base::TimePoint at, bool active = true) {
  TokenEntry e;
  e.Token = std::move(token);
  e.Info.AccessKey = std::move(key);
  e.Info.CreatedAt = at;
  e.Info.Active = active;
  return e;
}

// Each zone pairs a May date with a December one, so the offset must be worked out per entry:
// Berlin gives +02:00 for the first and +01:00 for the second, while UTC is written as Z both
// times.
TEST(TokensYAML, ByteFormInLocalTime) {
  struct Case {
    const char* tz;
    const char* first;
    const char* second;
  } cases[] = {
      {"Europe/Berlin", "2024-05-01T10:00:00.123456789+02:00", "2024-12-24T08:30:00+01:00"},
      {"UTC", "2024-05-01T10:00:00.123456789Z", "2024-12-24T08:30:00Z"},
      {"America/New_York", "2024-05-01T10:00:00.123456789-04:00", "2024-12-24T08:30:00-05:00"},
  };
  for (const auto& c : cases) {
    // Must come before the localTime calls and outlive tokensToYAML, as the zone decides both
    // which instant is built and which offset is written. It goes out of scope at the end of each
    // round, which puts the former zone back before the next one is set.
    credtest::ScopedTZ tz(c.tz);
    // localTime yields whole seconds, so the fraction is added afterwards. The first entry needs
    // all nine digits in the text, and the second, with none, must show no fraction at all.
    std::vector<TokenEntry> list = {
        entry("eyJhbGciOiJFZERTQSJ9.e30.c2ln", "admin", credtest::localTime(2024, 5, 1, 10, 0, 0) + 123456789ns),
        entry("eyJ0eXAiOiJKV1QifQ.e30.c2ln", "other-admin", credtest::localTime(2024, 12, 24, 8, 30, 0), false),
    };
    auto text = entities::tokensToYAML(list);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, std::string("- token: eyJhbGciOiJFZERTQSJ9.e30.c2ln\n"
                                 "  info:\n"
                                 "    access_key: admin\n"
                                 "    created_at: ") +
                         c.first +
                         "\n"
                         "    active: true\n"
                         "- token: eyJ0eXAiOiJKV1QifQ.e30.c2ln\n"
                         "  info:\n"
                         "    access_key: other-admin\n"
                         "    created_at: " +
                         c.second +
                         "\n"
                         "    active: false\n")
        << c.tz;
    // The offset in the text is enough to get the same instant back, down to the nanosecond, so
    // CreatedAt can be compared directly.
    auto back = entities::tokensFromYAML(*text);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].Token, list[0].Token);
    EXPECT_EQ((*back)[0].Info.AccessKey, "admin");
    EXPECT_EQ((*back)[0].Info.CreatedAt, list[0].Info.CreatedAt);
    EXPECT_TRUE((*back)[0].Info.Active);
    EXPECT_EQ((*back)[1].Info.CreatedAt, list[1].Info.CreatedAt);
    EXPECT_FALSE((*back)[1].Info.Active);
  }
}

TEST(TokensYAML, EmptyListIsTheEmptySequence) {
  EXPECT_EQ(entities::tokensToYAML({}).value(), "[]\n");
  // Reading is more lenient than writing: text without any content, be it empty, a bare document
  // marker or only a comment, counts as an empty list and not as an error.
  for (const char* text : {"[]\n", "[]", "", "\n", "---\n", "# nothing\n"}) {
    auto list = entities::tokensFromYAML(text);
    ASSERT_TRUE(list) << text;
    EXPECT_TRUE(list->empty()) << text;
  }
}

TEST(TokensYAML, StringsThatLookLikeOtherTypesStayStrings) {
  credtest::ScopedTZ tz("UTC");
  std::vector<TokenEntry> list;
  // Left unquoted, these would read as a boolean, number, null or date under one YAML version or
  // another, "a: b" would become a mapping and "#x" a comment.
  for (const char* key : {"true", "123", "null", "", "2024-01-01", "1.5e3", "yes", "0x1F", "a: b", "#x", "~"})
    list.push_back(entry("t", key, credtest::localTime(2024, 1, 1, 0, 0, 0)));
  auto text = entities::tokensToYAML(list);
  ASSERT_TRUE(text);
  // The exact quoting is pinned for three keys only; the others just have to survive the round
  // trip below.
  EXPECT_NE(text->find("access_key: \"true\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("access_key: \"123\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("access_key: \"\"\n"), std::string::npos) << *text;
  auto back = entities::tokensFromYAML(*text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ((*back)[i].Info.AccessKey, list[i].Info.AccessKey);
}

TEST(TokensYAML, ReadsOtherIndentationsMissingAndUnknownKeys) {
  // Four-space indentation, an unknown key, an entry without "active" and
  // one without "info".
  const char* text =
      "-   token: A\n"
      "    info:\n"
      "        access_key: k1\n"
      "        created_at: 2024-05-01T10:00:00.5+02:00\n"
      "        active: true\n"
      "        comment: ignored\n"
      "    extra: [1, 2]\n"
      "- token: B\n"
      "  info:\n"
      "      access_key: k2\n"
      "      created_at: 2024-05-01T08:00:00Z\n"
      "- token: C\n";
  auto list = entities::tokensFromYAML(text);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Info.AccessKey, "k1");
  EXPECT_TRUE((*list)[0].Info.Active);
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC. The instants must agree, however the offset is
  // written.
  EXPECT_EQ((*list)[0].Info.CreatedAt, *base::parseRFC3339("2024-05-01T08:00:00.5Z"));
  EXPECT_EQ((*list)[1].Info.AccessKey, "k2");
  // A missing "active" reads as false, so an entry has to say that it is active.
  EXPECT_FALSE((*list)[1].Info.Active);
  EXPECT_EQ((*list)[2].Token, "C");
  EXPECT_TRUE((*list)[2].Info.AccessKey.empty());
  EXPECT_EQ((*list)[2].Info.CreatedAt, base::TimePoint{});
  // The zero time survives a round trip in Go's form.
  auto again = entities::tokensToYAML(*list);
  ASSERT_TRUE(again);
  // The other two entries carry dates in 2024, so a match can only come from C, whose time was
  // never set.
  EXPECT_NE(again->find("created_at: 0001-01-01T00:00:00Z"), std::string::npos);
}

TEST(TokensYAML, RejectsWhatIsNotAListOfEntries) {
  // Each text breaks at another level: the document, an item, the token, the info block, the time,
  // the flag, and last the YAML syntax itself. Unknown keys are skipped, but a known key with the
  // wrong kind of value fails the whole read.
  for (const char* text : {"token: A\n", "just text\n", "- [1, 2]\n", "- token: [x]\n",
                           "- token: A\n  info: text\n", "- token: A\n  info:\n    created_at: yesterday\n",
                           "- token: A\n  info:\n    active: maybe\n", "[a, b\n"}) {
    auto list = entities::tokensFromYAML(text);
    EXPECT_FALSE(list) << text;
  }
}

TEST(TokensJSON, EntryAndWhoAmIForms) {
  credtest::ScopedTZ tz("Europe/Berlin");
  auto e = entry("eyJ.x.y", "admin", credtest::localTime(2024, 5, 1, 10, 0, 0) + 5ms);
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(entities::toJSON(e).dump(),
            R"({"token":"eyJ.x.y","info":{"access_key":"admin","created_at":"2024-05-01T10:00:00.005+02:00","active":true}})");
  // Stands in for the caller's mapping from owner to id; the prefix shows in the output which name
  // was passed, as in "id-of-team".
  auto ownerID = [](std::string_view owner) { return "id-of-" + std::string(owner); };
  EXPECT_EQ(entities::toJSON(entities::tokenInfoFor(e, "0a1b2c", ownerID)).dump(),
            R"({"type":"user","id":"0a1b2c","name":"admin","fullname":"admin","orgs":[],"auth":)"
            R"({"type":"access_token","accessToken":)"
            R"({"displayName":"admin","role":"write","createdAt":"2024-05-01T10:00:00.005+02:00"}}})");
  // A write token limited to owners names them as organisations.
  e.Info.Namespaces = {"team", "lab"};
  // The organisations follow the order of Namespaces, team before lab, and are not sorted.
  auto limited = entities::toJSON(entities::tokenInfoFor(e, "0a1b2c", ownerID));
  EXPECT_EQ(limited["orgs"].dump(),
            R"([{"type":"org","id":"id-of-team","name":"team","fullname":"team","roleInOrg":"write"},)"
            R"({"type":"org","id":"id-of-lab","name":"lab","fullname":"lab","roleInOrg":"write"}])");
  // A read token writes no owner.
  e.Info.Role = "read";
  // Namespaces still holds team and lab here, so the empty array is due to the role alone.
  EXPECT_EQ(entities::toJSON(entities::tokenInfoFor(e, "0a1b2c", ownerID))["orgs"], nlohmann::ordered_json::array());
}

}  // namespace
