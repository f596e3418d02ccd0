// Repository creation (a custom repository is its repository record),
// branches of custom repositories (copies of a revision's two records), and
// YAML validation (every document is valid).
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "entities/json.h"
#include "entities/resource_info.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/uploads.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errFailedCreatingRepoMetadata() {
  static const base::Error e = base::Error::New("failed creating repo metadata");
  return e;
}
const base::Error& errFailedGettingObject() {
  static const base::Error e = base::Error::New("failed to get object from Velmo");
  return e;
}

base::Error invalidArgument(std::string text) { return base::Errorf(std::move(text), base::Code::kInvalidArgument); }

// A string member: absent or null is "", another type an error.
base::Error stringMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return invalidArgument(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// The body of repository creation. Besides name, organization and the
// private flag, the clients send "visibility" ("private" or "public") and
// "type" ("model", "dataset" or "space").
struct CreateRepoReq {
  std::string Name;
  std::string Organization;
  bool Private = false;
};

base::Result<CreateRepoReq> createRepoReqFrom(std::string_view body) {
  auto doc = entities::unmarshal(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(invalidArgument("json: repository request is not an object"));
  CreateRepoReq req;
  std::string visibility, type;
  for (auto err : {stringMember(*doc, "name", req.Name), stringMember(*doc, "organization", req.Organization),
                   stringMember(*doc, "visibility", visibility), stringMember(*doc, "type", type)})
    if (err) return base::Fail(err);
  if (auto it = doc->find("private"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(invalidArgument("json: \"private\" is not a boolean"));
    req.Private = it->get<bool>();
  }
  if (visibility == "private") req.Private = true;
  else if (visibility == "public") req.Private = false;
  else if (!visibility.empty())
    return base::Fail(invalidArgument("unsupported visibility " + base::quote(visibility)));
  // One record makes both the model and the dataset of an id custom; only
  // kinds this server does not hold are refused.
  if (!type.empty() && type != "model" && type != "dataset")
    return base::Fail(invalidArgument("unsupported repository type " + base::quote(type)));
  return req;
}

// Writes the repository record that makes the id custom; the canonical id,
// or the error (kInvalidArgument for an id that cannot be a repository's).
base::Result<std::string> CreateRepoMetadata(const App& app, const CreateRepoReq& req) {
  const std::string path = "datasets/" + req.Organization + "/" + req.Name;
  auto repo = app.repos->ParseRepoID(path);
  if (!repo)
    return base::Fail(base::Error::Wrapping("failed to canonicalize repository ID: " + repo.error().text(),
                                            {repo.error()}));
  TLOG("CreateRepoMetadata canonicalized repo ID: " + repo->ID);
  entities::ResourceInfo record;
  record.ID = repo->ID;
  record.Private = req.Private;
  auto bytes = entities::encode(record);
  if (!bytes) return base::Fail(bytes.error());
  base::StringReader reader(*bytes);
  if (auto err = app.object->UploadFileContentToVelmo(app.keys.RepoInfoKey(repo->ID), reader,
                                                      static_cast<int64_t>(bytes->size()), {}))
    return base::Fail(err);
  // The record makes the id custom for both kinds: what this process
  // remembered of the id no longer holds.
  app.repos->forgetRepoKind("models", repo->ID);
  app.repos->forgetRepoKind("datasets", repo->ID);
  return repo->ID;
}

}  // namespace

void handlerCreateRepo(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerCreateRepo");
  if (refuseMethod(w, r, {"POST"})) return;
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return answerBodyError(w, body.error());
  auto req = createRepoReqFrom(*body);
  if (!req) return answerError(w, base::Wrap(interfaces::errInternal(), req.error()), 400);

  nlohmann::ordered_json answer;
  answer["private"] = req->Private ? "true" : "false";
  answer["url"] = app.endpoint + "/" + req->Organization + "/" + req->Name;
  auto id = CreateRepoMetadata(app, *req);
  if (!id) {
    // An id that cannot name a repository is the caller's fault.
    const int status = id.error().code() == base::Code::kInvalidArgument ? 400 : 500;
    return answerError(w, base::Wrap(errFailedCreatingRepoMetadata(), id.error()), status);
  }
  // The JavaScript client reads the repository's id from the answer.
  answer["id"] = *id;
  answerJSON(w, 200, answer);
}

void handlerCreateBranch(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerCreateBranch");
  if (refuseMethod(w, r, {"POST"})) return;
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return answerBodyError(w, body.error());
  // The source: "revision", or the clients' "startingPoint"; main when
  // neither is given. An empty body is no error.
  std::string source;
  if (!base::trimSpace(*body).empty()) {
    auto doc = entities::unmarshal(*body);
    base::Error bad = doc ? base::Error() : doc.error();
    if (doc && !doc->is_object() && !doc->is_null()) bad = invalidArgument("json: branch request is not an object");
    std::string startingPoint;
    if (!bad && doc->is_object()) {
      bad = stringMember(*doc, "revision", source);
      if (!bad) bad = stringMember(*doc, "startingPoint", startingPoint);
    }
    if (bad) return answerError(w, base::WrapV(interfaces::errInternal(), bad), 400);
    if (source.empty()) source = startingPoint;
  }
  if (source.empty()) source = "main";
  const std::string type = r.vars["type"];
  const std::string branch = r.vars["revision"];

  auto repo = parseRepoOrAnswer(app, w, type + "/" + r.vars["repo_id"]);
  if (!repo) return;
  const std::string& id = repo->ID;
  TLOG("handlerCreateBranch canonicalized repo ID: " + id);
  if (auto err = checkUploadRoute(type, branch)) return answerError(w, err, 400);
  if (app.repos->classifyRepo(type, id) == catalogue::repoKindMirrored)
    return answerError(w, interfaces::errMethodNotAllowed(), 405);

  auto info = app.uploadRecords->getCustomRevisionInfo(type, id, source);
  if (!info) {
    if (info.error().is(interfaces::errNotFound())) return answerError(w, interfaces::errNotFound(), 404);
    return answerError(w, base::WrapV(errFailedGettingUploadInfo(), info.error()), 500);
  }
  if (!info->UploadInfo) return answerError(w, errFailedGettingUploadInfo(), 500);

  entities::UploadInfo copy = *info->UploadInfo;
  copy.ID = id;
  if (auto err = app.uploadRecords->storeUploadInfo(type, id, branch, copy))
    return answerError(w, base::WrapV(interfaces::errFailedUploadingData(), err), 500);

  const bool hasCommit = catalogue::isCommitID(copy.CommitID);
  const std::string sourceKey = app.keys.ResourceMetadataKey(type, id, info->Revision);
  std::string bytes;
  if (app.object->Exists(sourceKey)) {
    auto stream = app.object->GetFileFromVelmo(sourceKey);
    if (!stream) return answerError(w, base::Wrap3(errFailedGettingObject(), sourceKey, stream.error()), 500);
    auto data = base::readAll(**stream);
    (*stream)->close();
    if (!data) return answerError(w, base::Wrap3(interfaces::errInternal(), sourceKey, data.error()), 500);
    // A source record that does not decode is rebuilt below.
    if (auto record = entities::decodeResourceInfo(*data)) {
      record->Revision = branch;
      record->Sha = hasCommit ? copy.CommitID : "";
      if (auto encoded = entities::encode(*record)) bytes = std::move(*encoded);
    }
  }
  if (bytes.empty()) {
    entities::ResourceInfo record;
    record.ID = id;
    record.Revision = branch;
    if (hasCommit) record.Sha = copy.CommitID;
    auto encoded = entities::encode(record);
    if (!encoded) return answerError(w, base::WrapV(interfaces::errInternal(), encoded.error()), 500);
    bytes = std::move(*encoded);
  }
  base::StringReader reader(bytes);
  if (auto err = app.object->UploadFileContentToVelmo(app.keys.ResourceMetadataKey(type, id, branch), reader,
                                                      static_cast<int64_t>(bytes.size()), {}))
    return answerError(w, base::WrapV(interfaces::errFailedUploadingData(), err), 500);

  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["revision"] = branch;
  if (hasCommit) answer["sha"] = copy.CommitID;
  answerJSON(w, 201, answer);
}

void handlerValidateYAML(const App&, ResponseWriter& w, Request& r) {
  TLOG("handlerValidateYAML");
  if (r.method != "POST") return w.writeHeader(405);
  // Read and dropped; a body beyond the bound is left for the connection to
  // refuse.
  char buf[64 * 1024];
  for (int64_t seen = 0; seen < (64LL << 20);) {
    auto n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen += static_cast<int64_t>(*n);
  }
  answerJSON(w, 200, {{"errors", nlohmann::ordered_json::array()}, {"valid", true},
                      {"warnings", nlohmann::ordered_json::array()}});
}

}  // namespace hub
