#include "hub/repositories.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "commits/paths.h"
#include "entities/json.h"
#include "hub/common.h"
#include "hub/summary.h"
#include "hub/uploads.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errMirroredExists, "the upstream hub holds this repository", base::Code::kAlreadyExists)
BASE_DEFINE_ERROR(errInvalidJSONPayload, "invalid json payload", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errInvalidRepositoryType, "invalid repository type", base::Code::kInvalidArgument)

// A string member: absent or null is "", another type an error.
base::Error stringMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Invalid(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// A JSON object body; an empty body (or null) is an empty object.
base::Result<nlohmann::json> objectBody(web::Request& r, size_t limit) {
  auto body = readBody(r, limit);
  if (!body) return base::Fail(body.error());
  if (base::trimSpace(*body).empty()) return nlohmann::json::object();
  auto doc = entities::unmarshal(*body);
  if (!doc) return base::Fail(base::WithCode(base::Code::kInvalidArgument, doc.error()));
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) return base::Fail(base::Invalid("json: the body is not an object"));
  return doc;
}

// "model" and "dataset" as the Hub's clients send them (any letter case);
// "" is a model.
base::Result<std::string> typeOfName(const std::string& name) {
  const std::string type = base::toLower(name);
  if (type.empty() || type == "model" || type == "models") return std::string("models");
  if (type == "dataset" || type == "datasets") return std::string("datasets");
  return base::Fail(base::Invalid("unsupported repository type " + base::quote(type)));
}

std::string repoURL(const std::string& endpoint, const catalogue::RepoRef& repo) {
  return endpoint + (repo.Type == "datasets" ? "/datasets/" : "/") + repo.ID;
}

}  // namespace

