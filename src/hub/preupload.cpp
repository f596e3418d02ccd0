// POST /api/{type}/{repo_id}/preupload/{revision}: the client announces the
// files of an upload; the revision's upload record is created or extended
// and every file whose mode the client left open goes through Git LFS.
#include "base/crypto.h"
#include "base/log.h"
#include "catalogue/repos.h"
#include "catalogue/upload_records.h"
#include "entities/json.h"
#include "hub/commit_path.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/uploads.h"
#include "interfaces/errors.h"

namespace hub {

namespace {

const base::Error& errFailedGeneratingCommitID() {
  static const base::Error e = base::Error::New("failed generating commit ID");
  return e;
}

// Appends each announced file unless the record has one with the same path
// and object id.
void mergeFiles(entities::UploadInfo& record, std::vector<entities::File> announced) {
  if (!record.Files) record.Files.emplace();
  for (auto& f : announced) {
    bool known = false;
    for (const auto& e : *record.Files)
      if (e.Path == f.Path && e.Oid == f.Oid) known = true;
    if (!known) record.Files->push_back(std::move(f));
  }
}

}  // namespace

void handlerPreupload(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerPreupload");
  if (refuseMethod(w, r, {"POST"})) return;
  const std::string type = r.vars["type"];
  const std::string revision = r.vars["revision"];
  auto repo = parseRepoOrAnswer(app, w, type + "/" + r.vars["repo_id"]);
  if (!repo) return;
  TLOG("repoID: " + repo->ID);
  TLOG("revision: " + revision);
  TLOG("Type: " + type);
  if (auto err = checkUploadRoute(type, revision)) return answerError(w, err, 400);

  auto body = readBody(r, kMaxJSONBody);
  if (!body) return answerBodyError(w, body.error());
  auto doc = entities::unmarshal(*body);
  auto request = doc ? entities::uploadInfoFromJSON(*doc) : base::Result<entities::UploadInfo>(base::Fail(doc.error()));
  if (!request) return answerError(w, base::Wrap(interfaces::errInternal(), request.error()), 400);
  if (request->Files) {
    for (auto& f : *request->Files) {
      f.Path = normalizeCommitPath(f.Path);
      if (auto err = checkCommitPath(f.Path)) return answerError(w, err, 400);
      if (f.UploadMode.empty()) f.UploadMode = "lfs";
    }
  }

  entities::UploadInfo record;
  auto existing = app.object->GetUploadInfo(repo->ID, revision, type);
  if (existing) {
    record = std::move(*existing);
    if (request->Files) mergeFiles(record, std::move(*request->Files));
  } else if (existing.error().code() == base::Code::kNotFound || existing.error().code() == base::Code::kInternal) {
    // No record yet (or one that no longer decodes): the request starts it.
    record = std::move(*request);
  } else {
    // The store could not say: starting anew would drop the files announced
    // before.
    return answerError(w, base::Wrap(errFailedGettingUploadInfo(), existing.error()), 500);
  }

  if (app.repos->classifyRepo(type, repo->ID) != catalogue::repoKindMirrored) {
    auto changed = catalogue::normalizeCustomUploadInfo(repo->ID, revision, record);
    if (!changed) return answerError(w, base::Wrap(errFailedGeneratingCommitID(), changed.error()), 500);
  } else if (record.CommitID.empty()) {
    record.CommitID = base::uuidV4();
    if (record.CommitID.empty()) return answerError(w, errFailedGeneratingCommitID(), 500);
  }
  record.ID = repo->ID;

  auto bytes = entities::marshal(entities::toJSON(record));
  if (!bytes) return answerError(w, base::Wrap(interfaces::errInternal(), bytes.error()), 500);
  if (auto err = app.uploadRecords->storeUploadInfoPayload(type, repo->ID, revision, record.CommitID, *bytes))
    return answerError(w, base::Wrap(interfaces::errFailedUploadingData(), err), 500);
  answerJSON(w, 201, entities::toJSON(record));
}

}  // namespace hub
