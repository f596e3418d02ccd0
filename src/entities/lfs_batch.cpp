#include "entities/lfs_batch.h"

namespace entities {

namespace {

// Reads one member into out; absent and null members leave out as it is.
template <class T>
base::Error take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: cannot decode \"") + key + "\": " + e.what());
  }
  return {};
}

base::Error needObject(const nlohmann::json& j, const char* what) {
  if (j.is_object()) return {};
  return base::Error::New(std::string("json: ") + what + " is not an object");
}

}  // namespace

base::Result<LFSBatchRequest> lfsBatchRequestFromJSON(const nlohmann::json& j) {
  if (auto err = needObject(j, "batch request")) return base::Fail(err);
  LFSBatchRequest req;
  for (auto err : {take(j, "operation", req.Operation), take(j, "transfers", req.Transfers),
                   take(j, "hash_algo", req.HashAlgo)})
    if (err) return base::Fail(err);
  if (auto ref = j.find("ref"); ref != j.end() && !ref->is_null()) {
    if (auto err = needObject(*ref, "\"ref\"")) return base::Fail(err);
    if (auto err = take(*ref, "name", req.Ref.Name)) return base::Fail(err);
  }
  if (auto objects = j.find("objects"); objects != j.end() && !objects->is_null()) {
    if (!objects->is_array()) return base::Fail(base::Error::New("json: \"objects\" is not an array"));
    for (const auto& o : *objects) {
      if (auto err = needObject(o, "batch object")) return base::Fail(err);
      LFSBatchReqObject obj;
      for (auto err : {take(o, "oid", obj.Oid), take(o, "size", obj.Size)})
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
  j["header"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : a.Header) j["header"][k] = v;
  return j;
}

nlohmann::ordered_json toJSON(const LFSBatchRespObject& o) {
  nlohmann::ordered_json j;
  j["oid"] = o.Oid;
  j["size"] = o.Size;
  j["authenticated"] = o.Authenticated;
  if (o.Error) j["error"] = nlohmann::ordered_json{{"code", o.Error->Code}, {"message", o.Error->Message}};
  nlohmann::ordered_json actions = nlohmann::ordered_json::object();
  if (o.Actions.Upload) actions["upload"] = toJSON(*o.Actions.Upload);
  if (o.Actions.Download) actions["download"] = toJSON(*o.Actions.Download);
  j["actions"] = std::move(actions);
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
