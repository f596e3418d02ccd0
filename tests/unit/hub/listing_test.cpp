// Selection, order and pages of the model and dataset lists, and the paging
// helpers they share with the tree listing.
#include <gtest/gtest.h>

#include <chrono>

#include "hub/listing.h"
#include "hub/paging.h"
#include "web/testing.h"

namespace {

using catalogue::ListedResource;

// The key is built from the same id and revision as Info, so rec("acme/beta", "v1", 9) is stored
// at p/metadata/models/acme/beta/v1.json. The minute is an offset from a default TimePoint: a
// larger number means modified later.
ListedResource rec(std::string id, std::string revision, int minute) {
  ListedResource e;
  e.Info.ID = id;
  e.Info.Revision = revision;
  e.Key = "p/metadata/models/" + id + "/" + revision + ".json";
  e.LastModified = base::TimePoint{} + std::chrono::minutes(minute);
  return e;
}

// In listing (key) order, as the store lists them.
std::vector<ListedResource> stored() {
  // Keep new entries in byte order of their keys, since the cases without a sort expect the input
  // order back. 'A' comes before 'a', which puts Acme/alpha ahead of acme/beta. The minutes are
  // all different, so sorting by time has exactly one right answer: 1, 3, 5, 7, 9.
  return {rec("Acme/alpha", "main", 5), rec("acme/beta", "main", 1), rec("acme/beta", "v1", 9),
          rec("other/alphabet", "main", 3), rec("solo", "main", 7)};
}

// The revision is part of the name because acme/beta is listed twice, and the id alone could not
// tell main from v1.
std::vector<std::string> names(const std::vector<ListedResource>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) out.push_back(e.Info.ID + "@" + e.Info.Revision);
  return out;
}

// Goes through the request parser, so a case covers parsing as well as selection. ASSERT cannot be
// used in a function that returns a value; after a failed parse the default query lets the test go
// on instead of reading an empty result.
hub::ListingQuery query(const std::string& target) {
  auto r = web::newTestRequest("GET", target);
  auto q = hub::listingQueryFrom(r);
  EXPECT_TRUE(q) << target;
  return q.value_or(hub::ListingQuery{});
}

// Search ignores case and matches inside the id: ALPHA finds both Acme/alpha and other/alphabet.
// Author also ignores case but compares the part before the slash, so author=solo finds nothing,
// as the id solo has no owner. Direction -1 reverses the revisions of one id too: v1 then comes
// before main.
TEST(Listing, FiltersAndOrders) {
  struct Case {
    const char* target;
    std::vector<std::string> want;
  } cases[] = {
      {"/api/models", {"Acme/alpha@main", "acme/beta@main", "acme/beta@v1", "other/alphabet@main", "solo@main"}},
      {"/api/models?search=ALPHA", {"Acme/alpha@main", "other/alphabet@main"}},
      {"/api/models?author=acme", {"Acme/alpha@main", "acme/beta@main", "acme/beta@v1"}},
      {"/api/models?author=acme&search=bet", {"acme/beta@main", "acme/beta@v1"}},
      {"/api/models?author=solo", {}},
      {"/api/models?sort=id&direction=-1",
       {"solo@main", "other/alphabet@main", "acme/beta@v1", "acme/beta@main", "Acme/alpha@main"}},
      {"/api/models?sort=lastModified",
       {"acme/beta@main", "other/alphabet@main", "Acme/alpha@main", "solo@main", "acme/beta@v1"}},
      {"/api/models?sort=lastModified&direction=-1",
       {"acme/beta@v1", "solo@main", "Acme/alpha@main", "other/alphabet@main", "acme/beta@main"}},
      {"/api/models?sort=downloads&full=true&filter=x",  // accepted, not applied
       {"Acme/alpha@main", "acme/beta@main", "acme/beta@v1", "other/alphabet@main", "solo@main"}},
  };
  // None of the targets has a limit, so each answer is a single page and must not offer a cursor.
  for (const auto& c : cases) {
    auto page = hub::selectListing(stored(), query(c.target));
    EXPECT_EQ(names(page.items), c.want) << c.target;
    EXPECT_EQ(page.next, "") << c.target;
  }
}

