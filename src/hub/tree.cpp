// The tree listing and the paths-info query of a revision: answered from
// the revision's upload record when the bucket holds one, else proxied to
// the upstream hub for mirrored repositories; a custom revision that does
// not exist has no files.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/paging.h"
#include "hub/tree_items.h"
#include "hub/upstream_answers.h"
#include "interfaces/errors.h"
#include "utils/http.h"
#include "web/url.h"

namespace hub {

namespace {

// Pages of a tree asked for with a cursor but no limit hold this many items
// (the Hub's own page size for trees without expansion).
constexpr size_t kDefaultTreePageSize = 1000;

const base::Error& errFailedGettingObjectFromHFHub() {
  static const base::Error e = base::Error::New("failed to get object from HFHub");
  return e;
}

const base::Error& errReceivedRemoteResponse() {
  static const base::Error e = base::Error::New("received remote response");
  return e;
}

constexpr std::string_view kEmptyList = "[]";

// The repository, revision and record a tree or paths-info request is
// answered from.
struct TreeSubject {
  std::string type;
  std::string id;
  std::string revision;
  bool mirrored = false;
  // The revision's upload record; null when the bucket holds none.
  std::shared_ptr<entities::UploadInfo> record;
};

// The upload record of a mirrored repository's revision; for "models" the
// record under "datasets" when there is none under "models" (the layout of
// older uploads). Null when there is none.
base::Result<std::shared_ptr<entities::UploadInfo>> mirroredUploadRecord(const App& app, const std::string& type,
                                                                          const std::string& id,
                                                                          const std::string& revision) {
  auto record = app.object->GetUploadInfo(id, revision, type);
  if (!record && record.error().code() == base::Code::kNotFound && type == "models") {
    auto legacy = app.object->GetUploadInfo(id, revision, "datasets");
    if (legacy || legacy.error().code() != base::Code::kNotFound) {
      TLOG("Using legacy upload manifest " + app.keys.UploadInfoMetadataKey(id, revision, "datasets") +
           " for models repo " + id);
      record = std::move(legacy);
    }
  }
  if (record) return std::make_shared<entities::UploadInfo>(std::move(*record));
  if (record.error().code() == base::Code::kNotFound) return std::shared_ptr<entities::UploadInfo>();
  return base::Fail(base::Wrap(errFailedGettingUploadInfo(), record.error()));
}

// Classifies the repository and finds the revision's record. Answers the
// request itself (and returns nullopt) when there is nothing more to do: an
// unknown custom revision has no files, and lookup failures are 500.
std::optional<TreeSubject> findSubject(const App& app, ResponseWriter& w, const char* handler, std::string type,
                                       std::string id, const std::string& revision) {
  TreeSubject s{std::move(type), std::move(id), revision, false, nullptr};
  s.mirrored = app.repos->classifyRepo(s.type, s.id) == catalogue::repoKindMirrored;
  if (s.mirrored) {
    auto [hash, ok] = app.repos->resolveBranchToCommitHash(s.type, s.id, revision);
    if (ok) {
      TLOG(std::string(handler) + " resolved revision " + revision + " -> " + hash + " for " + s.type + "/" + s.id);
      s.revision = hash;
    } else {
      TLOG(std::string(handler) + " using revision as-is " + revision + " for " + s.type + "/" + s.id);
    }
    auto record = mirroredUploadRecord(app, s.type, s.id, s.revision);
    if (!record) {
      answerError(w, record.error(), 500);
      return std::nullopt;
    }
    s.record = std::move(*record);
    return s;
  }
  auto custom = app.uploadRecords->getCustomRevisionInfo(s.type, s.id, revision);
  if (!custom) {
    // An unknown branch or commit of a custom repository has no files.
    if (custom.error().is(interfaces::errNotFound())) {
      answerJSONBytes(w, 200, kEmptyList);
    } else {
      answerError(w, base::Wrap(errFailedGettingUploadInfo(), custom.error()), 500);
    }
    return std::nullopt;
  }
  TLOG(std::string(handler) + " resolved custom revision " + revision + " -> " + custom->Revision + " for " +
       s.type + "/" + s.id);
  s.revision = custom->Revision;
  s.record = std::move(custom->UploadInfo);
  return s;
}

// Answers an upstream tree or paths-info answer: 404 is an empty list,
// 200 the body as it came (with its next-page link pointed at this server),
// other statuses an error with the upstream body.
void answerProxied(const App& app, ResponseWriter& w, const std::string& url,
                   base::Result<std::unique_ptr<httpc::Response>> resp) {
  if (!resp) {
    answerError(w, base::Wrap3(errFailedGettingObjectFromHFHub(), url, resp.error()), 500);
    return;
  }
  auto body = readUpstreamBody(**resp);
  if (!body) {
    answerError(w, base::Wrap3(interfaces::errInternal(), url, body.error()), 500);
    return;
  }
  const int status = (*resp)->status;
  if (status == 404) {
    answerJSONBytes(w, 200, kEmptyList);
    return;
  }
  if (status != 200) {
    answerUpstreamStatus(w, **resp, base::Error::Wrapping(errReceivedRemoteResponse().text() + ": " + *body,
                                                          {errReceivedRemoteResponse()}),
                         utils::kEntryNotFound);
    return;
  }
  // The upstream hub pages long trees whether asked or not; without the
  // link a client would stop after the first page.
  if (std::string link = (*resp)->headers.get("Link"); !link.empty())
    if (std::string next = rewriteNextLink(link, app.upstreamHub->baseURL(), app.endpoint); !next.empty())
      w.header().set("Link", next);
  answerJSONBytes(w, 200, *body);
}

void proxyRepoTreeFromHF(const App& app, Request& r, ResponseWriter& w, const TreeSubject& s,
                         const std::string& subPath) {
  std::string url = app.upstreamHub->baseURL() + "/api/" + s.type + "/" + s.id + "/tree/" +
                    web::escapePath(s.revision);
  if (!subPath.empty()) url += "/" + web::escapePath(subPath);
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  answerProxied(app, w, url, app.upstreamHub->GetFileFromHFHub(r.headers, url));
}

void proxyRepoPathsInfoFromHF(const App& app, ResponseWriter& w, Request& r, const TreeSubject& s,
                              const std::vector<std::string>& paths, const std::string& extraPath) {
  const std::string url =
      app.upstreamHub->baseURL() + "/api/" + s.type + "/" + s.id + "/paths-info/" + web::escapePath(s.revision);
  std::vector<std::string> list = uniqueNonEmpty(paths);
  if (!extraPath.empty() && std::find(list.begin(), list.end(), extraPath) == list.end()) list.push_back(extraPath);
  std::string joined;
  for (const auto& p : list) {
    if (!joined.empty()) joined.push_back(',');
    joined += p;
  }
  const std::string form = list.empty() ? "" : "paths=" + base::percentEncode(joined, "-._~");
  // The form goes upstream as a form, also when the client sent JSON.
  base::Headers headers = r.headers;
  if (!base::startsWith(base::toLower(headers.get("Content-Type")), "application/x-www-form-urlencoded"))
    headers.del("Content-Type");
  answerProxied(app, w, url, app.upstreamHub->postForm(headers, url, form));
}

// Answers local items, one page of them when the client pages.
void answerItems(const App& app, ResponseWriter& w, const Request& r, std::vector<repoTreeItem> items,
                 const PageRequest& page) {
  if (page.paged()) {
    size_t first = 0;
    if (page.cursor)
      first = static_cast<size_t>(std::upper_bound(items.begin(), items.end(), *page.cursor,
                                                   [](const std::string& c, const repoTreeItem& it) {
                                                     return c < it.Path;
                                                   }) -
                                  items.begin());
    const size_t size = page.limit > 0 ? page.limit : kDefaultTreePageSize;
    const size_t last = std::min(items.size(), first + size);
    if (last < items.size()) w.header().set("Link", nextPageLink(app.endpoint, r, items[last - 1].Path));
    items = std::vector<repoTreeItem>(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(first)),
                                      std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(last)));
  }
  answerJSONBytes(w, 200, encodeTreeItems(items));
}

