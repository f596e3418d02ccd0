// POST /{repo_id}.git/info/lfs/objects/batch: pairs the client's objects
// with the files of the revision's upload record, writes their ids into the
// record, and answers an upload action for every object not yet stored.
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "entities/json.h"
#include "hub/commit_path.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/lfs_actions.h"
#include "hub/uploads.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errDownloadNotSupported() {
  static const base::Error e = base::Error::New("download operation not supported");
  return e;
}

// The revision's record and where its files go.
struct BatchRecord {
  // The handler changes object ids in this copy and then stores it back whole, so members it does
  // not touch must stay as they were read.
  entities::UploadInfo record;
  std::string revision;    // V: the revision in object keys
  std::string recordName;  // N: the name the record is stored under
  std::string recordType;  // L: the type the record is stored under
};

// A mirrored repository's record is kept under the ref name as sent; its
// files go under the upstream commit the ref resolves to.
std::optional<BatchRecord> mirroredRecord(const App& app, ResponseWriter& w, const catalogue::RepoRef& repo,
                                          const std::string& ref) {
  const std::string key = app.keys.UploadInfoMetadataKey(repo.ID, ref, repo.Type);
  auto fail = [&](const base::Error& cause) {
    answerError(w, base::Wrap3(errFailedGettingUploadInfo(), key, cause), 500);
    return std::nullopt;
  };
  auto stream = app.object->GetFileFromVelmo(key);
  if (!stream) return fail(stream.error());
  // The stream is closed before the result is looked at, so a failed read does not leave it open.
  auto bytes = base::readAll(**stream);
  (*stream)->close();
  if (!bytes) return fail(bytes.error());
  auto doc = entities::unmarshal(*bytes);
  if (!doc) {
    answerError(w, base::Wrap(interfaces::errInternal(), doc.error()), 500);
    return std::nullopt;
  }
  // The text null is valid JSON and gets past the parse, so it is caught here before the record is
  // decoded.
  if (doc->is_null()) {
    answerError(w, errFailedGettingUploadInfo(), 500);
    return std::nullopt;
  }
  auto record = entities::uploadInfoFromJSON(*doc);
  if (!record) {
    answerError(w, base::Wrap(interfaces::errInternal(), record.error()), 500);
    return std::nullopt;
  }
  // Revision and record name both start as the ref, and only the revision is replaced below. If
  // "main" resolves to commit c1, files are keyed under c1 while the record is still written back
  // under "main". An unresolved ref serves as both.
  BatchRecord out{std::move(*record), ref, ref, repo.Type};
  auto [hash, resolved] = app.repos->resolveBranchToCommitHash(repo.Type, repo.ID, ref);
  if (resolved) {
    out.revision = hash;
    TLOG("LFS batch: resolved revision " + ref + " -> " + hash + " for " + repo.Type + "/" + repo.ID);
  } else {
    TLOG("LFS batch: using revision as-is " + ref + " for " + repo.Type + "/" + repo.ID);
  }
  return out;
}

// Finds the record of a repository that is not mirrored. The lookup decides the revision and the
// type the record lies under, so neither is taken from the request afterwards. On failure the
// error has been answered and nullopt is returned.
std::optional<BatchRecord> customRecord(const App& app, ResponseWriter& w, const catalogue::RepoRef& repo,
                                        const std::string& ref) {
  auto info = app.uploadRecords->getCustomRevisionInfo(repo.Type, repo.ID, ref);
  if (!info) {
    answerError(w, base::Wrap(errFailedGettingUploadInfo(), info.error()), 500);
    return std::nullopt;
  }
  // The lookup can succeed for a revision that has no upload record, and the dereference below
  // needs one.
  if (!info->UploadInfo) {
    answerError(w, errFailedGettingUploadInfo(), 500);
    return std::nullopt;
  }
  return BatchRecord{*info->UploadInfo, info->Revision, info->Revision, info->LookupType};
}

}  // namespace

