// The refs of a repository in the Hub's form
// {"branches":[{"name","ref","targetCommit"}],"tags":[],"converts":[]}
// (and "pullRequests" when asked for with include_pull_requests=true): the
// revisions of a custom repository's upload records, or the upstream hub's
// answer for a mirrored one.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/upstream_answers.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errFailedListingRefs() {
  static const base::Error e = base::Error::New("failed listing refs");
  return e;
}

// Upload records are read this many at a time (as the catalogue listing).
constexpr size_t kRefReadConcurrency = 16;

// Where a revision name goes in the answer, and its short name there.
struct RefPlace {
  // Key of an array in the answer. It points at a string literal, so it needs no owner.
  const char* list;
  std::string name;
  std::string ref;
};

// "refs/tags/v1" gives list "tags", name "v1" and the ref unchanged; a plain "main" gives
// "branches", "main" and "refs/heads/main". A prefix with nothing after it has no short name and
// is treated as a branch name like any other unmatched text.
RefPlace placeOf(const std::string& revision) {
  struct Kind {
    std::string_view prefix;
    const char* list;
  };
  static constexpr Kind kKinds[] = {{"refs/heads/", "branches"},
                                    {"refs/tags/", "tags"},
                                    {"refs/convert/", "converts"},
                                    {"refs/pr/", "pullRequests"}};
  for (const auto& k : kKinds)
    if (base::startsWith(revision, k.prefix) && revision.size() > k.prefix.size())
      return {k.list, revision.substr(k.prefix.size()), revision};
  return {"branches", revision, "refs/heads/" + revision};
}

void proxyRefs(const App& app, ResponseWriter& w, Request& r, const std::string& type, const std::string& id) {
  std::string url = app.upstreamHub->baseURL() + "/api/" + type + "/" + id + "/refs";
  // The query goes on as received, so include_pull_requests is left for the upstream to act on.
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  auto resp = app.upstreamHub->GetFileFromHFHub(r.headers, url);
  if (!resp) {
    answerError(w, base::Error::Wrapping("failed to get refs from HFHub (" + url + "): " + resp.error().text(),
                                         {resp.error()}),
                500);
    return;
  }
  // Read before the status is looked at, because the text of a failed answer becomes part of the
  // error below.
  auto body = readUpstreamBody(**resp);
  if (!body) {
    answerError(w, base::Wrap3(interfaces::errInternal(), url, body.error()), 500);
    return;
  }
  if ((*resp)->status != 200) {
    answerUpstreamStatus(w, **resp, base::Errorf("HFHub returned error: " + *body), utils::kRepoNotFound);
    return;
  }
  answerJSONBytes(w, 200, *body);
}

}  // namespace

void handlerRepoRefs(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerRepoRefs");
  if (refuseMethod(w, r, {"GET"})) return;
  std::string type = catalogue::resourceTypeFromPath(r.path);
  if (type.empty()) type = "models";
  auto repo = parseRepoOrAnswer(app, w, type + "/" + r.vars["repo_id"]);
  if (!repo) return;
  const std::string& id = repo->ID;
  if (app.repos->classifyRepo(type, id) == catalogue::repoKindMirrored) {
    proxyRefs(app, w, r, type, id);
    return;
  }

  // Records of older layouts kept models under "datasets".
  std::string lookupType = type;
  auto names = app.uploadRecords->listRevisionNames(lookupType, id);
  if (names && names->empty() && type == "models") {
    // lookupType, not type, must be used for the loads further down: the records have to be read
    // from where their names were listed. A failed first listing skips this second try and is
    // reported as an error.
    lookupType = "datasets";
    names = app.uploadRecords->listRevisionNames(lookupType, id);
  }
  if (!names) {
    answerError(w, base::Wrap(errFailedListingRefs(), names.error()), 500);
    return;
  }
  // Has to come before the emptiness test and the sizing of `found`. A repository left with no
  // names here is still answered with empty lists if it has any record; only without one is it a
  // 404.
  std::erase_if(*names, [](const std::string& n) { return catalogue::isCommitID(n); });  // twin copies
  if (names->empty() && !app.repos->hasAnyRecord(type, id)) {
    answerError(w,
                utils::WithHubErrorCode(
                    base::Error::Wrapping("repository " + type + "/" + id + " not found", {interfaces::errNotFound()}),
                    utils::kRepoNotFound),
                404);
    return;
  }

  // One slot per name, filled by index: each task writes only its own element, so no lock is
  // needed and the answer keeps the order of the listing however the reads finish.
  std::vector<base::Result<catalogue::customRevisionInfo>> found(names->size(),
                                                                 base::Fail(interfaces::errNotFound()));
  base::parallelFor(names->size(), kRefReadConcurrency, [&](size_t i) {
    found[i] = app.uploadRecords->loadCustomRevisionForType(lookupType, id, (*names)[i]);
  });

  // The lists created here also decide what is reported. Without the flag there is no
  // "pullRequests" key, and a revision such as "refs/pr/3" is passed over by the contains test in
  // the loop; the other three lists are present even when empty.
  const bool withPullRequests = base::equalsIgnoreCase(r.query("include_pull_requests"), "true");
  nlohmann::ordered_json answer = {{"branches", nlohmann::ordered_json::array()},
                                   {"tags", nlohmann::ordered_json::array()},
                                   {"converts", nlohmann::ordered_json::array()}};
  if (withPullRequests) answer["pullRequests"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < names->size(); ++i) {
    if (!found[i]) {
      // Removed since the listing: not a ref any more.
      if (found[i].error().is(interfaces::errNotFound())) continue;
      // Any other failure ends the whole request, since a shortened list would look to the client
      // as if the ref did not exist. Nothing has been written to w yet, so the error can still be
      // the answer.
      answerError(w, base::Wrap(errFailedListingRefs(), found[i].error()), 500);
      return;
    }
    RefPlace place = placeOf((*names)[i]);
    if (!answer.contains(place.list)) continue;
    answer[place.list].push_back(
        {{"name", std::move(place.name)}, {"ref", std::move(place.ref)}, {"targetCommit", found[i]->CommitID}});
  }
  answerJSON(w, 200, answer);
}

}  // namespace hub