// The paths of a paths-info request: the "paths" form fields (of the query
// and a form body; each may hold several paths separated by ","), or the
// "paths" list of a JSON body {"paths":[...],"expand":...}.
base::Result<std::vector<std::string>> requestedPaths(Request& r) {
  auto invalid = [](std::string text) { return base::Fail(base::Errorf(std::move(text), base::Code::kInvalidArgument)); };
  std::vector<std::string> paths;
  auto addFormValues = [&](std::string_view query) {
    for (const auto& [key, value] : web::parseQuery(query))
      if (key == "paths")
        for (auto& p : base::split(value, ',')) paths.push_back(std::move(p));
  };
  addFormValues(r.rawQuery);
  const std::string contentType = base::toLower(r.header("Content-Type"));
  if (contentType.find("json") != std::string::npos) {
    auto body = readBody(r, kMaxJSONBody);
    if (!body) return base::Fail(body.error());
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return invalid("invalid request body: want a JSON object");
    if (auto it = doc.find("paths"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return invalid("invalid request body: \"paths\" is not a list of strings");
      for (const auto& p : *it) {
        if (!p.is_string()) return invalid("invalid request body: \"paths\" is not a list of strings");
        paths.push_back(p.get<std::string>());
      }
    }
  } else if (base::startsWith(contentType, "application/x-www-form-urlencoded")) {
    auto body = readBody(r, kMaxJSONBody);
    if (!body) return base::Fail(body.error());
    addFormValues(*body);
  }
  for (const auto& p : paths)
    if (auto err = validateRepoPath(p)) return base::Fail(err);
  return paths;
}

// The repository and "revision[/path]" a tree or paths-info route names,
// each checked before anything is looked up; nullopt once a 400 has been
// answered. The id is "org/name" from two route variables, or one; on the
// tree route an "org" whose name came out as "tree" is a one-segment id.
struct TreeTarget {
  catalogue::RepoRef repo;
  RevisionAndPath at;
};

std::optional<TreeTarget> parseTreeTarget(const App& app, ResponseWriter& w, Request& r, const std::string& type,
                                          bool treeRoute) {
  auto repoVar = r.vars.find("repo_id");
  if (repoVar == r.vars.end() || repoVar->second.empty()) {
    answerError(w, errMissingRepoID(), 400);
    return std::nullopt;
  }
  auto revisionVar = r.vars.find("revision");
  if (revisionVar == r.vars.end()) {
    answerError(w, errMissingRevision(), 400);
    return std::nullopt;
  }
  std::string repoPath = repoVar->second;
  if (auto org = r.vars.find("org"); org != r.vars.end() && !org->second.empty())
    repoPath = treeRoute && repoPath == "tree" ? org->second : org->second + "/" + repoPath;

  auto repo = parseRepoOrAnswer(app, w, type + "/" + repoPath);
  if (!repo) return std::nullopt;
  RevisionAndPath at = splitRevisionAndPath(revisionVar->second);
  base::Error err = catalogue::validateKeyFragment(at.Revision, "revision");
  if (!err) err = validateRepoPath(at.Path);
  if (err) {
    answerError(w, err, 400);
    return std::nullopt;
  }
  return TreeTarget{std::move(*repo), std::move(at)};
}

}  // namespace