void Repositories::create(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto doc = objectBody(r, kMaxCreateBody);
  if (!doc) return reply::error(w, doc.error());
  std::string name, organization, visibility, typeName;
  for (auto err : {stringMember(*doc, "name", name), stringMember(*doc, "organization", organization),
                   stringMember(*doc, "visibility", visibility), stringMember(*doc, "type", typeName)})
    if (err) return reply::error(w, err);
  bool isPrivate = false;
  if (auto it = doc->find("private"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return reply::error(w, base::Invalid("json: \"private\" is not a boolean"));
    isPrivate = it->get<bool>();
  }
  if (visibility == "private" || visibility == "protected") isPrivate = true;
  else if (visibility == "public") isPrivate = false;
  else if (!visibility.empty())
    return reply::error(w, base::Invalid("unsupported visibility " + base::quote(visibility)));
  auto type = typeOfName(typeName);
  if (!type) return reply::error(w, type.error());

  // The first commit's files (inline, base64).
  std::vector<std::pair<std::string, std::string>> files;
  if (auto it = doc->find("files"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return reply::error(w, base::Invalid("json: \"files\" is not a list"));
    if (it->size() > kMaxCreateFiles)
      return reply::error(w, base::Errorf("a creation takes at most " + std::to_string(kMaxCreateFiles) + " files",
                                          base::Code::kTooLarge));
    for (const auto& f : *it) {
      if (!f.is_object()) return reply::error(w, base::Invalid("json: a file is not an object"));
      std::string path, content, encoding;
      for (auto err : {stringMember(f, "path", path), stringMember(f, "content", content),
                       stringMember(f, "encoding", encoding)})
        if (err) return reply::error(w, err);
      path = commits::normalizeCommitPath(path);
      if (auto err = commits::checkCommitPath(path)) return reply::error(w, err);
      std::string bytes;
      if (encoding.empty() || base::equalsIgnoreCase(encoding, "base64")) {
        if (!base::base64Decode(content, bytes))
          return reply::error(w, base::Invalid("the content of " + path + " is not base64"));
      } else {
        bytes = std::move(content);
      }
      files.emplace_back(std::move(path), std::move(bytes));
    }
  }

  auto repo = parseRepo(*d_.repos, *type + "/" + organization + "/" + name, catalogue::IdUse::kWrite);
  if (!repo) return reply::error(w, repo.error());
  if (auto err = permissions::check(r.principal, *repo, permissions::Right::kWrite, isPrivate)) return reply::error(w, err);
  // An id the upstream hub holds is mirrored: creating it here would hide
  // the upstream repository behind files of the creator's choice.
  d_.repos->forgetRepoKind(*repo);
  if (d_.repos->classifyRepo(*repo) == catalogue::repoKindMirrored)
    return reply::error(w, base::Wrap(errMirroredExists(), base::Errorf(repo->str())));
  auto exists = d_.repos->hasAnyRecord(*repo);
  if (!exists) return reply::error(w, exists.error());
  if (*exists)
    return reply::error(w, base::Errorf("repository " + repo->str() + " already exists", base::Code::kAlreadyExists));

  // Whatever an earlier repository of this id left (a head a commit put
  // back while it was deleted, files of an earlier version without a
  // record) goes first: the new repository starts empty, and nothing of the
  // old one shows through it.
  if (auto err = clearLeftovers(*repo)) return reply::error(w, err);

  catalogue::RepoRecord record;
  record.id = repo->ID;
  record.type = repo->Type;
  record.isPrivate = isPrivate;
  record.createdAt = std::chrono::system_clock::now();
  if (auto err = d_.records->create(record)) return reply::error(w, err);
  d_.repos->forgetRepoKind(*repo);
  d_.repos->forgetRepoKind({repo->Type == "models" ? "datasets" : "models", repo->ID});

  // The first commit of main, with the files of the request.
  commits::CommitRequest first;
  first.branch = std::string(commits::kMainBranch);
  first.createBranch = true;
  first.title = "initial commit";
  first.author = r.principal.name;
  for (auto& [path, bytes] : files) {
    auto sha = d_.contents->putBytes(r.ctx, *repo, bytes);
    if (!sha) return reply::error(w, sha.error());
    commits::Operation op;
    op.path = path;
    op.entry.sha256 = *sha;
    op.entry.size = static_cast<int64_t>(bytes.size());
    op.entry.lfs = false;
    op.entry.blob = commits::gitBlobID(bytes);
    first.operations.push_back(std::move(op));
  }
  auto made = d_.revisions->commit(*repo, first);
  if (!made) {
    TLOG("create: the first commit of " + repo->str() + " failed: " + made.error().text());
    return reply::error(w, made.error());
  }
  summarizeMainHead({*d_.records, *d_.revisions, *d_.contents}, r.ctx, *repo, **made, first.operations);
  TLOG("created " + repo->str() + (isPrivate ? " (private)" : ""));
  // "private" as text first, as this server has always answered; the
  // Hub's name and id after the url.
  reply::json(w, 200,
              {{"private", isPrivate ? "true" : "false"}, {"url", repoURL(d_.endpoint, *repo)}, {"name", repo->ID},
               {"id", repo->ID}});
}

base::Error Repositories::clearLeftovers(const catalogue::RepoRef& repo) const {
  auto left = d_.remover->repositoryExists(repo);
  if (!left) return left.error();
  if (!*left) return {};
  TLOG("create: removing what an earlier repository " + repo.str() + " left");
  auto err = d_.remover->deleteRepository(repo);
  d_.revisions->forget(repo);
  if (err && !err.is(base::errNotFound())) return err;
  return {};
}

void Repositories::settings(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"PUT"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::optional<bool> isPrivate;
  if (auto it = doc->find("private"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return reply::error(w, base::Invalid("json: \"private\" is not a boolean"));
    isPrivate = it->get<bool>();
  }
  std::string visibility;
  if (auto err = stringMember(*doc, "visibility", visibility)) return reply::error(w, err);
  if (visibility == "private" || visibility == "protected") isPrivate = true;
  else if (visibility == "public") isPrivate = false;
  else if (!visibility.empty())
    return reply::error(w, base::Invalid("unsupported visibility " + base::quote(visibility)));
  if (isPrivate) {
    // Without its record there is no repository to change (it went
    // meanwhile): what is left of one never gets a record back here.
    auto err = d_.records->update(*repo, [&](catalogue::RepoRecord& rec) { rec.isPrivate = *isPrivate; });
    d_.repos->forgetRecord(*repo);
    if (err.code() == base::Code::kNotFound) return reply::error(w, repoNotFound(*repo));
    if (err) return reply::error(w, err);
  }
  reply::json(w, 200, nlohmann::ordered_json::object());
}

void Repositories::branch(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "DELETE"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto at = revisionAfter(r, 2 + base::split(repo->ID, '/').size());
  const std::string name = at ? at->revision : std::string();
  if (r.method == "DELETE") {
    if (auto err = d_.revisions->deleteBranch(*repo, name)) {
      if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, name));
      return reply::error(w, err);
    }
    return reply::json(w, 200, nlohmann::ordered_json::object());
  }
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  // The source: "startingPoint" (the clients' name) or "revision"; main
  // when neither is given.
  std::string source, startingPoint;
  for (auto err : {stringMember(*doc, "revision", source), stringMember(*doc, "startingPoint", startingPoint)})
    if (err) return reply::error(w, err);
  if (!startingPoint.empty()) source = startingPoint;
  if (source.empty()) source = std::string(commits::kMainBranch);
  bool empty = false, overwrite = false;
  for (auto [key, flag] : {std::pair{"emptyBranch", &empty}, std::pair{"overwrite", &overwrite}})
    if (auto it = doc->find(key); it != doc->end() && it->is_boolean()) *flag = it->get<bool>();
  if (auto err = d_.revisions->createBranch(*repo, name, source, empty, overwrite, r.principal.name)) {
    if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, source));
    return reply::error(w, err);
  }
  auto snap = d_.revisions->snapshot(*repo, "refs/heads/" + name);
  nlohmann::ordered_json answer = {{"ok", true}, {"revision", name}};
  if (snap) answer["sha"] = snap->commit->id;
  reply::json(w, 201, answer);
}

