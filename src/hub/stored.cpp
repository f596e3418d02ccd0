// Which files of a revision the bucket holds:
//
//   GET /api/{models|datasets}/{repo_id}/stored/{revision}[/{dir}]
//   {"kind":"mirrored","commit":"<sha>","files":[{"path":"dir/a.bin","size":12}],
//    "copying":["dir/b.bin"]}
//
// "files" are the files directly below dir that are in the bucket, read from
// a store listing; "copying" the ones this server is copying from the
// upstream hub right now. It shows how far the copy of a mirrored repository
// has come without asking for the files themselves, which would start
// copies. Pages hold up to 1000 files, `limit` asks for fewer; every page but
// the last carries Link rel="next".
#include <algorithm>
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
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

namespace {

constexpr size_t kMaxStoredPageSize = 1000;

const base::Error& errFailedListingStoredFiles() {
  static const base::Error e = base::Error::New("failed listing stored files");
  return e;
}

// The revision's place in the bucket: the revision segment of its file keys
// and the commit it stands for ("" when not known).
struct StoredRevision {
  bool mirrored = false;
  std::string keyRevision;
  std::string commit;
};

// Resolves the revision like a download does. Answers the request itself
// (and returns nullopt) for an unknown custom repository or revision.
std::optional<StoredRevision> resolveStoredRevision(const App& app, ResponseWriter& w, const std::string& type,
                                                    const std::string& id, const std::string& revision) {
  StoredRevision s;
  s.mirrored = app.repos->classifyRepo(type, id) == catalogue::repoKindMirrored;
  if (s.mirrored) {
    auto [hash, ok] = app.repos->resolveBranchToCommitHash(type, id, revision);
    s.keyRevision = ok ? hash : revision;
    if (ok || catalogue::isCommitID(revision)) s.commit = s.keyRevision;
    return s;
  }
  auto info = app.uploadRecords->getCustomRevisionInfo(type, id, revision);
  if (!info) {
    if (info.error().code() != base::Code::kNotFound) {
      answerError(w, base::Wrap(errFailedListingStoredFiles(), info.error()), 500);
    } else {
      const std::string_view code = app.repos->hasAnyRecord(type, id) ? utils::kRevisionNotFound : utils::kRepoNotFound;
      answerError(w, utils::WithHubErrorCode(interfaces::errNotFound(), code), 404);
    }
    return std::nullopt;
  }
  s.keyRevision = info->Revision;
  s.commit = info->CommitID;
  return s;
}

// A key directly below the prefix names a file there; deeper keys and the
// listing's common prefixes ("sub/") do not.
bool directlyBelow(std::string_view key, std::string_view prefix) {
  if (!base::startsWith(key, prefix) || key.size() == prefix.size()) return false;
  return key.find('/', prefix.size()) == std::string_view::npos;
}

}  // namespace

void handlerRepoStored(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerRepoStored");
  if (refuseMethod(w, r, {"GET"})) return;
  std::string type = catalogue::resourceTypeFromPath(r.path);
  if (type.empty()) type = "models";
  auto repo = parseRepoOrAnswer(app, w, type + "/" + r.vars["repo_id"]);
  if (!repo) return;
  const RevisionAndPath split = splitRevisionAndPath(r.vars["revision"]);
  if (auto err = catalogue::validateKeyFragment(split.Revision, "revision")) return answerError(w, err, 400);
  if (auto err = validateRepoPath(split.Path)) return answerError(w, err, 400);
  auto page = pageRequestFrom(r);
  if (!page) return answerError(w, page.error(), 400);
  if (page->cursor) {
    if (auto err = validateRepoPath(*page->cursor)) return answerError(w, err, 400);
  }

  auto stored = resolveStoredRevision(app, w, type, repo->ID, split.Revision);
  if (!stored) return;

  std::string dir = split.Path;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string revisionPrefix = app.keys.FileKey(type, repo->ID, stored->keyRevision + "/");
  const std::string prefix = revisionPrefix + (dir.empty() ? "" : dir + "/");
  const size_t limit = page->limit > 0 ? std::min(page->limit, kMaxStoredPageSize) : kMaxStoredPageSize;

  s3::ListObjectsOptions opts;
  opts.Prefix = prefix;
  if (page->cursor) opts.StartAfter = revisionPrefix + *page->cursor;
  auto lister = app.velmo->ClientListObjects(base::Context::SharedBackground(), app.velmo->Bucket(), opts);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::string lastPath;
  bool more = false;
  while (auto o = lister->next()) {
    if (o->Err) return answerError(w, base::Wrap(errFailedListingStoredFiles(), o->Err), 500);
    if (!directlyBelow(o->Key, prefix)) continue;
    if (files.size() == limit) {
      more = true;
      break;
    }
    lastPath = o->Key.substr(revisionPrefix.size());
    files.push_back({{"path", lastPath}, {"size", o->Size}});
  }
  if (more) w.header().set("Link", nextPageLink(app.endpoint, r, lastPath));

  nlohmann::ordered_json answer = {{"kind", stored->mirrored ? "mirrored" : "custom"},
                                   {"commit", stored->commit.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(stored->commit)},
                                   {"files", std::move(files)}};
  if (stored->mirrored) {
    nlohmann::ordered_json copying = nlohmann::ordered_json::array();
    for (const auto& key : app.mirror->copyingUnder(prefix))
      if (directlyBelow(key, prefix)) copying.push_back(key.substr(revisionPrefix.size()));
    answer["copying"] = std::move(copying);
  }
  answerJSON(w, 200, answer);
}

}  // namespace hub
