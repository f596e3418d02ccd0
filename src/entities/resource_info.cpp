/*
 * Turns resource info records into JSON text and back. Writing builds an ordered object from the
 * record and marshals it. Reading parses the text, sets the config aside, checks and copies the
 * other members, then puts the config back into the finished record. A failure at any step is
 * returned as an error, with no partly filled record.
 */
#include "entities/resource_info.h"

#include <utility>

#include "entities/json.h"

namespace entities {

nlohmann::ordered_json toJSON(const ResourceInfo& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these statements is the member order of
  // the written text. The id is written even when empty.
  j["id"] = r.ID;
  if (!r.Author.empty()) j["author"] = r.Author;
  j["private"] = r.Private;
  if (!r.LibraryName.empty()) j["library_name"] = r.LibraryName;
  if (!r.Tags.empty()) j["tags"] = r.Tags;
  if (!r.PipelineTag.empty()) j["pipeline_tag"] = r.PipelineTag;
  // A JSON object's members are written in ascending key order.
  if (r.Config.is_object() && !r.Config.empty()) j["config"] = nlohmann::ordered_json(r.Config);
  if (!r.Siblings.empty()) {
    // The reference points into j, whose members sit in a vector: adding another member to j while
    // the list is being filled could leave it dangling.
    auto& list = j["siblings"] = nlohmann::ordered_json::array();
    for (const auto& s : r.Siblings) {
      nlohmann::ordered_json e;
      e["rfilename"] = s.RFileName;
      e["size"] = s.Size;
      e["blob_id"] = s.BlobID;
      list.push_back(std::move(e));
    }
  }
  if (!r.Sha.empty()) j["sha"] = r.Sha;
  if (!r.Revision.empty()) j["revision"] = r.Revision;
  return j;
}

base::Result<std::string> encode(const ResourceInfo& r) { return marshal(toJSON(r)); }

base::Result<ResourceInfo> resourceInfoFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Fail(base::Errorf("json: resource info is not an object", base::Code::kInvalidArgument));
  ResourceInfo r;
  // The braced list runs every takeMember call before the loop looks at the first result; the
  // earliest error in list order is the one returned.
  for (auto err : {takeMember(j, "id", r.ID), takeMember(j, "author", r.Author), takeMember(j, "private", r.Private),
                   takeMember(j, "library_name", r.LibraryName), takeMember(j, "tags", r.Tags),
                   takeMember(j, "pipeline_tag", r.PipelineTag), takeMember(j, "sha", r.Sha), takeMember(j, "revision", r.Revision)})
    if (err) return base::Fail(err);
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail(base::Errorf("json: \"config\" is not an object", base::Code::kInvalidArgument));
    r.Config = *it;
  }
  if (auto it = j.find("siblings"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail(base::Errorf("json: \"siblings\" is not an array", base::Code::kInvalidArgument));
    for (const auto& e : *it) {
      if (!e.is_object())
        return base::Fail(base::Errorf("json: sibling is not an object", base::Code::kInvalidArgument));
      RepoSibling s;
      for (auto err : {takeMember(e, "rfilename", s.RFileName), takeMember(e, "size", s.Size), takeMember(e, "blob_id", s.BlobID)})
        if (err) return base::Fail(err);
      r.Siblings.push_back(std::move(s));
    }
  }
  return r;
}

base::Result<ResourceInfo> decodeResourceInfo(std::string_view text) {
  auto j = unmarshal(text);
  if (!j) return base::Fail(j.error());
  // The config is moved out of the parsed document, never copied.
  nlohmann::json config;
  // The exchange leaves null behind, which resourceInfoFromJSON treats as an absent config. A
  // config of another type stays in place, so that it is still refused there.
  if (j->is_object())
    if (auto it = j->find("config"); it != j->end() && it->is_object()) config = std::exchange(*it, nullptr);
  auto r = resourceInfoFromJSON(*j);
  if (r) r->Config = std::move(config);
  return r;
}

}  // namespace entities