void Repositories::tag(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "DELETE"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto at = revisionAfter(r, 2 + base::split(repo->ID, '/').size());
  const std::string named = at ? at->revision : std::string();
  if (r.method == "DELETE") {
    if (auto err = d_.revisions->deleteTag(*repo, named)) {
      if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, named));
      return reply::error(w, err);
    }
    return reply::json(w, 200, nlohmann::ordered_json::object());
  }
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::string tag, message;
  for (auto err : {stringMember(*doc, "tag", tag), stringMember(*doc, "message", message)})
    if (err) return reply::error(w, err);
  if (tag.empty()) return reply::error(w, base::Invalid("missing tag"));
  if (auto err = d_.revisions->createTag(*repo, tag, named, message)) {
    if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, named));
    return reply::error(w, err);
  }
  reply::json(w, 200, {{"ok", true}, {"tag", tag}});
}

void Repositories::remove(web::ResponseWriter& w, const web::Principal& who, const std::string& type,
                          const std::string& id) const {
  auto repo = parseRepo(*d_.repos, type + "/" + id, catalogue::IdUse::kWrite);
  if (!repo) return reply::error(w, repo.error());
  if (auto err = permissions::check(who, *repo, permissions::Right::kWrite, false)) return reply::error(w, err);
  const auto notFound = reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
  // A "models" path names the dataset of an id that holds one.
  if (repo->Type != type) return reply::error(w, notFound);
  if (auto err = d_.remover->deleteRepository(*repo)) {
    if (err.is(base::errNotFound())) return reply::error(w, notFound);
    return reply::error(w, err);
  }
  d_.revisions->forget(*repo);
  w.writeHeader(204);
}

void Repositories::deleteModel(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  remove(w, r.principal, "models", r.vars["repo_id"]);
}

void Repositories::deleteDataset(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  remove(w, r.principal, "datasets", r.vars["repo_id"]);
}

void Repositories::deleteRepo(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  std::string typeName = base::toLower(r.query("type"));
  std::string id = r.vars["repo_id"];
  if (id.empty()) {
    // The Hub's call names the repository in its body.
    auto doc = objectBody(r, kMaxJSONBody);
    if (!doc) {
      if (doc.error().code() == base::Code::kTooLarge) return reply::error(w, doc.error());
      return reply::error(w, base::WrapV(errInvalidJSONPayload(), doc.error()));
    }
    std::string name, organization, type;
    for (auto err : {stringMember(*doc, "name", name), stringMember(*doc, "organization", organization),
                     stringMember(*doc, "type", type)})
      if (err) return reply::error(w, base::WrapV(errInvalidJSONPayload(), err));
    if (!type.empty()) typeName = base::toLower(type);
    if (!name.empty()) id = organization.empty() ? name : organization + "/" + name;
  }
  auto type = typeOfName(typeName);
  if (!type) return reply::error(w, errInvalidRepositoryType());
  remove(w, r.principal, *type, id);
}

void Repositories::validateYAML(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  // Read and dropped; a body beyond the bound is left for the connection to
  // refuse.
  char buf[64 * 1024];
  for (int64_t seen = 0; seen < (64LL << 20);) {
    auto n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen += static_cast<int64_t>(*n);
  }
  reply::json(w, 200, {{"errors", nlohmann::ordered_json::array()}, {"valid", true},
                       {"warnings", nlohmann::ordered_json::array()}});
}

}  // namespace hub