// Handles one batch in order: check the request, load the record, pair and fill in ids, store the
// record, answer. Nothing is written to the store before the loop over the files is done.
void handlerLfsBatch(const App& app, ResponseWriter& w, Request& r) {
  TLOG("lfsBatchHandler");
  if (refuseMethod(w, r, {"POST"})) return;
  auto repo = parseRepoOrAnswer(app, w, r.vars["repo_id"]);
  if (!repo) return;
  TLOG("repoID: " + repo->ID);
  TLOG("repoType: " + repo->Type);

  auto body = readBody(r, kMaxJSONBody);
  if (!body) return answerBodyError(w, body.error());
  auto doc = entities::unmarshal(*body);
  // Folds a parse failure and a decoding failure into one result, so the single check below
  // answers both with 400.
  auto req = doc ? entities::lfsBatchRequestFromJSON(*doc) : base::Result<entities::LFSBatchRequest>(
                                                                 base::Fail(doc.error()));
  if (!req) return answerError(w, base::Wrap(interfaces::errInternal(), req.error()), 400);

  const bool mirrored = app.repos->classifyRepo(repo->Type, repo->ID) == catalogue::repoKindMirrored;
  // The ref names a record key; custom lookups trim it and read "" as main.
  std::string refName = mirrored ? req->Ref.Name : base::trimSpace(req->Ref.Name);
  if (!refName.empty() || mirrored)
    if (auto err = catalogue::validateKeyFragment(refName, "revision")) return answerError(w, err, 400);
  auto found = mirrored ? mirroredRecord(app, w, *repo, req->Ref.Name) : customRecord(app, w, *repo, req->Ref.Name);
  // Both lookups have already sent their error when they return nothing, so a second answer must
  // not be sent here.
  if (!found) return;
  BatchRecord& batch = *found;

  entities::LFSBatchResponse answer;
  answer.HashAlgo = req->HashAlgo;
  const std::string authorization = r.header("Authorization");
  // The operation is judged after the lookup, so a download for a revision without a record gets
  // the lookup's 500 and not this 501.
  if (req->Operation == "download") return answerError(w, errDownloadNotSupported(), 501);
  // Any other operation gets the hash algorithm back with the object list left unset, and the
  // record is not rewritten.
  if (req->Operation != "upload") return answerJSON(w, 201, entities::toJSON(answer));

  std::vector<entities::File> noFiles;
  std::vector<entities::File>& files = batch.record.Files ? *batch.record.Files : noFiles;
  TLOG("LFS batch: processing upload operation with " + std::to_string(files.size()) + " files in upload info");
  TLOG("LFS batch: LFS request has " + std::to_string(req->Objects.size()) + " objects");

  const UploadTarget target{repo->Type, repo->ID, batch.revision, batch.recordName, batch.record.CommitID};
  // Holds one entry per file, in file order: the index of its object in the request, or nothing.
  // If paired[2] is 0, the third file takes the first object.
  const auto paired = pairBatchObjects(files, req->Objects);
  // Makes the list present even when no object ends up in it, as when every paired file is already
  // stored.
  answer.Objects.emplace();
  for (size_t i = 0; i < files.size(); ++i) {
    entities::File& f = files[i];
    TLOG("LFS batch: processing file " + std::to_string(i) + ": path=" + f.Path + ", size=" +
         std::to_string(f.Size) + ", oid=" + f.Oid);
    if (!paired[i]) continue;
    const entities::LFSBatchReqObject& o = req->Objects[*paired[i]];
    TLOG("LFS batch: match found for file " + f.Path + " (LFS object " + std::to_string(*paired[i]) +
         ", size=" + std::to_string(o.Size) + ", oid=" + o.Oid + ")");
    // Set before the path and existence checks, so a refused or already stored file has its id
    // recorded too.
    f.Oid = o.Oid;
    if (auto err = checkCommitPath(f.Path)) {
      // A record written before paths were checked: no key can be formed.
      TLOG("LFS batch: " + err.text());
      // A bad path fails this object alone, with its own 400 inside the answer; the rest of the
      // batch goes on.
      entities::LFSBatchRespObject refused{o.Oid, o.Size, true, entities::LFSBatchRespError{400, err.text()}, {}};
      answer.Objects->push_back(std::move(refused));
      continue;
    }
    // Object keys take the resolved revision and the repository's type, not the name and type the
    // record is stored under.
    const std::string key = app.keys.Key(repo->ID, batch.revision, f.Path, repo->Type);
    TLOG("LFS batch: checking if file exists at objKey: " + key + " (repo=" + repo->ID +
         ", revision=" + batch.revision + ", path=" + f.Path + ")");
    const bool exists = app.object->Exists(key);
    TLOG(std::string("LFS batch: file exists = ") + (exists ? "true" : "false") + " for " + key);
    if (exists) {
      TLOG("LFS batch: skipping upload, file already exists: " + key);
      continue;
    }
    TLOG("LFS batch: adding file to upload list: " + key);
    answer.Objects->push_back(getLFSBatchRespObj(app, target, f.Path, o.Oid, o.Size, key, authorization));
  }

  // The record is stored before the answer goes out, because the upload route falls back on its
  // ids when a link carries none. If storing fails, the client gets a 500 and no upload actions.
  auto bytes = entities::marshal(entities::toJSON(batch.record));
  if (!bytes) return answerError(w, base::Wrap(interfaces::errInternal(), bytes.error()), 500);
  if (auto err = app.uploadRecords->storeUploadInfoPayload(batch.recordType, repo->ID, batch.recordName,
                                                           batch.record.CommitID, *bytes))
    return answerError(w, base::Wrap(interfaces::errFailedUploadingData(), err), 500);
  answerJSON(w, 201, entities::toJSON(answer));
}

}  // namespace hub