void handlerRepoTree(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerRepoTree");
  if (refuseMethod(w, r, {"GET"})) return;
  std::string_view trimmed = r.path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto segments = base::split(trimmed, '/');
  if (segments.size() < 3) {
    answerError(w, errMissingRepoID(), 400);
    return;
  }
  const std::string type = segments[1] == "models" || segments[1] == "datasets" ? segments[1] : "datasets";

  auto target = parseTreeTarget(app, w, r, type, /*treeRoute=*/true);
  if (!target) return;
  const std::string& id = target->repo.ID;
  const RevisionAndPath& split = target->at;
  auto page = pageRequestFrom(r);
  if (!page) {
    answerError(w, page.error(), 400);
    return;
  }

  auto subject = findSubject(app, w, "handlerRepoTree", type, id, split.Revision);
  if (!subject) return;
  if (subject->record) {
    const bool recursive = base::equalsIgnoreCase(r.query("recursive"), "true");
    answerItems(app, w, r, buildLocalRepoTree(*subject->record, subject->revision, split.Path, recursive), *page);
    return;
  }
  TLOG("Upload info not found for " + app.keys.UploadInfoMetadataKey(subject->id, subject->revision, type) +
       " - falling back to HF Hub");
  proxyRepoTreeFromHF(app, r, w, *subject, split.Path);
}

void handlerRepoPathsInfo(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerRepoPathsInfo");
  if (refuseMethod(w, r, {"POST"})) return;
  std::string type = catalogue::resourceTypeFromPath(r.path);
  if (type.empty()) type = "datasets";
  auto target = parseTreeTarget(app, w, r, type, /*treeRoute=*/false);
  if (!target) return;
  const std::string& id = target->repo.ID;
  const RevisionAndPath& split = target->at;
  TLOG("handlerRepoPathsInfo canonicalized repo ID: " + id);
  // Bad input is refused before anything is looked up.
  auto paths = requestedPaths(r);
  if (!paths) {
    answerError(w, paths.error());
    return;
  }

  auto subject = findSubject(app, w, "handlerRepoPathsInfo", type, id, split.Revision);
  if (!subject) return;
  if (subject->record) {
    answerJSONBytes(w, 200, encodeTreeItems(buildLocalPathsInfo(*subject->record, subject->revision, *paths)));
    return;
  }
  proxyRepoPathsInfoFromHF(app, w, r, *subject, *paths, split.Path);
}

}  // namespace hub
