/*
 * Decodes a parsed Git LFS batch request into its record and builds the JSON of the answer.
 * Decoding returns the first error it meets instead of a partly filled request. The toJSON
 * overloads nest: the response's calls the object's, which calls the action's. ordered_json keeps
 * insertion order, so the order of the assignments is the order written.
 */
#include "entities/lfs_batch.h"

#include "entities/json.h"

namespace entities {

namespace {

// Needed before takeMember, whose find reports every key as absent on a non-object: without this
// check a body of [] would decode as an empty request.
base::Error needObject(const nlohmann::json& j, const char* what) {
  if (j.is_object()) return {};
  return base::Error::New(std::string("json: ") + what + " is not an object");
}

}  // namespace

base::Result<LFSBatchRequest> lfsBatchRequestFromJSON(const nlohmann::json& j) {
  if (auto err = needObject(j, "batch request")) return base::Fail(err);
  LFSBatchRequest req;
  // All three reads run before the loop looks at a result; the error returned is the first in list
  // order.
  for (auto err : {takeMember(j, "operation", req.Operation), takeMember(j, "transfers", req.Transfers),
                   takeMember(j, "hash_algo", req.HashAlgo)})
    if (err) return base::Fail(err);
  if (auto ref = j.find("ref"); ref != j.end() && !ref->is_null()) {
    if (auto err = needObject(*ref, "\"ref\"")) return base::Fail(err);
    if (auto err = takeMember(*ref, "name", req.Ref.Name)) return base::Fail(err);
  }
  if (auto objects = j.find("objects"); objects != j.end() && !objects->is_null()) {
    if (!objects->is_array()) return base::Fail(base::Error::New("json: \"objects\" is not an array"));
    for (const auto& o : *objects) {
      if (auto err = needObject(o, "batch object")) return base::Fail(err);
      LFSBatchReqObject obj;
      // A size of 1024.0 is taken as 1024, while 1.5 or "1024" fails the whole request.
      for (auto err : {takeMember(o, "oid", obj.Oid), takeMember(o, "size", obj.Size)})
        if (err) return base::Fail(err);
      req.Objects.push_back(std::move(obj));
    }
  }
  return req;
}

nlohmann::ordered_json toJSON(const LFSBatchAction& a) {
  nlohmann::ordered_json j;
  j["href"] = a.Href;
  j["expires_in"] = a.ExpiresIn;
  // Set up front so that an action without headers writes {}.
  j["header"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : a.Header) j["header"][k] = v;
  return j;
}

nlohmann::ordered_json toJSON(const LFSBatchRespObject& o) {
  nlohmann::ordered_json j;
  j["oid"] = o.Oid;
  j["size"] = o.Size;
  j["authenticated"] = o.Authenticated;
  // Each inner pair starts with a string, so nlohmann builds an object, not an array of arrays.
  if (o.Error) j["error"] = nlohmann::ordered_json{{"code", o.Error->Code}, {"message", o.Error->Message}};
  // Without an action the member is left out, as the Git LFS batch API
  // has it for an object the server holds already: the Python client
  // uploads every object that has "actions" at all.
  nlohmann::ordered_json actions = nlohmann::ordered_json::object();
  if (o.Actions.Upload) actions["upload"] = toJSON(*o.Actions.Upload);
  if (o.Actions.Download) actions["download"] = toJSON(*o.Actions.Download);
  if (o.Actions.Verify) actions["verify"] = toJSON(*o.Actions.Verify);
  if (!actions.empty()) j["actions"] = std::move(actions);
  return j;
}

nlohmann::ordered_json toJSON(const LFSBatchResponse& r) {
  nlohmann::ordered_json j;
  j["transfer"] = r.Transfer;
  if (r.Objects) {
    j["objects"] = nlohmann::ordered_json::array();
    for (const auto& o : *r.Objects) j["objects"].push_back(toJSON(o));
  } else {
    j["objects"] = nullptr;
  }
  j["hash_algo"] = r.HashAlgo;
  return j;
}

}  // namespace entities
