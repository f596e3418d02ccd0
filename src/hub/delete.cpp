// Repository deletion: DELETE /api/models/{id}, /api/datasets/{id},
// /api/repos/delete (the Hub's call, naming the repository in a JSON body)
// and /api/repos/delete/{id}. The removal itself is deletion::Remover's.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "deletion/remover.h"
#include "entities/json.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "interfaces/errors.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errInvalidJSONPayload() {
  static const base::Error e = base::Error::New("invalid json payload", base::Code::kInvalidArgument);
  return e;
}

const base::Error& errInvalidRepositoryType() {
  static const base::Error e = base::Error::New("invalid repository type", base::Code::kInvalidArgument);
  return e;
}

// The body of the Hub's delete call; every member optional, others ignored.
struct DeleteRequest {
  // May be a full "o/n" when Organization is empty; otherwise the two are joined with a slash.
  std::string Name;
  std::string Organization;
  std::string Type;
};

// An empty body (or only white space, or null) is an empty request; members
// that are present must be strings.
base::Result<DeleteRequest> decodeDeleteRequest(const std::string& body) {
  // Members that are absent or null keep their empty strings, which handlerDeleteRepo takes as not
  // given.
  DeleteRequest req;
  if (base::trimSpace(body).empty()) return req;
  auto doc = entities::unmarshal(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return req;
  if (!doc->is_object())
    return base::Fail(base::Errorf("cannot decode " + std::string(doc->type_name()) + " into the request object"));
  // Each JSON name is paired with the address of its field, so one loop applies the same checks to
  // all three. The first member of a wrong type ends the decoding, and the partly filled request
  // is dropped.
  for (auto [member, field] : {std::pair{"name", &req.Name}, std::pair{"organization", &req.Organization},
                               std::pair{"type", &req.Type}}) {
    auto it = doc->find(member);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Fail(base::Errorf("member \"" + std::string(member) + "\" is " + it->type_name() +
                                     ", not a string"));
    *field = it->get<std::string>();
  }
  return req;
}

std::string normalizeType(const std::string& type) {
  // Unknown types come back unchanged, so the caller has to check the result.
  if (type.empty() || type == "model") return "models";
  if (type == "dataset") return "datasets";
  return type;
}

// The common end of the three delete handlers. The type must already be in its plural form, since
// it becomes the first segment of the path that is parsed and is compared with the type found.
void handleDeleteRepoRequest(const App& app, ResponseWriter& w, Request& r, const std::string& type,
                             const std::string& id) {
  if (refuseMethod(w, r, {"DELETE"})) return;
  if (id.empty()) {
    utils::WriteErrorResponse(w, errMissingRepoID(), 400);
    return;
  }
  auto repo = parseRepoOrAnswer(app, w, type + "/" + id);
  if (!repo) return;
  // models/o/n names a dataset when the bucket holds dataset records of o/n.
  if (repo->Type != type) {
    // Stopping here keeps a models call from removing a dataset of the same id, because the
    // remover is given the type found and not the type asked for.
    utils::WriteErrorResponse(w, interfaces::errNotFound(), 404);
    return;
  }
  deletion::Remover remover(app.velmo, app.object, app.repos);
  // A repository that the remover does not find is a 404; other failures become a 500 that wraps
  // the cause.
  if (auto err = remover.deleteRepository(repo->Type, repo->ID)) {
    if (err.is(interfaces::errNotFound()))
      utils::WriteErrorResponse(w, interfaces::errNotFound(), 404);
    else
      utils::WriteErrorResponse(w, base::WrapV(interfaces::errInternal(), err), 500);
    return;
  }
  w.writeHeader(204);
}

}  // namespace

void handlerDeleteModelRepo(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerDeleteModelRepo");
  handleDeleteRepoRequest(app, w, r, "models", r.vars["repo_id"]);
}

void handlerDeleteDatasetRepo(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerDeleteDatasetRepo");
  handleDeleteRepoRequest(app, w, r, "datasets", r.vars["repo_id"]);
}

// Gathers type and id from the query, the route and the body before the common deletion. A body of
// {"type": "dataset", "organization": "o", "name": "n"} ends as type "datasets" and id "o/n".
void handlerDeleteRepo(const App& app, ResponseWriter& w, Request& r) {
  std::string type = base::toLower(r.query("type"));
  std::string id = r.vars["repo_id"];
  TLOG("handlerDeleteRepo: initial type=" + base::quote(type) + " pathRepo=" + base::quote(id));

  // The body is read only when the route has no id, so with /api/repos/delete/{id} the type can
  // come from the query alone.
  if (id.empty()) {
    auto body = readBody(r, kMaxJSONBody);
    if (!body) {
      if (body.error().is(errRequestTooLarge()))
        answerError(w, body.error());
      else
        utils::WriteErrorResponse(w, base::WrapV(errInvalidJSONPayload(), body.error()), 400);
      return;
    }
    auto req = decodeDeleteRequest(*body);
    if (!req) {
      utils::WriteErrorResponse(w, base::WrapV(errInvalidJSONPayload(), req.error()), 400);
      return;
    }
    TLOG("handlerDeleteRepo: decoded payload={Name:" + req->Name + " Organization:" + req->Organization +
         " Type:" + req->Type + "}");
    // A type in the body wins over the one in the query; an empty one leaves the query's in place.
    if (!req->Type.empty()) type = base::toLower(req->Type);
    if (!req->Name.empty()) id = req->Organization.empty() ? req->Name : req->Organization + "/" + req->Name;
  }

  // Runs after both sources are merged, so the default "models" applies only when neither gave a
  // type.
  type = normalizeType(type);
  TLOG("handlerDeleteRepo: normalized type=" + base::quote(type) + " repoID=" + base::quote(id));
  if (type != "models" && type != "datasets") {
    utils::WriteErrorResponse(w, errInvalidRepositoryType(), 400);
    return;
  }
  // An id that is still empty is refused there as a missing repo ID.
  handleDeleteRepoRequest(app, w, r, type, id);
}

}  // namespace hub