TEST(Listing, PagesContinueAfterTheCursorEvenWhenTheListChanges) {
  for (const char* base : {"/api/models?limit=2", "/api/models?sort=lastModified&direction=-1&limit=2",
                           "/api/models?sort=id&limit=2"}) {
    // The expected order comes from the same target without its limit. Cutting one character
    // before "limit" also removes the '?' or '&' in front of it: "/api/models?limit=2" becomes
    // "/api/models". This needs limit to be the last parameter of each base.
    auto all = names(hub::selectListing(stored(), query(std::string(base).substr(0, std::string(base).find("limit") - 1))).items);
    std::vector<std::string> seen;
    std::string cursor;
    // Five records at two a page take three pages. The cap of ten only keeps a cursor that never
    // becomes empty from hanging the test.
    for (int pages = 0; pages < 10; ++pages) {
      std::string target = base;
      // The next value of a page is the raw cursor and must be encoded before it goes into a URL.
      // Appending with '&' works because each base already has a query.
      if (!cursor.empty()) target += "&cursor=" + hub::encodeCursor(cursor);
      auto page = hub::selectListing(stored(), query(target));
      EXPECT_LE(page.items.size(), 2u);
      for (auto& n : names(page.items)) seen.push_back(n);
      cursor = page.next;
      if (cursor.empty()) break;
    }
    EXPECT_EQ(seen, all) << base;
  }

  // A record written before the cursor's place does not shift the next page.
  auto first = hub::selectListing(stored(), query("/api/models?limit=2"));
  ASSERT_EQ(names(first.items), (std::vector<std::string>{"Acme/alpha@main", "acme/beta@main"}));
  auto grown = stored();
  // Aardvark/x sorts before Acme/alpha, so the list stays in key order while each old record moves
  // down one place. A page counted by offset would now start at index 2 and repeat acme/beta@main;
  // the cursor continues at acme/beta@v1.
  grown.insert(grown.begin(), rec("Aardvark/x", "main", 0));
  auto second = hub::selectListing(grown, query("/api/models?limit=2&cursor=" + hub::encodeCursor(first.next)));
  EXPECT_EQ(names(second.items), (std::vector<std::string>{"acme/beta@v1", "other/alphabet@main"}));
}

TEST(Paging, LimitAndCursorOfTheQuery) {
  // A malformed limit or cursor is refused, not replaced by a default. The long number covers
  // overflow, and "a*b" is a cursor that does not decode.
  for (const char* bad : {"limit=-1", "limit=abc", "limit=", "limit=1.5", "limit=99999999999999999999999",
                          "cursor=a*b"}) {
    auto r = web::newTestRequest("GET", std::string("/api/models?") + bad);
    auto page = hub::pageRequestFrom(r);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().code(), base::Code::kInvalidArgument) << bad;
  }
  // Zero is a valid limit and means that the answer is not paged.
  auto r = web::newTestRequest("GET", "/x?limit=0");
  EXPECT_FALSE(hub::pageRequestFrom(r)->paged());
  // The newline shows that a cursor may hold characters that could not stand in a URL as they are;
  // encoding must bring them back unchanged.
  r = web::newTestRequest("GET", "/x?limit=25&cursor=" + hub::encodeCursor("a\nb"));
  auto page = hub::pageRequestFrom(r);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->limit, 25u);
  EXPECT_EQ(page->cursor, "a\nb");
}

TEST(Paging, NextLinksAreAbsoluteAndPointHere) {
  // Both old cursors are dropped, wherever they stand, and the new one goes last. The other
  // parameters keep their order, the path keeps its %20 escape, and the slash ending the base is
  // not doubled.
  auto r = web::newTestRequest("GET", "/api/models/o/n/tree/main/a%20b?recursive=true&cursor=old&limit=2&cursor=x");
  EXPECT_EQ(hub::nextPageLink("http://hub.example:8080/", r, "p"),
            "<http://hub.example:8080/api/models/o/n/tree/main/a%20b?recursive=true&limit=2&cursor=" +
                hub::encodeCursor("p") + ">; rel=\"next\"");

  // Only the path and query of the upstream link survive; the origin becomes the local base, even
  // for a link to another host or one without a host. An empty result means there is no usable
  // next link: another rel, REL in capitals, a missing semicolon or an unclosed '<'.
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {R"(<http://up:1/api/models/o/n/tree/abc?recursive=true&cursor=Zz>; rel="next")",
       R"(<http://me:2/api/models/o/n/tree/abc?recursive=true&cursor=Zz>; rel="next")"},
      {R"(<https://other.example/api/x?cursor=1>;rel=next)", R"(<http://me:2/api/x?cursor=1>; rel="next")"},
      {R"(</api/x?cursor=1>; rel="next")", R"(<http://me:2/api/x?cursor=1>; rel="next")"},
      {R"(<http://up:1/api/x>; rel="prev")", ""},
      {"", ""},
      // The first link whose rel is next, among several.
      {R"(<http://up:1/api/p>; rel="prev", <http://up:1/api/n?cursor=2>; rel="next")",
       R"(<http://me:2/api/n?cursor=2>; rel="next")"},
      {"<http://up:1/api/a> \t;\n rel=next", R"(<http://me:2/api/a>; rel="next")"},
      // The URL runs from the first '<' to the first '>' after it; a '>'
      // before any '<' starts nothing.
      {R"(<oops, <http://up:1/api/a>; rel="next")", R"(<http://me:2/api/a>; rel="next")"},
      {R"(x>; rel=next <y>; rel=next)", R"(<http://me:2/y>; rel="next")"},
      {R"(<http://up:1/api/a>; REL=next)", ""},
      {R"(<http://up:1/api/a> rel="next")", ""},
      {R"(<http://up:1/api/a; rel="next")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::rewriteNextLink(c.link, "http://up:1", "http://me:2"), c.want) << c.link;
  // A base that is only a prefix of the host is not the base.
  EXPECT_EQ(hub::rewriteNextLink(R"(<http://up:12/api/x>; rel="next")", "http://up:1", "http://me:2"),
            R"(<http://me:2/api/x>; rel="next")");
}

}  // namespace
