// The model and dataset lists: the stored resource info records, filtered,
// ordered and paged as the request asks (hub/listing.h).
#include "base/log.h"
#include "entities/resource_info.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/listing.h"

namespace hub {

namespace {

const base::Error& errFailedGettingModels() {
  static const base::Error e = base::Error::New("failed to get models from Velmo");
  return e;
}

const base::Error& errFailedGettingDatasets() {
  static const base::Error e = base::Error::New("failed to get datasets from Velmo");
  return e;
}

// Shared body of both lists: type picks the records to read, and failure is the error wrapped
// around a store failure.
void answerListing(const App& app, ResponseWriter& w, Request& r, const std::string& type,
                   const base::Error& failure) {
  if (refuseMethod(w, r, {"GET"})) return;
  // The query is checked before the store is asked, so a bad limit or cursor costs no listing.
  auto query = listingQueryFrom(r);
  if (!query) {
    answerError(w, query.error(), 400);
    return;
  }
  auto records = app.resourceInfos->ListResourceEntries(type);
  if (!records) {
    answerError(w, base::Wrap(failure, records.error()), 500);
    return;
  }
  // The full list is read for each page; the limit shortens the answer, not the store's work.
  ListingPage page = selectListing(std::move(*records), *query);
  // Starts as an array so that an empty page is sent as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : page.items) list.push_back(entities::toJSON(e.Info));
  // The header has to be set before the answer is written. Its absence tells the client that this
  // is the last page.
  if (!page.next.empty()) w.header().set("Link", nextPageLink(app.endpoint, r, page.next));
  answerJSON(w, 200, list);
}

}  // namespace

void handlerModels(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerModels");
  answerListing(app, w, r, "models", errFailedGettingModels());
}

void handlerDatasets(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerDatasets");
  answerListing(app, w, r, "datasets", errFailedGettingDatasets());
}

}  // namespace hub
