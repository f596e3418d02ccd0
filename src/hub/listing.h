// The model and dataset lists: which stored records a query selects, in
// which order, and where a page ends. The Hub's clients ask with `search`
// (a part of the id, letter case ignored), `author` (the owner), `sort`
// ("id", or "lastModified": the time the store last wrote the record),
// `direction` ("-1" descending), `limit` and `cursor`; other parameters
// (filter, expand, full) are accepted and not applied.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "catalogue/resource_infos.h"
#include "hub/paging.h"
#include "web/http.h"

namespace hub {

struct ListingQuery {
  std::string search;
  std::string author;
  enum class Sort { kListing, kID, kLastModified } sort = Sort::kListing;
  bool descending = false;
  PageRequest page;
};

// The query of a list request; a bad limit or cursor is kInvalidArgument.
base::Result<ListingQuery> listingQueryFrom(const web::Request& r);

// Whether an id passes the query's search and author.
bool matchesQuery(std::string_view id, const ListingQuery& query);

struct ListingPage {
  std::vector<catalogue::ListedResource> items;
  // The position of the last item when more follow (the next page's
  // cursor); "" on the last page.
  std::string next;
};

// Filters, orders and cuts the stored records (in listing order). A page
// continues after the cursor's position, so records written or removed
// between two pages neither repeat nor shift the rest.
ListingPage selectListing(std::vector<catalogue::ListedResource> records, const ListingQuery& query);
// The same over records held elsewhere: only the page's items are copied.
ListingPage selectListing(const std::vector<const catalogue::ListedResource*>& records, const ListingQuery& query);

}  // namespace hub
