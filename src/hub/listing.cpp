/*
 * Turns a list request into a query and cuts one page out of the stored records. The selection
 * filters first, then gives every remaining record a position, sorts indexes by position and
 * starts just behind the cursor's position. One comparison serves both the sort and the search for
 * the cursor, which is what lets a page resume exactly where the one before ended. Records are
 * handled through pointers and copied only once they are on the page.
 */
#include "hub/listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "base/strings.h"
#include "hub/common.h"

namespace hub {

namespace {

// A record's place in the order: its sort value (the id, or the store time
// as fixed-width milliseconds so that text order is time order), then its
// key (unique). The position text of a cursor is the two joined by a line
// break. The views point into the record or the inline buffer.
struct Position {
  // value may point into this very buffer, so a filled Position must not be copied or moved: the
  // view would still refer to the old object. selectListing sizes its vector once and fills the
  // elements in place.
  std::array<char, 24> buf{};
  std::string_view value;
  std::string_view key;
};

void positionOf(const catalogue::ListedResource& e, ListingQuery::Sort sort, Position& p) {
  p.key = e.Key;
  switch (sort) {
    case ListingQuery::Sort::kID:
      p.value = e.Info.ID;
      return;
    case ListingQuery::Sort::kLastModified: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.LastModified.time_since_epoch()).count();
      // Twenty characters hold any long long, sign included, and leave room for the terminating
      // zero. 1700000000000 becomes "00000001700000000000"; without the padding "999" would sort
      // after "1000".
      const int n = std::snprintf(p.buf.data(), p.buf.size(), "%020lld", static_cast<long long>(ms));
      p.value = std::string_view(p.buf.data(), static_cast<size_t>(std::max(0, n)));
      return;
    }
    case ListingQuery::Sort::kListing:
      break;
  }
  // Listing order has no sort value, so the key alone decides.
  p.value = {};
}

std::string positionText(const Position& p) { return std::string(p.value) + "\n" + std::string(p.key); }

// A cursor's position (owned text).
struct CursorPosition {
  std::string value;
  std::string key;
};

CursorPosition parsePosition(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

// Only text is folded here: the needle must arrive in lower case, or its capitals never match. The
// cast to unsigned char is needed because tolower is undefined for negative values, which bytes
// above 127 can be.
bool containsLower(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  if (text.size() < lowerNeedle.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size() &&
           static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + j]))) == lowerNeedle[j])
      ++j;
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

}  // namespace

base::Result<ListingQuery> listingQueryFrom(const web::Request& r) {
  ListingQuery q;
  auto page = pageRequestFrom(r);
  if (!page) return base::Fail(page.error());
  q.page = std::move(*page);
  q.search = r.query("search");
  q.author = r.query("author");
  const std::string sort = r.query("sort");
  if (sort == "id" || sort == "modelId")
    q.sort = ListingQuery::Sort::kID;
  else if (sort == "lastModified" || sort == "last_modified")
    q.sort = ListingQuery::Sort::kLastModified;
  // A missing direction, or one other than "-1", means ascending. In the same way an unknown sort
  // name keeps listing order instead of failing.
  q.descending = base::trimSpace(r.query("direction")) == "-1";
  return q;
}

// selectListing repeats these two tests with the search text lowered once for the whole list, so a
// change here belongs there too.
bool matchesQuery(std::string_view id, const ListingQuery& q) {
  if (!q.search.empty() && !containsLower(id, base::toLower(q.search))) return false;
  if (!q.author.empty() && !base::equalsIgnoreCase(ownerOf(id), q.author)) return false;
  return true;
}

ListingPage selectListing(std::vector<catalogue::ListedResource> records, const ListingQuery& q) {
  std::vector<const catalogue::ListedResource*> all;
  all.reserve(records.size());
  for (const auto& e : records) all.push_back(&e);
  return selectListing(all, q);
}

ListingPage selectListing(const std::vector<const catalogue::ListedResource*>& all, const ListingQuery& q) {
  const std::string search = base::toLower(q.search);
  std::vector<const catalogue::ListedResource*> records;
  records.reserve(all.size());
  for (const auto* e : all) {
    if (!search.empty() && !containsLower(e->Info.ID, search)) continue;
    if (!q.author.empty() && !base::equalsIgnoreCase(ownerOf(e->Info.ID), q.author)) continue;
    records.push_back(e);
  }

  std::vector<Position> positions(records.size());
  for (size_t i = 0; i < records.size(); ++i) positionOf(*records[i], q.sort, positions[i]);
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [](std::string_view av, std::string_view ak, std::string_view bv, std::string_view bk) {
    const int c = av.compare(bv);
    return c != 0 ? c < 0 : ak < bk;
  };
  // Descending swaps both sides, so ties on the value also run backwards by key and the order
  // stays the exact reverse of ascending.
  auto before = [&](std::string_view av, std::string_view ak, std::string_view bv, std::string_view bk) {
    return q.descending ? less(bv, bk, av, ak) : less(av, ak, bv, bk);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return before(positions[a].value, positions[a].key, positions[b].value, positions[b].key);
  });

  size_t first = 0;
  if (q.page.cursor) {
    const CursorPosition after = parsePosition(*q.page.cursor);
    // Finds the first record strictly behind the cursor. With keys a, b, c and a cursor at b the
    // page starts at c, and it still does when b has been removed meanwhile, since the cursor is
    // compared and not looked up.
    first = static_cast<size_t>(std::upper_bound(order.begin(), order.end(), after,
                                                 [&](const CursorPosition& p, size_t i) {
                                                   return before(p.value, p.key, positions[i].value, positions[i].key);
                                                 }) -
                                order.begin());
  }
  size_t last = order.size();
  if (q.page.limit > 0 && first + q.page.limit < last) last = first + q.page.limit;

  ListingPage page;
  page.items.reserve(last - first);
  for (size_t i = first; i < last; ++i) page.items.push_back(*records[order[i]]);
  // last falls short of the end only when a limit above 0 cut the page, so last - 1 is a valid
  // index here.
  if (last < order.size()) page.next = positionText(positions[order[last - 1]]);
  return page;
}

}  // namespace hub
