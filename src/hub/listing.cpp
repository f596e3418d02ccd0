#include "hub/listing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "base/strings.h"
#include "hub/common.h"

namespace hub {

namespace {

// The sort value of a record: the id, or the store time as fixed-width
// milliseconds so that text order is time order.
std::string sortValue(const catalogue::ListedResource& e, ListingQuery::Sort sort) {
  switch (sort) {
    case ListingQuery::Sort::kID:
      return e.Info.ID;
    case ListingQuery::Sort::kLastModified: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.LastModified.time_since_epoch()).count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%020lld", static_cast<long long>(ms));
      return buf;
    }
    case ListingQuery::Sort::kListing:
      break;
  }
  return "";
}

// A record's place in the order: its sort value, then its key (unique).
// The position text of a cursor is the two joined by a line break.
struct Position {
  std::string value;
  std::string key;
  auto tie() const { return std::tie(value, key); }
};

Position positionOf(const catalogue::ListedResource& e, ListingQuery::Sort sort) {
  return {sortValue(e, sort), e.Key};
}

std::string positionText(const Position& p) { return p.value + "\n" + p.key; }

Position parsePosition(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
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
  q.descending = base::trimSpace(r.query("direction")) == "-1";
  return q;
}

bool matchesQuery(std::string_view id, const ListingQuery& q) {
  if (!q.search.empty() && base::toLower(std::string(id)).find(base::toLower(q.search)) == std::string::npos)
    return false;
  if (!q.author.empty() && !base::equalsIgnoreCase(ownerOf(id), q.author)) return false;
  return true;
}

ListingPage selectListing(std::vector<catalogue::ListedResource> records, const ListingQuery& q) {
  std::erase_if(records, [&](const catalogue::ListedResource& e) { return !matchesQuery(e.Info.ID, q); });

  std::vector<Position> positions;
  positions.reserve(records.size());
  for (const auto& e : records) positions.push_back(positionOf(e, q.sort));
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](const Position& a, const Position& b) { return q.descending ? b.tie() < a.tie() : a.tie() < b.tie(); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(positions[a], positions[b]); });

  size_t first = 0;
  if (q.page.cursor) {
    const Position after = parsePosition(*q.page.cursor);
    first = static_cast<size_t>(
        std::upper_bound(order.begin(), order.end(), after,
                         [&](const Position& p, size_t i) { return before(p, positions[i]); }) -
        order.begin());
  }
  size_t last = order.size();
  if (q.page.limit > 0 && first + q.page.limit < last) last = first + q.page.limit;

  ListingPage page;
  page.items.reserve(last - first);
  for (size_t i = first; i < last; ++i) page.items.push_back(std::move(records[order[i]]));
  if (last < order.size()) page.next = positionText(positions[order[last - 1]]);
  return page;
}

}  // namespace hub
